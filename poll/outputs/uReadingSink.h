#pragma once

// What every output of the daemon is to it: each finished reading goes to
// every sink in turn, after the fleet took it, and each sink writes its own
// families into /metrics. The history and MQTT are sinks: each takes its
// own section of the configuration when it is made, and the meters.

#include <span>

#include "poll/config/uMetersSection.h"
#include "poll/fleet/uAcceptance.h"
#include "poll/outputs/uMetricsWriter.h"

namespace tezora {

class TReadingSink : public TFiguresSource {
 public:
  virtual ~TReadingSink() = default;

  // The meters of a configuration, at the start and at each reload, in two
  // steps so that a reload can be all or nothing: Prepare raises, changing
  // nothing, when the sink cannot take them; Commit then takes them and does
  // not fail.
  virtual void PrepareMeters(std::span<const TPollMeter> /*meters*/) {}
  virtual void CommitMeters(std::span<const TPollMeter> /*meters*/) {}
  // A finished reading of a meter of the last committed configuration.
  virtual void Take(const TAcceptedReading& reading) = 0;
  void WriteFigures(TMetricsWriter& /*writer*/) const override {}
  // The daemon stops: the sink writes out what it holds.
  virtual void Stop() {}
};

}  // namespace tezora
