/*
 * Counts how late readings start, storing each lag in a single bucket and adding the buckets up
 * only when a cumulative count is asked for.
 */
#include "poll/fleet/uDaemonFigures.h"

#include <algorithm>

#ifndef TEZORA_VERSION
#define TEZORA_VERSION "unknown"
#endif

namespace tezora {

using std::chrono::nanoseconds;

void TLagHistogram::Observe(nanoseconds lag) noexcept {
  lag = std::max(lag, nanoseconds::zero());
  // Bounds are inclusive: 5 ms falls in bucket 0, 6 ms in bucket 1, and beyond 60 s only FCount
  // and FSum grow.
  const auto bucket = std::lower_bound(Bounds.begin(), Bounds.end(), lag) - Bounds.begin();
  if (static_cast<std::size_t>(bucket) < FBuckets.size())
    ++FBuckets[static_cast<std::size_t>(bucket)];
  ++FCount;
  FSum += lag;
}

std::uint64_t TLagHistogram::CumulativeCount(std::size_t bucket) const noexcept {
  if (bucket >= FBuckets.size()) return FCount;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i <= bucket; ++i) count += FBuckets[i];
  return count;
}

std::string TDaemonMetrics::PollVersion() {
  return TEZORA_VERSION;
}

}  // namespace tezora
