#include "uFleet.h"

#include <algorithm>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tezora {

using TSteadyClock = std::chrono::steady_clock;

bool TFleetScheduler::TDue::operator>(const TDue& other) const noexcept {
  return std::tie(When, Turn.Target) > std::tie(other.When, other.Turn.Target);
}

TFleetScheduler::TFleetScheduler(TEventLoop& loop, std::size_t targets, TFleetSchedule schedule,
                                 TJob job)
    : FLoop(loop), FTargets(targets), FSchedule(schedule), FJob(std::move(job)) {}

std::size_t TFleetScheduler::Workers() const noexcept {
  return std::min(std::max<std::size_t>(FSchedule.Concurrency, 1), FTargets);
}

void TFleetScheduler::Stop() {
  FStopRequested = true;
  for (boost::asio::steady_timer* timer : FWaiting) timer->cancel();
}

TTask<> TFleetScheduler::StoppableWait(boost::asio::steady_timer& timer) {
  FWaiting.insert(&timer);
  boost::system::error_code ignored;  // cancelled by Stop, or expired
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  FWaiting.erase(&timer);
}

TTask<> TFleetScheduler::Worker() {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (!FStopRequested && !FDue.empty()) {
    const TDue due = FDue.top();
    FDue.pop();
    if (due.When > TSteadyClock::now()) {
      timer.expires_at(due.When);
      co_await StoppableWait(timer);
      if (FStopRequested) break;
    }
    const auto started = TSteadyClock::now();
    co_await FJob(due.Turn);
    if (FSchedule.StopFlag != nullptr && FSchedule.StopFlag->load()) Stop();
    if (FSchedule.Count == 0 || due.Turn.Number < FSchedule.Count) {
      FDue.push({started + FSchedule.Interval, {due.Turn.Target, due.Turn.Number + 1}});
    }
    // A job that never waited must not keep the loop from the others.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
}

TTask<> TFleetScheduler::PollStopFlag() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (FRunningWorkers > 0 && !FStopRequested) {
    timer.expires_after(StopPoll);
    co_await StoppableWait(timer);
    if (FSchedule.StopFlag->load()) Stop();
  }
}

TTask<> TFleetScheduler::AsyncRun() {
  const auto start = TSteadyClock::now();
  for (std::size_t target = 0; target < FTargets; ++target) FDue.push({start, {target, 1}});

  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer allEnded(executor, TSteadyClock::time_point::max());
  // Counts the workers and the stop poll, which ends with the last worker.
  std::size_t running = 0;
  const auto ended = [this, &allEnded, &running](const std::exception_ptr& error) {
    if (error) {
      if (!FError) FError = error;
      Stop();
    }
    if (--running == 0) allEnded.cancel();
  };
  const auto workerEnded = [this, ended](const std::exception_ptr& error) {
    if (--FRunningWorkers == 0) {
      for (boost::asio::steady_timer* timer : FWaiting) timer->cancel();
    }
    ended(error);
  };
  FRunningWorkers = Workers();
  running = FRunningWorkers;
  for (std::size_t i = 0; i < FRunningWorkers; ++i)
    boost::asio::co_spawn(executor, Worker(), workerEnded);
  if (FSchedule.StopFlag != nullptr && FRunningWorkers > 0) {
    ++running;
    boost::asio::co_spawn(executor, PollStopFlag(), ended);
  }
  if (running > 0) {
    boost::system::error_code ignored;  // the cancel of the last worker
    co_await allEnded.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  if (FError) std::rethrow_exception(FError);
}

void TFleetScheduler::Run() {
  std::exception_ptr error;
  boost::asio::co_spawn(FLoop.Context, AsyncRun(),
                        [&error](const std::exception_ptr& e) { error = e; });
  FLoop.Context.restart();
  FLoop.Context.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace tezora
