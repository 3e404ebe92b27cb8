#pragma once

// The properties the HTTP fuzz target checks on one input: the first byte
// picks what the input is, the rest is its text, as a client sends it before
// any login. Only the project's own errors may leave the parsers; a broken
// property or any other exception escapes, which the fuzzer reports as a
// crash and a test as a failure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "common/uEndpointText.h"
#include "fuzz/uPropertyCheck.h"
#include "poll/api/uApiEnergy.h"
#include "poll/api/uApiMeters.h"
#include "poll/api/uApiReadings.h"
#include "poll/web/http/uBasicAuth.h"
#include "poll/web/uEndpoints.h"
#include "poll/web/uRequestParts.h"
#include "poll/web/uScrapeNegotiation.h"
#include "reading/uTargets.h"

namespace tezora::fuzz {

enum class THttpPart : std::uint8_t { Accept, AcceptEncoding, Authorization, Target, Origin };
inline constexpr int HttpParts = 5;

// A cost-4 bcrypt hash of "secret", so that a check is quick.
inline constexpr std::string_view FuzzUser = "alice";
inline constexpr std::string_view FuzzHash =
    "$2b$04$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW";

inline std::string FlippedCase(std::string_view text) {
  std::string flipped(text);
  for (char& c : flipped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return flipped;
}

inline void CheckAccept(std::string_view accept) {
  const std::string flipped = FlippedCase(accept);
  Require(NegotiateFormat(accept) == NegotiateFormat(flipped), "Accept is read without case");
  Require(PrefersHtml(accept) == PrefersHtml(flipped), "Accept is read without case");
}

inline void CheckAcceptEncoding(std::string_view acceptEncoding) {
  Require(AcceptsGzip(acceptEncoding) == AcceptsGzip(FlippedCase(acceptEncoding)),
          "Accept-Encoding is read without case");
}

// One checker for the whole run: its threads and its remembered logins. Each
// input comes from an address of its own, so that failures block no other.
inline void CheckAuthorization(std::string_view header) {
  struct TChecker {
    TChecker() { Auth.SetUsers({{std::string(FuzzUser), std::string(FuzzHash)}}); }
    boost::asio::io_context Loop;
    TBasicAuth Auth{DefaultMaxPasswordChecks};
  };
  static TChecker checker;
  static std::uint32_t inputs = 0;
  const std::uint32_t n = inputs++;
  const std::string client = "10." + std::to_string((n >> 16) & 255) + "." +
                             std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
  std::optional<TAuthResult> result;
  boost::asio::co_spawn(
      checker.Loop, [&]() -> TTask<> { result = co_await checker.Auth.AsyncCheck(header, client); },
      boost::asio::detached);
  checker.Loop.restart();
  checker.Loop.run();
  Require(result.has_value(), "the check ends");
  Require(result->Verdict == TAuthVerdict::Allowed || result->Verdict == TAuthVerdict::Refused,
          "one login from a fresh address is allowed or refused");
}

// The target's path picks the endpoint, whose parameters are read as the
// routes read them; a meter that /probe takes is one whose text parses back.
inline void CheckTarget(std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return;
  const TEndpointEntry* route = FindEndpoint(url->path());
  if (route == nullptr) return;
  const auto now = TWallClock::time_point(std::chrono::hours(24 * 20000));
  try {
    switch (route->Endpoint) {
      case TEndpoint::Probe: {
        const TMeterTarget meter = ProbeTarget(*url);
        std::optional<TMeterEndpoint> again;
        try {
          again = ParseMeterAddress(EndpointText(meter.Endpoint));
        } catch (const Exception&) {
        }
        Require(again && again->Host == meter.Endpoint.Host && again->Port == meter.Endpoint.Port,
                "a probe's meter parses back from its text");
        break;
      }
      case TEndpoint::ApiReadings: {
        const TReadingsQuery query = ParseReadingsQuery(ApiParams(*url), now);
        Require(query.Since <= query.Until, "readings from since to until");
        Require(query.Points >= 1 && query.Points <= MaxReadingPoints, "points in range");
        break;
      }
      case TEndpoint::ApiEnergy:
        static_cast<void>(ParseEnergyQuery(ApiParams(*url), now));
        break;
      case TEndpoint::ApiMeters: {
        const TMetersQuery query = ParseMetersQuery(ApiParams(*url));
        Require(query.Limit >= 1 && query.Limit <= MaxMetersLimit, "limit in range");
        break;
      }
      default:
        break;
    }
  } catch (const Exception&) {
    // Refused with the project's error: a 400 for the client.
  }
}

// Origin, Host and Sec-Fetch-Site, one a line.
inline void CheckOrigin(std::string_view text) {
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const auto end = text.find('\n');
    field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  THttpRequest request;
  if (!fields[0].empty()) request.set(boost::beast::http::field::origin, fields[0]);
  if (!fields[1].empty()) request.set(boost::beast::http::field::host, fields[1]);
  if (!fields[2].empty()) request.set("Sec-Fetch-Site", fields[2]);
  const bool crossSite = IsCrossSite(request);
  if (fields[0].empty() && (fields[2].empty() || fields[2] == "none" || fields[2] == "same-origin"))
    Require(!crossSite, "a request without Origin nor another site's Sec-Fetch-Site is not");
}

inline void CheckHttpInput(std::string_view input) {
  if (input.empty()) return;
  const auto part = static_cast<THttpPart>(static_cast<std::uint8_t>(input[0]) % HttpParts);
  // The text ends where the input's buffer ends, as a header's value may.
  const std::string_view text = input.substr(1);
  switch (part) {
    case THttpPart::Accept:
      CheckAccept(text);
      break;
    case THttpPart::AcceptEncoding:
      CheckAcceptEncoding(text);
      break;
    case THttpPart::Authorization:
      CheckAuthorization(text);
      break;
    case THttpPart::Target:
      CheckTarget(text);
      break;
    case THttpPart::Origin:
      CheckOrigin(text);
      break;
  }
}

}  // namespace tezora::fuzz
