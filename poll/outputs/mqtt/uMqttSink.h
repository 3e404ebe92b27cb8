#pragma once

// MQTT as an output of the daemon: the publisher, told the configured meters
// and handed every reading.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "poll/outputs/mqtt/uMqtt.h"
#include "poll/outputs/uReadingSink.h"

namespace tezora {

// MQTT's families of the publisher's figures.
void WriteMqttFigures(TMetricsWriter& writer, const TMqttStats& stats);

class TMqttSink : public TReadingSink {
 public:
  // Starts connecting with the MQTT section, which takes effect at restart
  // only; raises ETzMqtt as TMqttPublisher does.
  TMqttSink(const TMqttConfig& config, TMqttLog log);

  // The meters' names, for their discovery and what is left of those gone.
  void CommitMeters(std::span<const TPollMeter> meters) override;
  void Take(const TAcceptedReading& accepted) override;
  // tezora_poll_mqtt_connected and the messages published and dropped.
  void WriteFigures(TMetricsWriter& writer) const override;
  // Says "offline" and disconnects, waiting at most the publisher's close time-out.
  void Stop() override;

 private:
  std::unique_ptr<TMqttPublisher> FPublisher;
  TMqttStats FAtStop;  // the figures once stopped
};

}  // namespace tezora
