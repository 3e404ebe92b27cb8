#pragma once

// The daemon's own figures, kept in the fleet beside the meters' states; each
// output writes its own into /metrics itself.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/uTimeText.h"

namespace tezora {

// How late readings start versus their schedule.
class TLagHistogram {
 public:
  // Upper bounds of the buckets, +Inf after the last.
  static constexpr std::array<std::chrono::milliseconds, 13> Bounds{
      std::chrono::milliseconds{5},     std::chrono::milliseconds{10},
      std::chrono::milliseconds{25},    std::chrono::milliseconds{50},
      std::chrono::milliseconds{100},   std::chrono::milliseconds{250},
      std::chrono::milliseconds{500},   std::chrono::milliseconds{1000},
      std::chrono::milliseconds{2500},  std::chrono::milliseconds{5000},
      std::chrono::milliseconds{10000}, std::chrono::milliseconds{30000},
      std::chrono::milliseconds{60000}};

  // A reading that started early counts as on time.
  void Observe(std::chrono::nanoseconds lag) noexcept;

  // Observations up to Bounds[bucket] (all of them for bucket == Bounds.size()).
  [[nodiscard]] std::uint64_t CumulativeCount(std::size_t bucket) const noexcept;
  [[nodiscard]] std::uint64_t Count() const noexcept { return FCount; }
  [[nodiscard]] std::chrono::nanoseconds Sum() const noexcept { return FSum; }

 private:
  std::array<std::uint64_t, Bounds.size()> FBuckets{};  // not cumulative
  std::uint64_t FCount = 0;
  std::chrono::nanoseconds FSum{};
};

// The daemon's own state, which it fills in.
struct TDaemonMetrics {
  std::string Version = PollVersion();
  std::uint64_t ReadsInFlight = 0;
  TLagHistogram Lag;
  std::optional<TWallClock::time_point> StartTime;
  // The last pass of each bus (a line of several meters), by its line.
  std::map<std::string, std::chrono::nanoseconds, std::less<>> BusPasses;

  // The version this library was built as.
  [[nodiscard]] static std::string PollVersion();
};

}  // namespace tezora
