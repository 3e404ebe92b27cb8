#pragma once

// GET /api/v1/energy: the energy report's rows of one meter, as
// `tezora-poll report --json` prints them, on a thread of the history queries.

#include <chrono>
#include <string>
#include <vector>

#include "uApiParams.h"
#include "uEnergyReport.h"

namespace tezora {

inline constexpr std::chrono::days DefaultEnergySpan{30};

// meter, by, since, until and timezone; the times by default the 30 days
// before `now`. Raises EApiParameter.
[[nodiscard]] TReportOptions ParseEnergyQuery(const TApiParams& params, TWallClock::time_point now);

// {"meter":..,"by":..,"timezone":..,"rows":[...]}; raises EReport for an
// unknown zone or too many periods, EHistory.
[[nodiscard]] std::string EnergyJson(THistoryReader& history, const TReportOptions& options);

}  // namespace tezora
