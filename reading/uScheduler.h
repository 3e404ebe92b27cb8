#pragma once

// Readings of many meters on one event loop, each job on its own schedule.
// A job is the reading of one meter, a coroutine on the same loop, and the
// line it uses: the endpoint ("10.0.0.5:4001"), later a serial device. The
// scheduler promises:
// - at most Concurrency readings at once, and never two on one line: jobs
//   that share a line take turns, and so does a reading from outside the
//   schedule that holds the line (AsyncHoldLine);
// - the readings of a line that are due when its first one starts make a
//   pass: each starts as the one before it ends, in the same slot, so that
//   they can share one connection; a hold waiting for the line ends the
//   pass, and the rest wait their turn;
// - due readings start in the order of their due times, then of the jobs'
//   adding; a reading not yet due or waiting for its line holds up no other,
//   and a slow or dead job holds one slot only;
// - each reading says when its job's next one is due, or that the job ends:
//   intervals, counts and back-off are the caller's.
// Jobs come and go while it runs. No terminal, no window system: tezora-read
// and the monitoring daemon share it. Everything runs on the loop's thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "link/uEventLoop.h"
#include "reading/uLineQueue.h"

namespace tezora {

// What a job learns as its reading starts.
struct TReadingStart {
  std::chrono::steady_clock::time_point Due;      // as the job asked; Started - Due is the lag
  std::chrono::steady_clock::time_point Started;  // when the scheduler started it
  std::uint64_t Number = 1;                       // the job's readings, this one included
  bool ContinuesPass = false;                     // it follows a reading of its line in one pass
};

// When the job's next reading is due; none: the job ends.
using TNextDue = std::optional<std::chrono::steady_clock::time_point>;

struct TSchedulerOptions {
  std::size_t Concurrency = 1;  // readings at once; 0 counts as 1
  // False: AsyncRun ends once every job has ended. True: it waits for jobs
  // added later and ends at Stop only, as a daemon's does.
  bool UntilStopped = false;
  // Read after each reading and every StopPoll: once true, as Stop(). For a
  // flag set from a signal handler or another thread.
  const std::atomic<bool>* StopFlag = nullptr;
};

inline constexpr std::chrono::milliseconds StopPoll{50};

using TJobId = std::uint64_t;

class TLineHold;

class TReadingScheduler {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  // One reading of a job. It is kept until the job has ended and its last
  // reading is over, so a coroutine lambda may use what it captured.
  using TReading = std::function<TTask<TNextDue>(TReadingStart start)>;

  TReadingScheduler(TEventLoop& loop, TSchedulerOptions options);
  TReadingScheduler(const TReadingScheduler&) = delete;
  TReadingScheduler& operator=(const TReadingScheduler&) = delete;

  // A job on `line` whose first reading is due at `firstDue`. Ids are not
  // reused. Before or while AsyncRun runs.
  TJobId Add(std::string line, TTime firstDue, TReading reading);
  // The job ends: its reading in flight finishes, none starts after. False
  // when it had ended already.
  bool Remove(TJobId job);

  // Readings at once from now on (a reload); those in flight run on.
  void SetConcurrency(std::size_t concurrency);

  // Runs the readings until Stop or, unless UntilStopped, until every job has
  // ended. Rethrows the first exception a reading raised, once the readings
  // in flight have ended; none starts after it. Call once.
  TTask<> AsyncRun();
  // AsyncRun on the loop, run until it ends; the loop must not be running
  // elsewhere.
  void Run();

  // No reading starts after this; those in flight finish (the caller may
  // cancel them), and AsyncRun then ends.
  void Stop();
  [[nodiscard]] bool StopRequested() const noexcept { return FStopRequested; }

  // Holds `line` for a reading from outside the schedule until the hold is
  // destroyed. Waits while a reading or an earlier hold uses the line; the
  // line's readings wait for the hold. Takes no slot. Cancelled while it
  // waits (a deadline through awaitable operators), it raises
  // operation_aborted and leaves nothing behind. The scheduler must outlive
  // the hold.
  TTask<TLineHold> AsyncHoldLine(std::string line);

  // Whether the reading of `line` now running is followed at once by another
  // of its pass: one is due since the pass began, no hold waits for the line
  // and the scheduler is not stopping.
  [[nodiscard]] bool PassGoesOn(std::string_view line) const;

  [[nodiscard]] std::size_t InFlight() const noexcept { return FInFlight; }
  [[nodiscard]] std::size_t Jobs() const noexcept { return FJobs.size(); }
  // The readings that can run at once: the concurrency, at most the jobs.
  [[nodiscard]] std::size_t Slots() const noexcept;

 private:
  friend class TLineHold;
  struct TJob {
    TLineQueue::TLine* Line;
    TReading Reading;
    TLineQueue::TDue Due;
    TLineQueue::TNode Node;
    std::uint64_t Readings = 0;
    bool Running = false;
    bool Removed = false;
  };
  // A hold waiting for its line.
  struct THoldWait {
    TLineHold* Hold;
    boost::asio::steady_timer* Timer;
  };

  void Queue(TJob& job, TTime due);
  void Forget(TJobId id, TJob& job);
  [[nodiscard]] bool Ended() const noexcept;
  [[nodiscard]] TTime WakeTime() const;
  void StartDueReadings();
  void Launch(TJobId id, TJob& job, bool continuesPass);
  [[nodiscard]] bool PassGoesOn(const TLineQueue::TLine& line) const;
  TTask<> RunReading(TJobId id, TJob& job, TReadingStart start);
  void EndReading(TJobId id, TJob& job, const TNextDue& next);
  // Waits on FWake until `when`, or until something changed.
  TTask<> WaitForChange(TTime when);
  TTask<> WaitForLine(TLineHold& hold);
  // The line passes to the first hold waiting for it, or is free.
  void ReleaseLine(TLineQueue::TLine& line);

  TEventLoop& FLoop;
  TSchedulerOptions FOptions;
  TLineQueue FQueue;
  std::unordered_map<TJobId, TJob> FJobs;
  std::multimap<const TLineQueue::TLine*, THoldWait> FHoldWaits;  // in the order they came
  boost::asio::steady_timer FWake;                                // the dispatcher's wait
  TJobId FLastJob = 0;
  std::size_t FInFlight = 0;
  bool FStopRequested = false;
  std::exception_ptr FError;
};

// A line held by a reading from outside the schedule, until destroyed.
class TLineHold {
 public:
  TLineHold() noexcept = default;  // holds nothing
  TLineHold(TLineHold&& other) noexcept;
  TLineHold& operator=(TLineHold&& other) noexcept;
  TLineHold(const TLineHold&) = delete;
  TLineHold& operator=(const TLineHold&) = delete;
  ~TLineHold();

 private:
  friend class TReadingScheduler;
  TLineHold(TReadingScheduler& scheduler, TLineQueue::TLine& line) noexcept
      : FScheduler(&scheduler), FLine(&line) {}
  void Let() noexcept;

  TReadingScheduler* FScheduler = nullptr;
  TLineQueue::TLine* FLine = nullptr;
  bool FHolding = false;  // false while it waits for the line
};

}  // namespace tezora
