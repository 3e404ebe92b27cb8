#pragma once

// GET /api/v1/energy: the energy report's rows of one meter, as
// `tezora-poll report --json` prints them, on a thread of the history queries.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "poll/api/uApiParams.h"
#include "poll/report/uEnergyReport.h"

namespace tezora {

inline constexpr std::chrono::days DefaultEnergySpan{30};
// The periods one answer may hold at most (a year of hours), so that an
// answer stays a few megabytes.
inline constexpr std::int64_t MaxEnergyPeriods = 10000;

// meter, by, since, until and timezone; the times by default the 30 days
// before `now`. Raises ETzApiParameter, also for a range of more than
// MaxEnergyPeriods periods.
[[nodiscard]] TReportOptions ParseEnergyQuery(const TApiParams& params, TWallClock::time_point now);

// {"meter":..,"by":..,"timezone":..,"rows":[...]}; raises ETzReport for an
// unknown zone or too many periods, ETzHistory.
[[nodiscard]] std::string EnergyJson(THistoryReader& history, const TReportOptions& options);

}  // namespace tezora
