#include "reading/uScheduler.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tezora {

using TSteadyClock = std::chrono::steady_clock;

TReadingScheduler::TReadingScheduler(TEventLoop& loop, TSchedulerOptions options)
    : FLoop(loop), FOptions(options), FWake(loop.Context) {}

std::size_t TReadingScheduler::Slots() const noexcept {
  return std::min(std::max<std::size_t>(FOptions.Concurrency, 1), FJobs.size());
}

TJobId TReadingScheduler::Add(std::string line, TTime firstDue, TReading reading) {
  const TJobId id = ++FLastJob;
  TJob& job = FJobs.try_emplace(id, TJob{&FQueue.Use(std::move(line)), std::move(reading), {}, {}})
                  .first->second;
  job.Due.Job = id;
  Queue(job, firstDue);
  return id;
}

bool TReadingScheduler::Remove(TJobId id) {
  const auto found = FJobs.find(id);
  if (found == FJobs.end() || found->second.Removed) return false;
  TJob& job = found->second;
  if (job.Running) {
    job.Removed = true;  // gone once its reading ends
  } else {
    FQueue.Erase(*job.Line, job.Due, job.Node);
    Forget(id, job);
  }
  return true;
}

void TReadingScheduler::Queue(TJob& job, TTime due) {
  job.Due.When = due;
  FQueue.Push(*job.Line, job.Due, job.Node);
  FWake.cancel();
}

void TReadingScheduler::Forget(TJobId id, TJob& job) {
  FQueue.Leave(*job.Line);
  FJobs.erase(id);
  FWake.cancel();  // the run may have ended with it
}

void TReadingScheduler::SetConcurrency(std::size_t concurrency) {
  FOptions.Concurrency = concurrency;
  FWake.cancel();
}

void TReadingScheduler::Stop() {
  FStopRequested = true;
  FWake.cancel();
}

bool TReadingScheduler::Ended() const noexcept {
  return FStopRequested || (!FOptions.UntilStopped && FJobs.empty());
}

TReadingScheduler::TTime TReadingScheduler::WakeTime() const {
  const TLineQueue::TDue* first = FQueue.First();
  const bool slotFree = FInFlight < std::max<std::size_t>(FOptions.Concurrency, 1);
  TTime when = slotFree && first != nullptr ? first->When : TTime::max();
  if (FOptions.StopFlag != nullptr) when = std::min(when, TSteadyClock::now() + StopPoll);
  return when;
}

TTask<> TReadingScheduler::WaitForChange(TTime when) {
  FWake.expires_at(when);
  boost::system::error_code ignored;  // expired, or cancelled by a change
  co_await FWake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

TTask<> TReadingScheduler::AsyncRun() {
  for (;;) {
    StartDueReadings();
    if (Ended()) break;
    co_await WaitForChange(WakeTime());
    if (FOptions.StopFlag != nullptr && FOptions.StopFlag->load()) Stop();
  }
  while (FInFlight > 0) co_await WaitForChange(TTime::max());
  if (FError) std::rethrow_exception(FError);
}

void TReadingScheduler::Run() {
  std::exception_ptr error;
  boost::asio::co_spawn(FLoop.Context, AsyncRun(),
                        [&error](const std::exception_ptr& e) { error = e; });
  FLoop.Context.restart();
  FLoop.Context.run();
  if (error) std::rethrow_exception(error);
}

void TReadingScheduler::StartDueReadings() {
  // Readings made due by those that end during this round wait for the next.
  const TTime now = TSteadyClock::now();
  while (!FStopRequested && FInFlight < std::max<std::size_t>(FOptions.Concurrency, 1)) {
    const TLineQueue::TDue* first = FQueue.First();
    if (first == nullptr || first->When > now) return;
    const TJobId id = first->Job;
    TJob& job = FJobs.find(id)->second;
    FQueue.Start(*job.Line, job.Node);
    job.Line->PassStart = now;
    Launch(id, job, false);
  }
}

void TReadingScheduler::Launch(TJobId id, TJob& job, bool continuesPass) {
  job.Running = true;
  ++FInFlight;
  boost::asio::co_spawn(
      FLoop.Context,
      RunReading(id, job, {job.Due.When, TSteadyClock::now(), ++job.Readings, continuesPass}),
      boost::asio::detached);
}

bool TReadingScheduler::PassGoesOn(std::string_view line) const {
  const TLineQueue::TLine* found = FQueue.Find(line);
  return found != nullptr && found->Busy && PassGoesOn(*found);
}

bool TReadingScheduler::PassGoesOn(const TLineQueue::TLine& line) const {
  if (FStopRequested || line.Waiting.empty() || FHoldWaits.contains(&line)) return false;
  if (FOptions.StopFlag != nullptr && FOptions.StopFlag->load()) return false;
  return line.Waiting.begin()->When <= line.PassStart;
}

TTask<> TReadingScheduler::RunReading(TJobId id, TJob& job, TReadingStart start) {
  TNextDue next;
  try {
    next = co_await job.Reading(start);
  } catch (...) {
    if (!FError) FError = std::current_exception();
    Stop();
  }
  EndReading(id, job, next);
}

void TReadingScheduler::EndReading(TJobId id, TJob& job, const TNextDue& next) {
  job.Running = false;
  --FInFlight;
  if (FOptions.StopFlag != nullptr && FOptions.StopFlag->load()) Stop();
  TLineQueue::TLine& line = *job.Line;
  const bool passGoesOn = PassGoesOn(line);
  if (!passGoesOn) ReleaseLine(line);
  if (job.Removed || !next) {
    Forget(id, job);
  } else {
    Queue(job, *next);
  }
  if (!passGoesOn) return;
  const TJobId nextId = line.Waiting.begin()->Job;
  TJob& nextJob = FJobs.find(nextId)->second;
  FQueue.Continue(line, nextJob.Node);
  Launch(nextId, nextJob, true);
}

void TReadingScheduler::ReleaseLine(TLineQueue::TLine& line) {
  const auto waiting = FHoldWaits.find(&line);
  if (waiting == FHoldWaits.end()) {
    FQueue.Free(line);
    FWake.cancel();
    return;
  }
  const THoldWait wait = waiting->second;
  FHoldWaits.erase(waiting);
  wait.Hold->FHolding = true;
  wait.Timer->cancel();
}

TTask<TLineHold> TReadingScheduler::AsyncHoldLine(std::string line) {
  TLineHold hold(*this, FQueue.Use(std::move(line)));
  if (hold.FLine->Busy) {
    co_await WaitForLine(hold);
  } else {
    FQueue.Hold(*hold.FLine);
    hold.FHolding = true;
  }
  co_return hold;
}

TTask<> TReadingScheduler::WaitForLine(TLineHold& hold) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, TTime::max());
  const auto entry = FHoldWaits.emplace(hold.FLine, THoldWait{&hold, &timer});
  // ReleaseLine takes the entry out as it hands the line over; a wait that
  // ends otherwise (cancelled, or its coroutine destroyed) takes it out here.
  struct TLeave {
    std::multimap<const TLineQueue::TLine*, THoldWait>& Waits;
    decltype(entry) Entry;
    const TLineHold& Hold;
    ~TLeave() {
      if (!Hold.FHolding) Waits.erase(Entry);
    }
  } leave{FHoldWaits, entry, hold};
  boost::system::error_code error;  // cancelled by ReleaseLine, or from outside
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (!hold.FHolding) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

TLineHold::TLineHold(TLineHold&& other) noexcept
    : FScheduler(std::exchange(other.FScheduler, nullptr)),
      FLine(other.FLine),
      FHolding(other.FHolding) {}

TLineHold& TLineHold::operator=(TLineHold&& other) noexcept {
  if (this != &other) {
    Let();
    FScheduler = std::exchange(other.FScheduler, nullptr);
    FLine = other.FLine;
    FHolding = other.FHolding;
  }
  return *this;
}

TLineHold::~TLineHold() {
  Let();
}

void TLineHold::Let() noexcept {
  if (FScheduler == nullptr) return;
  if (FHolding) FScheduler->ReleaseLine(*FLine);
  FScheduler->FQueue.Leave(*FLine);
  FScheduler = nullptr;
}

}  // namespace tezora
