#pragma once

// The polling section of tezora-poll's configuration: how often a meter is
// read, how many readings run at once and how long a reading waits for its
// meter. Every field takes effect at a reload.

#include <chrono>
#include <cstddef>

#include "link/uMeterLink.h"

namespace tezora {

inline constexpr std::chrono::milliseconds DefaultPollInterval{15000};
inline constexpr std::chrono::milliseconds MinPollInterval{100};
inline constexpr std::chrono::milliseconds MaxPollInterval{std::chrono::hours(24)};
inline constexpr std::size_t MinPollConcurrency = 1;
inline constexpr std::size_t DefaultPollConcurrency = 256;
inline constexpr std::size_t MaxPollConcurrency = 100000;
inline constexpr std::chrono::milliseconds MinPollTimeout{1};
inline constexpr std::chrono::milliseconds MaxPollTimeout{std::chrono::minutes(10)};

struct TPollingSection {
  std::chrono::milliseconds Interval = DefaultPollInterval;  // of a meter that names none
  std::size_t Concurrency = DefaultPollConcurrency;
  TLinkTimeouts Timeouts;
};

}  // namespace tezora
