#include "uPollRoutes.h"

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

#include "uEndpointText.h"
#include "uEndpoints.h"
#include "uPacketText.h"
#include "uPlural.h"

namespace tezora {

namespace {

namespace http = boost::beast::http;
using std::chrono::milliseconds;

constexpr std::string_view TextType = "text/plain; charset=utf-8";

// A response to `request` with `body`; THttpServer frames it, HEAD included.
THttpResponse Reply(const THttpRequest& request, http::status status, std::string body,
                    std::string_view type = TextType) {
  THttpResponse response{status, request.version()};
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  return response;
}

std::string IndexText(std::size_t meters) {
  return "tezora-poll " + TDaemonMetrics::PollVersion() + ": polls " +
         Plural(meters, "meter", "meters") + ".\n\n" + EndpointIndex();
}

// The meter of a /probe's query: target=HOST:PORT, net=N if wanted, nothing
// else. Raises EUsage.
TMeterTarget ProbeTarget(const boost::urls::url_view& url) {
  std::optional<std::string> target;
  std::optional<std::string> net;
  for (const auto& param : url.params()) {
    std::optional<std::string>* into = param.key == "target" ? &target
                                       : param.key == "net"  ? &net
                                                             : nullptr;
    if (into == nullptr) {
      throw EUsage("unknown parameter \"" + EscapePacketText(param.key, true) +
                   "\": give target=HOST:PORT and, if wanted, net=N");
    }
    if (*into) throw EUsage(param.key + " is given twice");
    *into = param.value;
  }
  if (!target) throw EUsage("give target=HOST:PORT and, if wanted, net=N");
  TMeterEndpoint endpoint = ParseMeterAddress(*target);
  TMeterTarget meter{EndpointText(endpoint), std::move(endpoint), std::nullopt};
  if (net) meter.Net = ParseNetNumber("net", *net);
  return meter;
}

}  // namespace

TPollRoutes::TPollRoutes(TPollDaemon& daemon, TReloadConfig reload)
    : FDaemon(daemon), FReload(std::move(reload)) {}

TTask<THttpResponse> TPollRoutes::Handle(const THttpRequest& request) {
  const auto url = boost::urls::parse_origin_form(
      std::string_view(request.target().data(), request.target().size()));
  if (!url) co_return Reply(request, http::status::bad_request, "not a request target\n");
  const std::string path = url->path();
  const TEndpointEntry* route = FindEndpoint(path);
  if (route == nullptr) {
    co_return Reply(request, http::status::not_found, "not found; GET / lists the endpoints\n");
  }
  if (!Allows(*route, request.method())) {
    THttpResponse response = Reply(request, http::status::method_not_allowed,
                                   std::string(request.method_string()) + " is not allowed here\n");
    response.set(http::field::allow, AllowedMethods(*route));
    co_return response;
  }
  switch (route->Endpoint) {
    case TEndpoint::Index:
      co_return Reply(request, http::status::ok, IndexText(FDaemon.Config().Meters.size()));
    case TEndpoint::Metrics:
      RenderMetrics(FDaemon.Metrics(), FMetricsText);
      co_return Reply(request, http::status::ok, FMetricsText, MetricsContentType);
    case TEndpoint::Probe:
      co_return co_await Probe(request, *url);
    case TEndpoint::Healthy:
      co_return Reply(request, http::status::ok, "healthy\n");
    case TEndpoint::Ready:
      co_return FDaemon.Stopping() ? Reply(request, http::status::service_unavailable, "stopping\n")
                                   : Reply(request, http::status::ok, "ready\n");
    case TEndpoint::Reload:
      co_return Reload(request);
  }
  co_return Reply(request, http::status::not_found, "not found\n");
}

TTask<THttpResponse> TPollRoutes::Probe(const THttpRequest& request,
                                        const boost::urls::url_view& url) {
  TMeterTarget target;
  milliseconds deadline{};
  std::optional<std::string> error;
  try {
    target = ProbeTarget(url);
    const auto header = request.find(ScrapeTimeoutHeader);
    deadline = ProbeDeadline(header == request.end()
                                 ? std::nullopt
                                 : std::optional<std::string_view>(std::string_view(
                                       header->value().data(), header->value().size())));
  } catch (const EUsage& e) {
    error = "/probe: " + e.Message() + "\n";
  }
  if (error) co_return Reply(request, http::status::bad_request, std::move(*error));
  // A probe cut short by the stop says nothing of the meter: no sample at all
  // rather than a false tezora_up 0.
  const auto stopping = [&] {
    return Reply(request, http::status::service_unavailable, "stopping\n");
  };
  if (FDaemon.Stopping()) co_return stopping();
  TMeterReading result;
  try {
    result = co_await AsyncProbe(FDaemon, std::move(target), deadline);
  } catch (const ETzOverloaded& e) {
    // Nor does one that the daemon turned down for want of its own means.
    error = "/probe: " + e.Message() + "\n";
  }
  if (error) co_return Reply(request, http::status::service_unavailable, std::move(*error));
  if (FDaemon.Stopping()) co_return stopping();
  std::string text;
  RenderProbe(result, text);
  co_return Reply(request, http::status::ok, std::move(text), MetricsContentType);
}

THttpResponse TPollRoutes::Reload(const THttpRequest& request) {
  if (FDaemon.Stopping()) return Reply(request, http::status::service_unavailable, "stopping\n");
  try {
    FReload();
  } catch (const EConfig& e) {
    return Reply(request, http::status::internal_server_error,
                 e.Message() + "\nthe configuration in use is kept\n");
  }
  const std::size_t meters = FDaemon.Config().Meters.size();
  return Reply(request, http::status::ok, "reloaded: " + Plural(meters, "meter", "meters") + "\n");
}

}  // namespace tezora
