#pragma once

// The metrics as an output of the daemon: a state per configured meter,
// updated by each of its readings, for /metrics.

#include <map>
#include <string>

#include "uMetrics.h"
#include "uReadingSink.h"

namespace tezora {

class TMetricsSink : public TReadingSink {
 public:
  // Raises ETzMetricLabel for a meter name or labels Prometheus would refuse.
  void PrepareMeters(const TPollConfig& config) override;
  // Meters gone leave the registry and new ones join it; a kept meter's new
  // labels take effect with its next reading, so that no series changes
  // its labels between two of its readings.
  void CommitMeters(const TPollConfig& config) override;
  void Take(const TAcceptedReading& accepted) override;

  [[nodiscard]] TMetricsRegistry& Registry() noexcept { return FRegistry; }

 private:
  TMetricsRegistry FRegistry;
  std::map<std::string, TMeterLabels, std::less<>> FNewLabels;
};

}  // namespace tezora
