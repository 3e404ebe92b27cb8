#pragma once

// The daemon's one stop signal: raised once, when it begins to stop. Work
// that runs on the loop beside the schedule (a /probe's reading) watches it
// to end early; what answers for the daemon asks it whether it stops.

#include <cstdint>
#include <functional>
#include <map>

namespace tezora {

class TStopSignal {
 public:
  // Calls the function given to Watch while its watch lives, for as long as
  // the signal does.
  class TWatch {
   public:
    TWatch(TStopSignal& signal, std::uint64_t id) : FSignal(&signal), FId(id) {}
    ~TWatch() {
      if (FSignal != nullptr) FSignal->FWatchers.erase(FId);
    }
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

   private:
    TStopSignal* FSignal;
    std::uint64_t FId;
  };

  [[nodiscard]] bool Raised() const noexcept { return FRaised; }
  // Calls every watcher once; later calls do nothing.
  void Raise();
  // Calls `onStop` when the signal is raised, or at once when it already is.
  [[nodiscard]] TWatch Watch(std::function<void()> onStop);

 private:
  bool FRaised = false;
  std::uint64_t FNextId = 0;
  std::map<std::uint64_t, std::function<void()>> FWatchers;
};

}  // namespace tezora
