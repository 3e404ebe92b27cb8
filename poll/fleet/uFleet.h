#pragma once

// The fleet: the daemon's meters, each with a unique name and its state,
// and the daemon's own figures. The daemon owns it and updates it once per
// finished reading; /metrics, /probe, the JSON API and the status page read
// it.
//
// Single-threaded: the event loop's thread updates and reads it.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "poll/fleet/uAcceptance.h"
#include "poll/fleet/uDaemonFigures.h"
#include "poll/fleet/uMeterState.h"
#include "reading/uMeterTarget.h"

namespace tezora {

// A meter as a configuration gives it to the fleet.
struct TFleetMeter {
  TMeterTarget Target;  // its name the meter's
  TMeterLabels Labels;
};

class TFleet {
 public:
  // Adds a meter and returns its index. Raises ETzMetricLabel when the name is
  // taken, or as TMeterState's constructor does.
  std::size_t AddMeter(std::string name, TMeterLabels labels = {});
  [[nodiscard]] std::optional<std::size_t> Find(std::string_view name) const;
  // Removes the meters of those names that it holds; the indexes of the
  // others may change.
  void RemoveMeters(std::span<const std::string> names);

  // The meters of a configuration, at the start and at each reload, in two
  // steps so that a reload can be all or nothing. Check raises ETzMetricLabel
  // for a meter name or labels Prometheus would refuse, changing nothing.
  static void Check(std::span<const TFleetMeter> meters);
  // Then, with meters Check took: meters gone leave the fleet and new ones
  // join it; a kept meter's new labels take effect with its next reading,
  // so that no series changes its labels between two of its readings.
  void Take(std::span<const TFleetMeter> meters);
  // A finished reading of a meter of the last meters taken, as the
  // acceptance step let it through.
  void Update(const TAcceptedReading& accepted);

  // `index` is one AddMeter returned.
  [[nodiscard]] TMeterState& Meter(std::size_t index) { return FMeters[index]; }
  [[nodiscard]] const std::vector<TMeterState>& Meters() const noexcept { return FMeters; }

  [[nodiscard]] TDaemonMetrics& Daemon() noexcept { return FDaemon; }
  [[nodiscard]] const TDaemonMetrics& Daemon() const noexcept { return FDaemon; }

 private:
  std::vector<TMeterState> FMeters;
  std::unordered_map<std::string, std::size_t> FIndex;
  std::map<std::string, TMeterLabels, std::less<>> FNewLabels;  // for each one's next reading
  TDaemonMetrics FDaemon;
};

}  // namespace tezora
