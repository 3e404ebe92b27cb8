#pragma once

#include <chrono>
#include <string>

namespace tezora {

using TWallClock = std::chrono::system_clock;

// "2024-05-01T12:00:00.123Z": ISO 8601, UTC, milliseconds.
[[nodiscard]] std::string IsoUtc(TWallClock::time_point when);

// "12:00:00.123": the UTC time of day with milliseconds.
[[nodiscard]] std::string TimeOfDayUtc(TWallClock::time_point when);

}  // namespace tezora
