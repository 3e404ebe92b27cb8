#pragma once

// tezora-poll's HTTP endpoints, listed once: the routes dispatch by this
// table, and the index page (GET /), --help (thus the man page) and the
// table of docs/api.md are written from it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

namespace tezora {

enum class TEndpoint {
  Metrics,
  Probe,
  Healthy,
  Ready,
  Reload,
  ApiMeters,
  ApiReadings,
  ApiEnergy,
  Index,
  Assets
};

struct TEndpointEntry {
  TEndpoint Endpoint;
  boost::beast::http::verb Method;  // GET also takes HEAD
  std::string_view Path;            // ending in '/' (but /): every path under it
  std::string_view Query;           // what it takes after the path, as the index and help show it
  std::string IndexLine;            // on the index page; empty: not listed there
  std::string Help;                 // in --help and docs/api.md
};

// In the order the index page and the help list them.
[[nodiscard]] const std::array<TEndpointEntry, 10>& Endpoints();

// The entry of `path`; nullptr for none.
[[nodiscard]] const TEndpointEntry* FindEndpoint(std::string_view path);

// Whether the endpoint answers `method`: its own, and HEAD where it is GET.
[[nodiscard]] bool Allows(const TEndpointEntry& entry, boost::beast::http::verb method);
// Those methods, for a 405's Allow header.
[[nodiscard]] std::string_view AllowedMethods(const TEndpointEntry& entry);

// The index page's list: "GET  /metrics  every meter's...", one line each.
[[nodiscard]] std::string EndpointIndex();

// The endpoints for --help, each wrapped to the terminal's 80 columns.
[[nodiscard]] std::string EndpointHelp();

// The rows of docs/api.md's table: "| `GET /metrics` | every meter's... |".
[[nodiscard]] std::string EndpointTableRows();

}  // namespace tezora
