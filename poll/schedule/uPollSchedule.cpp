#include "poll/schedule/uPollSchedule.h"

#include <algorithm>

namespace tezora {

std::chrono::milliseconds PollWait(std::chrono::milliseconds interval, std::uint64_t failures,
                                   double jitter) {
  if (failures == 0) return interval;
  const std::chrono::milliseconds cap = std::max(interval, RetryCap);
  std::chrono::milliseconds wait = interval;
  // Doubling stops at the cap, long before the count could overflow.
  for (std::uint64_t i = 1; i < failures && wait < cap && wait.count() > 0; ++i) wait *= 2;
  wait = std::min(wait, cap);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(wait) * jitter);
}

}  // namespace tezora
