#pragma once

// What tezora-poll knows about each meter from its last polls, and the
// Prometheus text of it for /metrics and /probe: the text format 0.0.4, or
// OpenMetrics 1.0.0 when the scraper asks for it.
//
// The samples carry no timestamps: a value is the last one read, cached
// between polls, and Prometheus stamps it with the scrape. A value that a poll
// did not give is kept for a few polls, so that one lost reply leaves no gap;
// after MissedPollsToDrop missed polls in a row its series disappears
// (tezora_up 0 stays). A value never read is absent, never 0.
//
// Single-threaded: the event loop's thread updates and renders.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "uAcceptance.h"
#include "uDaemonFigures.h"
#include "uMeterReading.h"
#include "uMeterValues.h"
#include "uTezoraException.h"
#include "uTimeText.h"

namespace tezora {

// A meter name, label name or label value Prometheus would refuse.
class ETzMetricLabel : public Exception {
 public:
  using Exception::Exception;
};

// The labels a meter's configuration adds to its series, ordered by name.
using TMeterLabels = std::map<std::string, std::string, std::less<>>;

// Where a poll failed: the failure stages of a group, and before them the
// connect that did not reach the meter.
enum class TErrorStage { Connect, Connection, Timeout, Packet, Reply };
inline constexpr std::size_t ErrorStageCount = 5;

// "connect", "connection", "timeout", "packet", "reply".
[[nodiscard]] std::string_view ErrorStageName(TErrorStage stage);

[[nodiscard]] constexpr TErrorStage ErrorStage(TFailureStage stage) {
  return static_cast<TErrorStage>(static_cast<int>(stage) + 1);
}
static_assert(ErrorStage(TFailureStage::Connection) == TErrorStage::Connection &&
              ErrorStage(TFailureStage::Reply) == TErrorStage::Reply);

class TMeterState {
 public:
  // Raises ETzMetricLabel for an empty or non-UTF-8 name and for labels as
  // SetLabels does.
  explicit TMeterState(std::string name, TMeterLabels labels = {});

  [[nodiscard]] const std::string& Name() const noexcept { return FName; }
  [[nodiscard]] const TMeterLabels& Labels() const noexcept { return FLabels; }
  // Raises ETzMetricLabel for a name that is no Prometheus label name, starts
  // with "__" or is one of FamilyLabels, and for a value that is not UTF-8;
  // the state is then unchanged.
  void SetLabels(TMeterLabels labels);
  // meter="name",key="value"... escaped, as the samples of the meter carry it.
  [[nodiscard]] std::string_view LabelText() const noexcept { return FLabelText; }

  // Where the meter is read, as configured: "10.0.0.5:4001" and its network
  // number (none: any meter); the metrics do not show them, the JSON API does.
  void SetTarget(const TMeterTarget& target);
  [[nodiscard]] const std::string& Address() const noexcept { return FAddress; }
  [[nodiscard]] std::optional<std::uint8_t> Net() const noexcept { return FNet; }

  // Applies one poll as the acceptance step let it through. A value read
  // replaces the last one; a missed value stays for MissedPollsToDrop - 1
  // polls; an energy held back counts as a reply error.
  void Update(const TAcceptedReading& accepted);
  // The same for a reading taken as it came.
  void Update(const TMeterReading& reading) { Update(AsRead(reading)); }

  [[nodiscard]] bool Polled() const noexcept { return FPolled; }
  // The last poll connected and read at least one group of values.
  [[nodiscard]] bool Up() const noexcept { return FUp; }
  [[nodiscard]] const std::optional<TMeterValue>& Value(TPanel panel) const noexcept {
    return FValues[static_cast<std::size_t>(panel)];
  }
  [[nodiscard]] const std::array<std::optional<TMeterValue>, PanelCount>& Values() const noexcept {
    return FValues;
  }
  [[nodiscard]] std::chrono::nanoseconds ReadDuration() const noexcept { return FReadDuration; }
  // Failures since the state was made: a failed connect, or a group left
  // unread (one per group and poll).
  [[nodiscard]] std::uint64_t Errors(TErrorStage stage) const noexcept {
    return FErrors[static_cast<std::size_t>(stage)];
  }
  // When the last poll that was Up started.
  [[nodiscard]] std::optional<TWallClock::time_point> LastSuccess() const noexcept {
    return FLastSuccess;
  }
  // Polls in a row that were not Up.
  [[nodiscard]] std::uint64_t MissedPolls() const noexcept { return FMissedPolls; }
  // Why values of the last poll are missing or held back, as the MQTT state
  // says it; none when every value was published.
  [[nodiscard]] const std::optional<std::string>& Error() const noexcept { return FError; }

 private:
  std::string FName;
  TMeterLabels FLabels;
  std::string FLabelText;
  std::string FAddress;
  std::optional<std::uint8_t> FNet;
  bool FPolled = false;
  bool FUp = false;
  std::array<std::optional<TMeterValue>, PanelCount> FValues;
  std::array<std::uint8_t, PanelCount> FMissed{};  // polls since each value was read
  std::chrono::nanoseconds FReadDuration{};
  std::array<std::uint64_t, ErrorStageCount> FErrors{};
  std::optional<TWallClock::time_point> FLastSuccess;
  std::uint64_t FMissedPolls = 0;
  std::optional<std::string> FError;
};

// The meters of the daemon, each with a unique name, and the daemon's state.
class TMetricsRegistry {
 public:
  // Adds a meter and returns its index. Raises ETzMetricLabel when the name is
  // taken, or as TMeterState's constructor does.
  std::size_t AddMeter(std::string name, TMeterLabels labels = {});
  [[nodiscard]] std::optional<std::size_t> Find(std::string_view name) const;
  // Removes the meters of those names that it holds; the indexes of the
  // others may change.
  void RemoveMeters(std::span<const std::string> names);

  // `index` is one AddMeter returned.
  [[nodiscard]] TMeterState& Meter(std::size_t index) { return FMeters[index]; }
  [[nodiscard]] const std::vector<TMeterState>& Meters() const noexcept { return FMeters; }

  [[nodiscard]] TDaemonMetrics& Daemon() noexcept { return FDaemon; }
  [[nodiscard]] const TDaemonMetrics& Daemon() const noexcept { return FDaemon; }

 private:
  std::vector<TMeterState> FMeters;
  std::unordered_map<std::string, std::size_t> FIndex;
  TDaemonMetrics FDaemon;
};

// The same samples either way. OpenMetrics names a counter's family without
// _total, types tezora_poll_build_info as info, gives the unit of the
// families whose names end with one, writes the histogram's whole bounds as
// "1.0" and ends with # EOF.
enum class TMetricsFormat { Text, OpenMetrics };

// The Content-Type of each format.
inline constexpr std::string_view MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view OpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
[[nodiscard]] std::string_view ContentType(TMetricsFormat format);

// The text of /metrics: every meter's families, then the daemon's. Replaces
// the contents of `out`, whose capacity is reused from one scrape to the next.
void RenderMetrics(const TMetricsRegistry& registry, std::string& out,
                   TMetricsFormat format = TMetricsFormat::Text);

// The text of /probe: the meter families of one reading, without the meter
// label (Prometheus adds the target's labels) and without the schedule's
// figures; its failures are the gauge tezora_read_errors, not the counter.
void RenderProbe(const TMeterReading& reading, std::string& out,
                 TMetricsFormat format = TMetricsFormat::Text);

}  // namespace tezora
