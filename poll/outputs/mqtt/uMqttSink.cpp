#include "uMqttSink.h"

#include <string>
#include <utility>
#include <vector>

namespace tezora {

TMqttSink::TMqttSink(const TMqttConfig& config, TMqttLog log)
    : FPublisher(std::make_unique<TMqttPublisher>(config, std::move(log))) {}

void TMqttSink::CommitMeters(const TPollConfig& config) {
  if (!FPublisher) return;
  std::vector<std::string> names;
  names.reserve(config.Meters.size());
  for (const TPollMeter& meter : config.Meters) names.push_back(meter.Name);
  FPublisher->SetMeters(names);
}

void TMqttSink::Take(const TAcceptedReading& accepted) {
  if (FPublisher) FPublisher->Publish(accepted);
}

void TMqttSink::AddFigures(TDaemonMetrics& figures) const {
  if (!FPublisher) {
    figures.Mqtt = FAtStop;
    return;
  }
  const TMqttStats stats = FPublisher->Stats();
  figures.Mqtt = TMqttMetrics{stats.Connected, stats.Published, stats.Dropped};
}

void TMqttSink::Stop() {
  if (!FPublisher) return;
  const TMqttStats stats = FPublisher->Stats();
  FPublisher.reset();
  FAtStop = TMqttMetrics{false, stats.Published, stats.Dropped};
}

}  // namespace tezora
