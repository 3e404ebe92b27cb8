#pragma once

// GET /api/v1/meters: the daemon's meters as they stand, filtered, sorted
// and paged by the server. Only the page is written out; the sort orders
// indexes into the fleet, never copies of meters.

#include <cstddef>
#include <optional>
#include <string>

#include "poll/api/uApiParams.h"
#include "poll/fleet/uFleet.h"

namespace tezora {

inline constexpr std::size_t DefaultMetersLimit = 100;
inline constexpr std::size_t MaxMetersLimit = 1000;

enum class TMeterSort { Name, Up, Age, Error, Value };

struct TMetersQuery {
  std::size_t Offset = 0;
  std::size_t Limit = DefaultMetersLimit;
  TMeterSort Sort = TMeterSort::Name;
  std::size_t ValueKey = 0;  // into MeterValues, for TMeterSort::Value
  bool Descending = false;
  std::string Filter;  // empty: every meter
};

// offset, limit, sort and filter; raises ETzApiParameter.
[[nodiscard]] TMetersQuery ParseMetersQuery(const TApiParams& params);

// Whether `meter` passes `filter`: KEY=VALUE (one "=") a label exactly, else a
// substring of the name or of a label value, ASCII letters in either case.
[[nodiscard]] bool MatchesFilter(const TMeterState& meter, std::string_view filter);

// The answer's JSON, as of `now`.
[[nodiscard]] std::string MetersJson(const TFleet& fleet, const TMetersQuery& query,
                                     TWallClock::time_point now);

}  // namespace tezora
