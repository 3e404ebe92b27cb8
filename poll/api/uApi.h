#pragma once

// The JSON API of tezora-poll, for programs and the status page: the meters
// from the fleet's state, on the event loop; a meter's readings and energy
// from the history, by the history queries off it. Every answer is JSON; the
// routes give it its HTTP form.

#include <functional>
#include <optional>
#include <string>

#include <boost/beast/http/status.hpp>

#include "link/uEventLoop.h"
#include "poll/api/uApiParams.h"
#include "poll/api/uHistoryQueries.h"
#include "poll/fleet/uFleet.h"

namespace tezora {

struct TApiAnswer {
  boost::beast::http::status Status = boost::beast::http::status::ok;
  std::string Body;         // JSON
  bool RetryLater = false;  // a 503 that a second later may not get
};

class TApi {
 public:
  // `fleet` gives the meters' states as of its call, on the event loop; what
  // it reads must outlive the API. `history`: the daemon's, when it keeps one.
  TApi(std::function<const TFleet&()> fleet, const std::optional<std::string>& history,
       THistoryQueryLimits limits = DefaultHistoryQueryLimits);

  // GET /api/v1/meters
  [[nodiscard]] TApiAnswer Meters(const TApiParams& params) const;
  // GET /api/v1/readings
  [[nodiscard]] TTask<TApiAnswer> Readings(const TApiParams& params);
  // GET /api/v1/energy
  [[nodiscard]] TTask<TApiAnswer> Energy(const TApiParams& params);

 private:
  // 404 unless the meter is the daemon's and it keeps a history.
  [[nodiscard]] std::optional<TApiAnswer> HistoryRefusal(const std::string& meter) const;
  // Runs `query` on the history queries: 200 with the JSON it leaves in
  // `body`, or the refusal of what it raised.
  [[nodiscard]] TTask<TApiAnswer> AsyncQuery(const std::function<void(THistoryReader&)>& query,
                                             std::string& body);

  std::function<const TFleet&()> FFleet;
  std::optional<THistoryQueries> FQueries;  // with a history
};

}  // namespace tezora
