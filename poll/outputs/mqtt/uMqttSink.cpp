#include "poll/outputs/mqtt/uMqttSink.h"

#include <string>
#include <utility>
#include <vector>

namespace tezora {

TMqttSink::TMqttSink(const TMqttConfig& config, TMqttLog log)
    : FPublisher(std::make_unique<TMqttPublisher>(config, std::move(log))) {}

void TMqttSink::CommitMeters(std::span<const TPollMeter> meters) {
  if (!FPublisher) return;
  std::vector<std::string> names;
  names.reserve(meters.size());
  for (const TPollMeter& meter : meters) names.push_back(meter.Name);
  FPublisher->SetMeters(names);
}

void TMqttSink::Take(const TAcceptedReading& accepted) {
  if (FPublisher) FPublisher->Publish(accepted);
}

void WriteMqttFigures(TMetricsWriter& writer, const TMqttStats& stats) {
  writer.Figure("tezora_poll_mqtt_connected", TMetricKind::Gauge,
                "1 while the daemon is connected to the MQTT broker, else 0.",
                stats.Connected ? 1 : 0);
  writer.Figure("tezora_poll_mqtt_messages_published_total", TMetricKind::Counter,
                "MQTT messages the broker acknowledged.", stats.Published);
  writer.Figure("tezora_poll_mqtt_messages_dropped_total", TMetricKind::Counter,
                "Readings dropped unsent from the full MQTT queue while the broker was away.",
                stats.Dropped);
}

void TMqttSink::WriteFigures(TMetricsWriter& writer) const {
  WriteMqttFigures(writer, FPublisher ? FPublisher->Stats() : FAtStop);
}

void TMqttSink::Stop() {
  if (!FPublisher) return;
  const TMqttStats stats = FPublisher->Stats();
  FPublisher.reset();
  FAtStop = TMqttStats{.Connected = false, .Published = stats.Published, .Dropped = stats.Dropped};
}

}  // namespace tezora
