#pragma once

// MQTT as an output of the daemon: the publisher, told the configured meters
// and handed every reading.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "uMqtt.h"
#include "uReadingSink.h"

namespace tezora {

class TMqttSink : public TReadingSink {
 public:
  // Starts connecting; raises EMqtt as TMqttPublisher does.
  TMqttSink(const TMqttConfig& config, TMqttLog log);

  void CommitMeters(const TPollConfig& config) override;
  void Take(const TAcceptedReading& accepted) override;
  void AddFigures(TDaemonMetrics& figures) const override;
  // Says "offline" and disconnects, waiting at most the publisher's close time-out.
  void Stop() override;

 private:
  std::unique_ptr<TMqttPublisher> FPublisher;
  TMqttMetrics FAtStop;  // the figures once stopped
};

}  // namespace tezora
