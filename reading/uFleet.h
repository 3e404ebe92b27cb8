#pragma once

// Readings of many targets on one event loop. A target is a number, 0 to
// targets - 1: what a reading of it does is the caller's job, a coroutine on
// the same loop. The scheduler bounds how many run at once, gives each
// target its own schedule and never starts a reading of a target while one
// of it runs. No terminal, no window system: tezora-read and a monitoring
// daemon share it.
//
// N workers pull due readings from one queue ordered by due time (then by
// target). A worker whose next reading is not yet due waits for it; every
// reading still queued is due no earlier than the ones held by waiting
// workers, so no reading waits behind another's wait, and a slow or dead
// target holds one worker only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "uEventLoop.h"

namespace tezora {

struct TFleetSchedule {
  std::size_t Concurrency = 1;  // readings at once; 0 counts as 1
  std::uint64_t Count = 1;      // readings of each target; 0: until stopped
  // From the start of a reading of a target to the start of its next one.
  std::chrono::steady_clock::duration Interval{};
  // Read after each reading and every StopPoll: once true, as Stop(). For a
  // flag set from a signal handler or another thread.
  const std::atomic<bool>* StopFlag = nullptr;
};

inline constexpr std::chrono::milliseconds StopPoll{50};

// One reading to make: of which target, and which of its readings (from 1).
struct TFleetTurn {
  std::size_t Target = 0;
  std::uint64_t Number = 1;
};

class TFleetScheduler {
 public:
  // One reading; what it does after its last co_await is the callback of a
  // finished reading. It runs on the loop's thread, like every other part of
  // the scheduler.
  using TJob = std::function<TTask<>(TFleetTurn turn)>;

  TFleetScheduler(TEventLoop& loop, std::size_t targets, TFleetSchedule schedule, TJob job);
  TFleetScheduler(const TFleetScheduler&) = delete;
  TFleetScheduler& operator=(const TFleetScheduler&) = delete;

  // Runs the readings until every target had Count of them, or until Stop.
  // The first readings start in the order of the targets. Rethrows the first
  // exception a job raised, once the readings in flight have ended; no
  // reading starts after it. Call once.
  TTask<> AsyncRun();
  // AsyncRun on the loop, run until it ends; the loop must not be running
  // elsewhere.
  void Run();

  // No reading starts after this; those in flight finish, and AsyncRun then
  // ends. Call on the loop's thread (boost::asio::post it from another).
  void Stop();
  [[nodiscard]] bool StopRequested() const noexcept { return FStopRequested; }
  // The workers: the concurrency, bounded by the number of targets.
  [[nodiscard]] std::size_t Workers() const noexcept;

 private:
  struct TDue {
    std::chrono::steady_clock::time_point When;
    TFleetTurn Turn;
    bool operator>(const TDue& other) const noexcept;
  };

  TTask<> Worker();
  TTask<> PollStopFlag();
  // Waits on `timer`, which Stop cancels.
  TTask<> StoppableWait(boost::asio::steady_timer& timer);

  TEventLoop& FLoop;
  std::size_t FTargets;
  TFleetSchedule FSchedule;
  TJob FJob;
  std::priority_queue<TDue, std::vector<TDue>, std::greater<>> FDue;
  std::unordered_set<boost::asio::steady_timer*> FWaiting;  // waits that Stop cancels
  std::size_t FRunningWorkers = 0;
  bool FStopRequested = false;
  std::exception_ptr FError;
};

}  // namespace tezora
