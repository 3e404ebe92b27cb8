#include "poll/daemon/uStopSignal.h"

#include <utility>

namespace tezora {

void TStopSignal::Raise() {
  if (FRaised) return;
  FRaised = true;
  // A copy: a watcher may end its own watch.
  const auto watchers = FWatchers;
  for (const auto& [id, onStop] : watchers) onStop();
}

TStopSignal::TWatch TStopSignal::Watch(std::function<void()> onStop) {
  if (FRaised) onStop();
  const std::uint64_t id = FNextId++;
  FWatchers.emplace(id, std::move(onStop));
  return {*this, id};
}

}  // namespace tezora
