/*
 * Keeps the meters' states in a vector, with an index from name to position that must change along
 * with it. A configuration goes through Check, then Take; Update later routes each accepted
 * reading to its meter by name. Labels changed by Take wait in FNewLabels until that next reading.
 */
#include "poll/fleet/uFleet.h"

#include <set>
#include <unordered_set>
#include <utility>

namespace tezora {

std::size_t TFleet::AddMeter(std::string name, TMeterLabels labels) {
  if (FIndex.contains(name)) throw ETzMetricLabel("Two meters are named \"" + name + "\"");
  FMeters.emplace_back(std::move(name), std::move(labels));
  const std::size_t index = FMeters.size() - 1;
  // Indexed only after the state was built, so a name or label it refuses leaves no entry behind.
  FIndex.emplace(FMeters.back().Name(), index);
  return index;
}

std::optional<std::size_t> TFleet::Find(std::string_view name) const {
  const auto found = FIndex.find(std::string(name));
  if (found == FIndex.end()) return std::nullopt;
  return found->second;
}

void TFleet::RemoveMeters(std::span<const std::string> names) {
  const std::unordered_set<std::string_view> drop(names.begin(), names.end());
  const auto gone = [&drop](const TMeterState& meter) { return drop.contains(meter.Name()); };
  if (std::erase_if(FMeters, gone) == 0) return;
  // Erasing shifts the later meters down, so every position is assigned anew.
  FIndex.clear();
  for (std::size_t i = 0; i < FMeters.size(); ++i) FIndex.emplace(FMeters[i].Name(), i);
}

void TFleet::Check(std::span<const TFleetMeter> meters) {
  // Builds a throwaway state just to run the constructor's checks.
  for (const TFleetMeter& meter : meters) (void)TMeterState(meter.Target.Name, meter.Labels);
}

void TFleet::Take(std::span<const TFleetMeter> meters) {
  std::set<std::string_view> names;
  for (const TFleetMeter& meter : meters) names.insert(meter.Target.Name);
  // Copies, because RemoveMeters destroys the states that own these names.
  std::vector<std::string> removed;
  for (const TMeterState& state : FMeters)
    if (!names.contains(state.Name())) removed.push_back(state.Name());
  RemoveMeters(removed);
  for (const std::string& name : removed) FNewLabels.erase(name);

  for (const TFleetMeter& meter : meters) {
    const std::string& name = meter.Target.Name;
    const auto index = Find(name);
    if (!index) {
      Meter(AddMeter(name, meter.Labels)).SetTarget(meter.Target);
      continue;
    }
    Meter(*index).SetTarget(meter.Target);
    if (meter.Labels != Meter(*index).Labels()) {
      FNewLabels.insert_or_assign(name, meter.Labels);
    } else {
      // Labels set back to the current ones before a reading came cancel the pending change.
      FNewLabels.erase(name);
    }
  }
}

void TFleet::Update(const TAcceptedReading& accepted) {
  const std::string& name = accepted.Reading.Target.Name;
  TMeterState& state = Meter(*Find(name));
  // Applied before the values, so the new reading appears under the new labels.
  if (const auto labels = FNewLabels.find(name); labels != FNewLabels.end()) {
    state.SetLabels(std::move(labels->second));
    FNewLabels.erase(labels);
  }
  state.Update(accepted);
}

}  // namespace tezora
