#pragma once

// What tezora-poll's HTTP requests mean: the handler that THttpServer calls
// for each request that passed auth, dispatching by the table of Endpoints().
// HEAD is answered wherever GET is, another method gets 405 with Allow, any
// other path 404. /metrics and /probe answer in the format and encoding that
// the Accept and Accept-Encoding headers ask for.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/uEventLoop.h"
#include "poll/api/uApi.h"
#include "poll/config/uHistorySection.h"
#include "poll/config/uPollConfig.h"
#include "poll/config/uPollingSection.h"
#include "poll/config/uProbeConfig.h"
#include "poll/daemon/uPollDaemon.h"
#include "poll/outputs/metrics/uMetrics.h"
#include "poll/web/http/uHttpServer.h"
#include "poll/web/uGzip.h"
#include "poll/web/uProbe.h"
#include "poll/web/uReloader.h"

namespace boost::urls {
class url_view;
}

namespace tezora {

// Reads the configuration again and applies it, or says why not (TReloader).
using TReloadConfig = std::function<TTask<TReloadOutcome>()>;

// What the routes read of the configuration, handed to them at the start and
// again after each reload that the daemon took.
struct TRoutesSections {
  TProbeConfig Probe;
  TPollingSection Polling;  // its time-outs, which a probe shortens to its deadline
  bool Lifecycle = true;    // of the HTTP section: POST /-/reload
  // The configured meters' endpoints when probe.allow names them
  // (`configured`); else none, as nothing reads them.
  std::vector<TMeterEndpoint> Configured;
};

[[nodiscard]] TRoutesSections RoutesSections(const TPollConfig& config);

class TPollRoutes {
 public:
  // The daemon and `reload` must outlive the routes. The history section,
  // which a reload does not change, names the history the JSON API reads.
  TPollRoutes(TPollDaemon& daemon, TRoutesSections sections, const THistorySection& history,
              TReloadConfig reload, THistoryQueryLimits historyQueries = DefaultHistoryQueryLimits);

  // The sections of a reload that the daemon took; requests from now on
  // follow them.
  void Reconfigure(TRoutesSections sections);

  // The response to `request`; for THttpServer.
  [[nodiscard]] TTask<THttpResponse> Handle(const THttpRequest& request);
  [[nodiscard]] THttpServer::THandler Handler() {
    return [this](const THttpRequest& request) { return Handle(request); };
  }

 private:
  [[nodiscard]] TTask<THttpResponse> Probe(const THttpRequest& request,
                                           const boost::urls::url_view& url);
  [[nodiscard]] TTask<THttpResponse> Reload(const THttpRequest& request);
  // The API's answer as JSON, gzipped when large and the request takes it.
  [[nodiscard]] TTask<THttpResponse> Json(const THttpRequest& request, TApiAnswer answer);
  // 200 with `text` of `format`, gzipped when the request takes it.
  [[nodiscard]] TTask<THttpResponse> Scrape(const THttpRequest& request, std::string text,
                                            TMetricsFormat format);

  TPollDaemon& FDaemon;
  TRoutesSections FSections;
  TReloadConfig FReload;
  TMetricsRenderer FMetrics;
  std::string FMetricsText;  // its capacity kept from one scrape to the next
  std::size_t FProbesInFlight = 0;
  TGzipPool FGzip;
  TApi FApi;
};

}  // namespace tezora
