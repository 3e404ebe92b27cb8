#include "uMetricsSink.h"

#include <set>
#include <vector>

namespace tezora {

namespace {

TMeterLabels LabelsOf(const TPollMeter& meter) {
  return {meter.Labels.begin(), meter.Labels.end()};
}

}  // namespace

void TMetricsSink::PrepareMeters(const TPollConfig& config) {
  for (const TPollMeter& meter : config.Meters) (void)TMeterState(meter.Name, LabelsOf(meter));
}

void TMetricsSink::CommitMeters(const TPollConfig& config) {
  std::set<std::string, std::less<>> names;
  for (const TPollMeter& meter : config.Meters) names.insert(meter.Name);
  std::vector<std::string> removed;
  for (const TMeterState& state : FRegistry.Meters())
    if (!names.contains(state.Name())) removed.push_back(state.Name());
  FRegistry.RemoveMeters(removed);
  for (const std::string& name : removed) FNewLabels.erase(name);

  for (const TPollMeter& meter : config.Meters) {
    TMeterLabels labels = LabelsOf(meter);
    const auto index = FRegistry.Find(meter.Name);
    if (!index) {
      FRegistry.Meter(FRegistry.AddMeter(meter.Name, std::move(labels))).SetTarget(meter);
      continue;
    }
    FRegistry.Meter(*index).SetTarget(meter);
    if (labels != FRegistry.Meter(*index).Labels()) {
      FNewLabels.insert_or_assign(meter.Name, std::move(labels));
    } else {
      FNewLabels.erase(meter.Name);
    }
  }
}

void TMetricsSink::Take(const TAcceptedReading& accepted) {
  const std::string& name = accepted.Reading.Target.Name;
  TMeterState& state = FRegistry.Meter(*FRegistry.Find(name));
  if (const auto labels = FNewLabels.find(name); labels != FNewLabels.end()) {
    state.SetLabels(std::move(labels->second));
    FNewLabels.erase(labels);
  }
  state.Update(accepted);
}

}  // namespace tezora
