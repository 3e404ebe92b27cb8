#pragma once

// What tezora-poll's HTTP requests mean: the handler that THttpServer calls
// for each request that passed auth, dispatching by the table of Endpoints().
// HEAD is answered wherever GET is, another method gets 405 with Allow, any
// other path 404.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "uEventLoop.h"
#include "uHttpServer.h"
#include "uPollDaemon.h"

namespace boost::urls {
class url_view;
}

namespace tezora {

// Reads the configuration again and applies it. Raises EConfig, having
// changed nothing, when the new one cannot be taken.
using TReloadConfig = std::function<void()>;

// A /probe without Prometheus' scrape time-out header gets this long.
inline constexpr std::chrono::milliseconds DefaultProbeDeadline{10000};
// Taken off the scrape's time-out, so that the reply is on its way before
// Prometheus gives up on it.
inline constexpr std::chrono::milliseconds ProbeMargin{500};
// A header asking for longer gets this.
inline constexpr std::chrono::milliseconds MaxProbeDeadline{120000};

// The deadline of a /probe's reading from the value of its
// X-Prometheus-Scrape-Timeout-Seconds header (none: DefaultProbeDeadline):
// the time-out less ProbeMargin, or half of a time-out shorter than two
// margins, at most MaxProbeDeadline. Raises EUsage for a value that is not a
// positive number of seconds.
[[nodiscard]] std::chrono::milliseconds ProbeDeadline(std::optional<std::string_view> header);

class TPollRoutes {
 public:
  // Both must outlive the routes.
  TPollRoutes(TPollDaemon& daemon, TReloadConfig reload);

  // The response to `request`; for THttpServer.
  [[nodiscard]] TTask<THttpResponse> Handle(const THttpRequest& request);
  [[nodiscard]] THttpServer::THandler Handler() {
    return [this](const THttpRequest& request) { return Handle(request); };
  }

  // From now on /-/ready answers 503 and /-/reload is refused.
  void SetStopping() noexcept { FStopping = true; }

 private:
  [[nodiscard]] TTask<THttpResponse> Probe(const THttpRequest& request,
                                           const boost::urls::url_view& url);
  [[nodiscard]] THttpResponse Reload(const THttpRequest& request);

  TPollDaemon& FDaemon;
  TReloadConfig FReload;
  bool FStopping = false;
  std::string FMetricsText;  // its capacity kept from one scrape to the next
};

}  // namespace tezora
