/*
 * Handle takes each request through the same steps: parse the target, find its route, check the
 * method, then switch to the code of that endpoint. Scrapes, probes and API answers end in Scrape
 * or Json, which compress the body if the client takes gzip and set the headers that depend on it.
 * The handlers are coroutines sharing one object, so at each co_await another request, or
 * Reconfigure, may run; shared members such as FMetricsText and FProbesInFlight are therefore used
 * in steps with no suspension between them.
 */
#include "poll/web/uPollRoutes.h"

#include <algorithm>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL compiled into this library alone, so that no separate Boost
// library is needed.
#include <boost/url/src.hpp>

#include "common/uEndpointText.h"
#include "common/uPlural.h"
#include "common/uScopedCount.h"
#include "poll/web/uEndpoints.h"
#include "poll/web/uPageAssets.h"
#include "poll/web/uProbeAccess.h"
#include "poll/web/uRequestParts.h"
#include "poll/web/uScrapeNegotiation.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace {

namespace http = boost::beast::http;
using std::chrono::milliseconds;

constexpr std::string_view TextType = "text/plain; charset=utf-8";
constexpr std::string_view JsonType = "application/json; charset=utf-8";
// A smaller answer gains less from gzip than it costs.
constexpr std::size_t GzipFrom = 1024;

// A response to `request` with `body`; THttpServer frames it, HEAD included.
THttpResponse Reply(const THttpRequest& request, http::status status, std::string body,
                    std::string_view type = TextType) {
  // The answer keeps the request's HTTP version: a 1.0 request gets a 1.0 response.
  THttpResponse response{status, request.version()};
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  return response;
}

// Empty when the request lacks the field. The view points into the request, which must outlive it.
std::string_view HeaderValue(const THttpRequest& request, http::field field) {
  const auto value = request[field];
  return {value.data(), value.size()};
}

TMetricsFormat RequestedFormat(const THttpRequest& request) {
  return NegotiateFormat(HeaderValue(request, http::field::accept));
}

std::string IndexText(std::size_t meters) {
  return "tezora-poll " + TDaemonMetrics::PollVersion() + ": polls " +
         Plural(meters, "meter", "meters") +
         ".\nA browser that opens this address gets the status page.\n\n" + EndpointIndex();
}

// The status page for a browser, the list of endpoints for any other client.
THttpResponse Index(const THttpRequest& request, std::size_t meters) {
  // PageFileName must be among the embedded files, as the result is dereferenced directly.
  if (PrefersHtml(HeaderValue(request, http::field::accept)))
    return AssetResponse(request, *FindPageAsset(PageFileName));
  THttpResponse response = Reply(request, http::status::ok, IndexText(meters));
  // The page sets its own Vary in AssetResponse; the text needs it as well, or a cache could hand
  // the list to a browser.
  response.set(http::field::vary, "Accept");
  return response;
}

// The page's own name gets the same 404 as an unknown one, so that the page has a single address,
// /.
THttpResponse Asset(const THttpRequest& request, std::string_view name) {
  const TPageAsset* asset = FindPageAsset(name);
  if (asset == nullptr || name == PageFileName)
    return Reply(request, http::status::not_found, "not found; GET / lists the endpoints\n");
  return AssetResponse(request, *asset);
}

}  // namespace

TRoutesSections RoutesSections(const TPollConfig& config) {
  // The braces fill the fields by position: their order must follow the declaration of
  // TRoutesSections.
  TRoutesSections sections{config.Probe, config.Polling, config.Http.Lifecycle, {}};
  if (config.Probe.Allow && config.Probe.Allow->Configured) {
    sections.Configured.reserve(config.Meters.size());
    for (const TPollMeter& meter : config.Meters) sections.Configured.push_back(meter.Endpoint);
  }
  return sections;
}

// FApi gets a function rather than a fleet, so that it asks the daemon for the current one at each
// call. The lambda's reference is to the daemon itself, not to the parameter, and so stays good
// after the constructor returns. Without a history path FApi gets nullopt.
TPollRoutes::TPollRoutes(TPollDaemon& daemon, TRoutesSections sections,
                         const THistorySection& history, TReloadConfig reload,
                         THistoryQueryLimits historyQueries)
    : FDaemon(daemon),
      FSections(std::move(sections)),
      FReload(std::move(reload)),
      FApi([&daemon]() -> const TFleet& { return daemon.Fleet(); },
           history.Path ? std::optional<std::string>(history.Path->string()) : std::nullopt,
           historyQueries) {
  // The page's files are gzipped once, at their first use: here at the start
  // rather than on the event loop while meters wait.
  static_cast<void>(FindPageAsset(PageFileName));
}

// Probes already under way are not stopped when the new limit is lower. With 5 in flight and a new
// limit of 2, further probes are refused until the count is down to 1.
void TPollRoutes::Reconfigure(TRoutesSections sections) {
  FSections = std::move(sections);
}

TTask<THttpResponse> TPollRoutes::Handle(const THttpRequest& request) {
  const auto url = boost::urls::parse_origin_form(
      std::string_view(request.target().data(), request.target().size()));
  if (!url) co_return Reply(request, http::status::bad_request, "not a request target\n");
  // A decoded copy: /%6detrics is looked up as /metrics.
  const std::string path = url->path();
  const TEndpointEntry* route = FindEndpoint(path);
  if (route == nullptr) {
    co_return Reply(request, http::status::not_found, "not found; GET / lists the endpoints\n");
  }
  // Tested after the lookup, since the methods allowed depend on the route: an unknown path gets
  // 404 whatever the method.
  if (!Allows(*route, request.method())) {
    THttpResponse response = Reply(request, http::status::method_not_allowed,
                                   std::string(request.method_string()) + " is not allowed here\n");
    response.set(http::field::allow, AllowedMethods(*route));
    co_return response;
  }
  switch (route->Endpoint) {
    case TEndpoint::Index:
      co_return Index(request, FDaemon.Fleet().Meters().size());
    case TEndpoint::Assets:
      // Cuts the route's prefix off: with /assets/, 8 characters, /assets/app.js leaves app.js.
      co_return Asset(request, std::string_view(path).substr(route->Path.size()));
    case TEndpoint::Metrics: {
      const TMetricsFormat format = RequestedFormat(request);
      // FMetricsText is shared by all scrapes. Scrape takes its text by value, and nothing
      // suspends between rendering and that copy, so a second scrape cannot overwrite the first
      // one's text. Moving it instead would give away the capacity it is kept for.
      FMetrics.Render(FDaemon.Fleet(), FDaemon.Outputs(), FMetricsText, format);
      co_return co_await Scrape(request, FMetricsText, format);
    }
    case TEndpoint::Probe:
      co_return co_await Probe(request, *url);
    case TEndpoint::Healthy:
      co_return Reply(request, http::status::ok, "healthy\n");
    case TEndpoint::Ready:
      // Turns to 503 once the daemon is stopping, while the healthy endpoint goes on answering
      // 200.
      co_return FDaemon.Stopping() ? Reply(request, http::status::service_unavailable, "stopping\n")
                                   : Reply(request, http::status::ok, "ready\n");
    case TEndpoint::Reload:
      co_return co_await Reload(request);
    case TEndpoint::ApiMeters:
      co_return co_await Json(request, FApi.Meters(ApiParams(*url)));
    case TEndpoint::ApiReadings: {
      TApiAnswer answer = co_await FApi.Readings(ApiParams(*url));
      co_return co_await Json(request, std::move(answer));
    }
    case TEndpoint::ApiEnergy: {
      TApiAnswer answer = co_await FApi.Energy(ApiParams(*url));
      co_return co_await Json(request, std::move(answer));
    }
  }
  co_return Reply(request, http::status::not_found, "not found\n");
}

// The checks run from cheap to costly: switched off (403), bad parameters (400), target not
// allowed (403), stopping or too many probes (503). Only then is the meter asked. `url` is a
// reference into Handle's frame, which lives on while Handle awaits this coroutine.
TTask<THttpResponse> TPollRoutes::Probe(const THttpRequest& request,
                                        const boost::urls::url_view& url) {
  if (!FSections.Probe.Enabled) {
    co_return Reply(request, http::status::forbidden,
                    "/probe is turned off in the configuration (probe.enabled: false)\n");
  }
  TMeterTarget target;
  milliseconds deadline{};
  std::optional<std::string> error;
  try {
    target = ProbeTarget(url);
    // Looked up with find, not HeaderValue, so that a missing header reaches ProbeDeadline as
    // nullopt and not as an empty string.
    const auto header = request.find(ScrapeTimeoutHeader);
    deadline = ProbeDeadline(header == request.end()
                                 ? std::nullopt
                                 : std::optional<std::string_view>(std::string_view(
                                       header->value().data(), header->value().size())));
  } catch (const ETzUsage& e) {
    // Only usage errors become a 400 here; any other exception leaves the coroutine.
    error = "/probe: " + e.Message() + "\n";
  }
  if (error) co_return Reply(request, http::status::bad_request, std::move(*error));
  // Refused before any lookup or connection, so that /probe is no scanner.
  if (!ProbeAllowed(FSections.Probe, FSections.Configured, target.Endpoint)) {
    // The endpoint comes from the request, so its text is escaped before it is echoed.
    co_return Reply(request, http::status::forbidden,
                    "/probe: " + EscapePacketText(EndpointText(target.Endpoint), true) +
                        " is not in probe.allow of the configuration\n");
  }
  // A probe cut short by the stop says nothing of the meter: no sample at all
  // rather than a false tezora_up 0.
  const auto stopping = [&] {
    return Reply(request, http::status::service_unavailable, "stopping\n");
  };
  if (FDaemon.Stopping()) co_return stopping();
  // Each probe holds a socket and may look a name up: the open-file budget
  // counts probe.concurrency of them.
  if (const std::size_t most = FSections.Probe.Concurrency; FProbesInFlight >= most) {
    co_return Reply(request, http::status::service_unavailable,
                    "/probe: " + Plural(most, "probe is", "probes are") +
                        " under way, as many as probe.concurrency allows; try again later\n");
  }
  // Nothing suspends between the test above and this count, so two requests cannot both take the
  // last place: with a limit of 4, the fifth sees 4 and is refused. The count lives until the
  // coroutine ends, and so covers the rendering and compression too, and is given back on each way
  // out, exceptions included.
  const TScopedCount count(FProbesInFlight);
  TMeterReading result;
  try {
    result = co_await AsyncProbe(FDaemon, std::move(target), FSections.Polling.Timeouts, deadline);
  } catch (const ETzOverloaded& e) {
    // Nor does one that the daemon turned down for want of its own means.
    error = "/probe: " + e.Message() + "\n";
  }
  if (error) co_return Reply(request, http::status::service_unavailable, std::move(*error));
  // Asked again, as the stop may have begun while the probe was suspended.
  if (FDaemon.Stopping()) co_return stopping();
  const TMetricsFormat format = RequestedFormat(request);
  // A local text, not FMetricsText, so that it can be moved into Scrape without a copy.
  std::string text;
  RenderProbe(result, text, format);
  co_return co_await Scrape(request, std::move(text), format);
}

// Rendered on the loop, which owns what the text reads; compressed off it.
// HEAD is compressed too, for the Content-Length of the body GET gets.
TTask<THttpResponse> TPollRoutes::Scrape(const THttpRequest& request, std::string text,
                                         TMetricsFormat format) {
  // AsyncGzip works on `text` itself, which this frame keeps alive during the wait. When it
  // returns false the body goes out without Content-Encoding, still as a 200.
  bool gzip = false;
  if (AcceptsGzip(HeaderValue(request, http::field::accept_encoding)))
    gzip = co_await FGzip.AsyncGzip(text);
  THttpResponse response = Reply(request, http::status::ok, std::move(text), ContentType(format));
  if (gzip) response.set(http::field::content_encoding, "gzip");
  // Set for a plain body too: a cache must know that another client could get a different one.
  response.set(http::field::vary, "Accept, Accept-Encoding");
  co_return response;
}

// The answer is taken by value, so that the body outlives the suspension in AsyncGzip. Error
// answers of the API pass through here as well, with their own status.
TTask<THttpResponse> TPollRoutes::Json(const THttpRequest& request, TApiAnswer answer) {
  bool gzip = false;
  // A body of 1023 bytes goes plain; from 1024 on the request's header decides.
  if (answer.Body.size() >= GzipFrom &&
      AcceptsGzip(HeaderValue(request, http::field::accept_encoding)))
    gzip = co_await FGzip.AsyncGzip(answer.Body);
  THttpResponse response = Reply(request, answer.Status, std::move(answer.Body), JsonType);
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::vary, "Accept-Encoding");
  if (gzip) response.set(http::field::content_encoding, "gzip");
  // The value is in seconds.
  if (answer.RetryLater) response.set(http::field::retry_after, "1");
  co_return response;
}

// The answer names no file: the log says what could not be taken.
TTask<THttpResponse> TPollRoutes::Reload(const THttpRequest& request) {
  if (!FSections.Lifecycle)
    co_return Reply(request, http::status::forbidden, "/-/reload is off (lifecycle: false)\n");
  // A form on another site's page could post here through the user's
  // browser, which would add its basic auth.
  if (IsCrossSite(request))
    co_return Reply(request, http::status::forbidden, "a cross-site request is refused\n");
  if (FDaemon.Stopping()) co_return Reply(request, http::status::service_unavailable, "stopping\n");
  // The client waits for the outcome while the loop serves others, so a second reload can arrive
  // meanwhile; Busy is the answer to that one.
  const TReloadOutcome outcome = co_await FReload();
  switch (outcome.Result) {
    case TReloadResult::Reloaded:
      co_return Reply(request, http::status::ok,
                      "reloaded: " + Plural(outcome.Meters, "meter", "meters") + "\n");
    // Leaves the switch for the 500 at the end.
    case TReloadResult::Failed:
      break;
    case TReloadResult::Busy:
      co_return Reply(request, http::status::service_unavailable,
                      "a reload is under way; try again when it ends\n");
    case TReloadResult::Stopping:
      co_return Reply(request, http::status::service_unavailable, "stopping\n");
  }
  co_return Reply(request, http::status::internal_server_error,
                  "the configuration could not be taken; the one in use is kept; see the log\n");
}

}  // namespace tezora
