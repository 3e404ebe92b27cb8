#pragma once

// When tezora-poll reads a meter next: the rule alone, without clocks or
// timers, so that it can be checked by table.

#include <chrono>
#include <cstdint>

namespace tezora {

// The longest wait of a failing meter, unless its interval is longer.
inline constexpr std::chrono::milliseconds RetryCap{std::chrono::minutes(5)};
// The jitter factor of a failing meter's wait is drawn from [1, MaxRetryJitter).
inline constexpr double MaxRetryJitter = 1.2;

// From the start of a poll to the start of the next: `interval` after a poll
// that was up; after `failures` polls in a row that were not,
// min(interval x 2^(failures - 1), max(interval, RetryCap)) x `jitter`, so
// that a dead meter costs ever less and a fleet that fell at once does not
// come back at once.
[[nodiscard]] std::chrono::milliseconds PollWait(std::chrono::milliseconds interval,
                                                 std::uint64_t failures, double jitter);

}  // namespace tezora
