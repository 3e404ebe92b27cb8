#include "poll/api/uApi.h"

#include <functional>
#include <utility>

#include "poll/api/uApiEnergy.h"
#include "poll/api/uApiJson.h"
#include "poll/api/uApiMeters.h"
#include "poll/api/uApiReadings.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace {

using boost::beast::http::status;

TApiAnswer Refusal(status code, std::string_view message) {
  return {code, ErrorJson(message), false};
}

}  // namespace

TApi::TApi(std::function<const TFleet&()> fleet, const std::optional<std::string>& history,
           THistoryQueryLimits limits)
    : FFleet(std::move(fleet)) {
  if (history) FQueries.emplace(*history, limits);
}

TApiAnswer TApi::Meters(const TApiParams& params) const {
  try {
    return {status::ok, MetersJson(FFleet(), ParseMetersQuery(params), TWallClock::now()), false};
  } catch (const ETzApiParameter& e) {
    return Refusal(status::bad_request, e.Message());
  }
}

std::optional<TApiAnswer> TApi::HistoryRefusal(const std::string& meter) const {
  if (!FQueries) return Refusal(status::not_found, "this daemon keeps no history");
  if (!FFleet().Find(meter))
    return Refusal(status::not_found, "no meter \"" + EscapePacketText(meter, true) + "\" here");
  return std::nullopt;
}

TTask<TApiAnswer> TApi::AsyncQuery(const std::function<void(THistoryReader&)>& query,
                                   std::string& body) {
  std::optional<TApiAnswer> failed;
  try {
    co_await FQueries->AsyncRun(query);
  } catch (const ETzHistoryBusy& e) {
    failed = TApiAnswer{status::service_unavailable, ErrorJson(e.Message()), true};
  } catch (const ETzHistoryTimeout&) {
    failed = Refusal(status::service_unavailable, "the query took too long");
  } catch (const ETzReport& e) {
    failed = Refusal(status::bad_request, e.Message());
  } catch (const ETzHistory& e) {
    failed = Refusal(status::internal_server_error, e.Message());
  }
  if (failed) co_return std::move(*failed);
  co_return TApiAnswer{status::ok, std::move(body), false};
}

TTask<TApiAnswer> TApi::Readings(const TApiParams& params) {
  TReadingsQuery query;
  try {
    query = ParseReadingsQuery(params, TWallClock::now());
  } catch (const ETzApiParameter& e) {
    co_return Refusal(status::bad_request, e.Message());
  }
  if (auto refusal = HistoryRefusal(query.Meter)) co_return std::move(*refusal);
  std::string body;
  // The JSON is written on the pool's thread too: it is most of the work.
  const std::function<void(THistoryReader&)> merge = [&query, &body](THistoryReader& history) {
    body = ReadingsJson(query, MergeReadings(history, query));
  };
  co_return co_await AsyncQuery(merge, body);
}

TTask<TApiAnswer> TApi::Energy(const TApiParams& params) {
  TReportOptions options;
  try {
    options = ParseEnergyQuery(params, TWallClock::now());
  } catch (const ETzApiParameter& e) {
    co_return Refusal(status::bad_request, e.Message());
  }
  if (auto refusal = HistoryRefusal(*options.Meter)) co_return std::move(*refusal);
  std::string body;
  const std::function<void(THistoryReader&)> report = [&options, &body](THistoryReader& history) {
    body = EnergyJson(history, options);
  };
  co_return co_await AsyncQuery(report, body);
}

}  // namespace tezora
