#pragma once

// /probe's reading: one meter read now, outside the schedule and the
// outputs, under a deadline that the request owns, and ended early by the
// daemon's stop.

#include <chrono>
#include <optional>
#include <string_view>

#include "poll/daemon/uPollDaemon.h"
#include "reading/uMeterReading.h"

namespace tezora {

// The header in which Prometheus tells how long it waits for the answer.
inline constexpr std::string_view ScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// A /probe without Prometheus' scrape time-out header gets this long.
inline constexpr std::chrono::milliseconds DefaultProbeDeadline{10000};
// Taken off the scrape's time-out, so that the reply is on its way before
// Prometheus gives up on it.
inline constexpr std::chrono::milliseconds ProbeMargin{500};
// A header asking for longer gets this.
inline constexpr std::chrono::milliseconds MaxProbeDeadline{120000};

// The deadline of a /probe's reading from the value of its
// X-Prometheus-Scrape-Timeout-Seconds header (none: DefaultProbeDeadline):
// the time-out less ProbeMargin, or half of a time-out shorter than two
// margins, at most MaxProbeDeadline. Raises ETzUsage for a value that is not a
// positive number of seconds.
[[nodiscard]] std::chrono::milliseconds ProbeDeadline(std::optional<std::string_view> header);

// The reading of `target` with the polling's `timeouts` shortened so that it
// ends within `deadline`; one cut short by the deadline says so as its
// connect error or as a failure of the groups not read. Raises the
// ETzOverloaded of a reading that the daemon turned down before trying the
// meter (too many name lookups in flight): it says nothing of the meter.
[[nodiscard]] TTask<TMeterReading> AsyncProbe(TPollDaemon& daemon, TMeterTarget target,
                                              TLinkTimeouts timeouts,
                                              std::chrono::milliseconds deadline);

}  // namespace tezora
