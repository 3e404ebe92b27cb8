#pragma once

// GET /api/v1/readings: one meter's history merged into at most `points`
// equal steps, in one pass over its rows on a thread of the history queries.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "poll/api/uApiParams.h"
#include "poll/history/uHistoryStore.h"

namespace tezora {

inline constexpr std::size_t DefaultReadingPoints = 1000;
inline constexpr std::size_t MaxReadingPoints = 5000;
inline constexpr std::chrono::hours DefaultReadingSpan{24};
// The failed readings an answer lists, newest first.
inline constexpr std::size_t ReadingFailures = 20;

struct TReadingsQuery {
  std::string Meter;
  TWallClock::time_point Since;
  TWallClock::time_point Until;
  std::size_t Points = DefaultReadingPoints;
};

// meter, since, until and points, the times by default the day before `now`;
// raises ETzApiParameter.
[[nodiscard]] TReadingsQuery ParseReadingsQuery(const TApiParams& params,
                                                TWallClock::time_point now);

// The readings of one step merged, by key: the average, minimum and maximum
// of the values read (none where no reading of the step had the key).
struct TReadingPoint {
  std::int64_t StartMs = 0;
  std::uint32_t Count = 0;
  std::array<std::optional<double>, PanelCount> Avg;
  std::array<std::optional<TMeterValue>, PanelCount> Min;
  std::array<std::optional<TMeterValue>, PanelCount> Max;
  std::optional<double> PowerW;
};

struct TReadingFailure {
  TWallClock::time_point Time;
  std::string Error;
};

struct TReadingsSummary {
  std::vector<TReadingPoint> Points;      // only the steps with readings
  std::vector<TReadingFailure> Failures;  // newest first
};

// One pass over the meter's rows in [Since, Until). Raises ETzHistory.
[[nodiscard]] TReadingsSummary MergeReadings(THistoryReader& history, const TReadingsQuery& query);

[[nodiscard]] std::string ReadingsJson(const TReadingsQuery& query,
                                       const TReadingsSummary& summary);

}  // namespace tezora
