/*
 * Reads a probe's target out of the query, and tells from the headers whether another site's page
 * sent a request. For the latter, Origin and Host are both brought to the form host:port by
 * Authority and then compared. Bad query parameters end in ETzUsage, while headers that cannot be
 * parsed count as cross-site.
 */
#include "poll/web/uRequestParts.h"

#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "common/uAsciiCase.h"
#include "common/uEndpointText.h"
#include "reading/uPacketText.h"
#include "reading/uTargets.h"

namespace tezora {

namespace {

namespace http = boost::beast::http;

// "host:port" of HOST[:PORT], with `defaultPort` when it has none; nothing
// for any other text.
std::optional<std::string> Authority(std::string_view text, std::string_view defaultPort) {
  const auto authority = boost::urls::parse_authority(text);
  if (!authority || authority->has_userinfo() || authority->encoded_host().empty())
    return std::nullopt;
  const std::string port =
      authority->has_port() ? std::string(authority->port()) : std::string(defaultPort);
  // With the default port 443, "example.org" gives "example.org:443", the same text as when the
  // port is written out.
  return std::string(authority->encoded_host()) + ":" + port;
}

}  // namespace

TMeterTarget ProbeTarget(const boost::urls::url_view& url) {
  std::optional<std::string> target;
  std::optional<std::string> net;
  for (const auto& param : url.params()) {
    std::optional<std::string>* into = param.key == "target" ? &target
                                       : param.key == "net"  ? &net
                                                             : nullptr;
    if (into == nullptr) {
      throw ETzUsage("unknown parameter \"" + EscapePacketText(param.key, true) +
                     "\": give target=HOST:PORT and, if wanted, net=N");
    }
    // A filled slot means that the name came before, so a repeated parameter is refused instead of
    // the last one winning.
    if (*into) throw ETzUsage(param.key + " is given twice");
    *into = param.value;
  }
  if (!target) throw ETzUsage("give target=HOST:PORT and, if wanted, net=N");
  TMeterEndpoint endpoint = ParseMeterAddress(*target);
  // A serial device is this host's, held by the daemon's own readings.
  if (endpoint.IsSerial())
    throw ETzUsage("/probe reads meters over TCP only, not a serial device: give target=HOST:PORT");
  // Braced initializers are evaluated from left to right, so the text is made before the endpoint
  // is moved from.
  TMeterTarget meter{EndpointText(endpoint), std::move(endpoint), std::nullopt};
  if (net) meter.Net = ParseNetNumber("net", *net);
  return meter;
}

bool IsCrossSite(const THttpRequest& request) {
  const auto fetchSite = request.find("Sec-Fetch-Site");
  // "same-site" counts as another site too. A value that passes here does not settle the matter:
  // Origin is still checked.
  if (fetchSite != request.end() && fetchSite->value() != "same-origin" &&
      fetchSite->value() != "none")
    return true;
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return false;
  // "null" (a sandboxed or local page) is not a URL, and is another site.
  const auto url = boost::urls::parse_absolute_uri(
      std::string_view(origin->value().data(), origin->value().size()));
  if (!url || !url->has_authority()) return true;
  const std::string_view defaultPort = url->scheme() == "https" ? "443" : "80";
  const auto from = Authority(url->encoded_authority(), defaultPort);
  const auto host = request[http::field::host];
  const auto to = Authority(std::string_view(host.data(), host.size()), defaultPort);
  return !from || !to || !EqualsIgnoringAsciiCase(*from, *to);
}

TApiParams ApiParams(const boost::urls::url_view& url) {
  TApiParams params;
  // Repeated names are kept, in the order of the query.
  for (const auto& param : url.params()) params.emplace_back(param.key, param.value);
  return params;
}

}  // namespace tezora
