// The fleet scheduler with jobs that only wait on the loop: its bound, its
// schedules and its stop, without meters.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <stdexcept>
#include <vector>

#include "uFleet.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Waits on the loop until `until`, or until the timer is cancelled.
TTask<> WaitOn(boost::asio::steady_timer& timer, TClock::duration wait) {
  timer.expires_after(wait);
  boost::system::error_code cancelled;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, cancelled));
}

TTask<> Sleep(TClock::duration wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  co_await WaitOn(timer, wait);
}

// What the jobs saw: the turns as they started and ended, and how many ran at once.
struct TJobLog {
  std::vector<TFleetTurn> Started;
  std::vector<TFleetTurn> Ended;
  std::map<std::size_t, std::vector<TClock::time_point>> StartTimes;
  std::size_t InFlight = 0;
  std::size_t MostInFlight = 0;
  std::map<std::size_t, int> InFlightOf;
  bool TargetReadTwiceAtOnce = false;

  void Start(TFleetTurn turn) {
    Started.push_back(turn);
    StartTimes[turn.Target].push_back(TClock::now());
    MostInFlight = std::max(MostInFlight, ++InFlight);
    TargetReadTwiceAtOnce = TargetReadTwiceAtOnce || ++InFlightOf[turn.Target] > 1;
  }
  void End(TFleetTurn turn) {
    Ended.push_back(turn);
    --InFlight;
    --InFlightOf[turn.Target];
  }
};

// Runs the scheduler on its loop, for at most `limit`; false when it had not
// ended by then.
bool RunFor(TEventLoop& loop, TFleetScheduler& scheduler, std::exception_ptr& error,
            std::chrono::seconds limit = 30s) {
  bool ended = false;
  boost::asio::co_spawn(loop.Context, scheduler.AsyncRun(), [&](const std::exception_ptr& e) {
    error = e;
    ended = true;
  });
  loop.Context.run_for(limit);
  return ended;
}

TEST(TFleetScheduler, BoundsTheReadingsAtOnceAndReadsEachTargetItsCount) {
  const auto loop = MakeEventLoop();
  TJobLog log;
  TFleetSchedule schedule;
  schedule.Concurrency = 3;
  schedule.Count = 2;
  schedule.Interval = 20ms;
  TFleetScheduler scheduler(*loop, 10, schedule, [&](TFleetTurn turn) -> TTask<> {
    log.Start(turn);
    co_await Sleep(turn.Target % 2 == 0 ? 5ms : 1ms);
    log.End(turn);
  });
  EXPECT_EQ(scheduler.Workers(), 3u);
  std::exception_ptr error;
  ASSERT_TRUE(RunFor(*loop, scheduler, error));
  EXPECT_FALSE(error);

  EXPECT_EQ(log.MostInFlight, 3u);
  EXPECT_FALSE(log.TargetReadTwiceAtOnce);
  ASSERT_EQ(log.Ended.size(), 20u);
  // The first readings start in the order of the targets.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(log.Started[i].Target, i);
    EXPECT_EQ(log.Started[i].Number, 1u);
  }
  for (const auto& [target, starts] : log.StartTimes) {
    ASSERT_EQ(starts.size(), 2u) << target;
    // The job notes its start a little after the scheduler took its time.
    EXPECT_GE(starts[1] - starts[0], schedule.Interval - 1ms)
        << "from start to start, target " << target;
  }
}

TEST(TFleetScheduler, ASlowTargetHoldsUpNoOther) {
  const auto loop = MakeEventLoop();
  TJobLog log;
  boost::asio::steady_timer slowGate(loop->Context);
  bool slowReleased = false;
  TFleetSchedule schedule;
  schedule.Concurrency = 2;
  schedule.Count = 5;
  TFleetScheduler scheduler(*loop, 2, schedule, [&](TFleetTurn turn) -> TTask<> {
    log.Start(turn);
    if (turn.Target == 0) {
      // Held until the fast target has made all its readings.
      if (!slowReleased) co_await WaitOn(slowGate, 20s);
    } else {
      co_await Sleep(1ms);
      if (turn.Number == schedule.Count) {
        slowReleased = true;
        slowGate.cancel();
      }
    }
    log.End(turn);
  });
  std::exception_ptr error;
  ASSERT_TRUE(RunFor(*loop, scheduler, error, 15s)) << "the slow reading was never released";
  ASSERT_EQ(log.Ended.size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(log.Ended[i].Target, 1u) << i;
  EXPECT_FALSE(log.TargetReadTwiceAtOnce);
}

// Stop and the stop flag end waits for the next reading at once; readings in
// flight end as they would, and no reading starts after.
TEST(TFleetScheduler, StopLetsReadingsInFlightEndAndStartsNoOther) {
  for (const bool byFlag : {false, true}) {
    SCOPED_TRACE(byFlag ? "stop flag" : "Stop()");
    const auto loop = MakeEventLoop();
    TJobLog log;
    std::atomic<bool> flag{false};
    TFleetSchedule schedule;
    schedule.Concurrency = 2;
    schedule.Count = 0;
    schedule.Interval = 1h;
    if (byFlag) schedule.StopFlag = &flag;
    TFleetScheduler* self = nullptr;
    TFleetScheduler scheduler(*loop, 3, schedule, [&](TFleetTurn turn) -> TTask<> {
      log.Start(turn);
      // Targets 0 and 2 end at once and wait an hour for their next reading.
      if (turn.Target == 1) {
        co_await Sleep(30ms);
        if (byFlag) {
          flag = true;
        } else {
          self->Stop();
        }
        co_await Sleep(20ms);  // still in flight after the stop
      }
      log.End(turn);
    });
    self = &scheduler;
    std::exception_ptr error;
    ASSERT_TRUE(RunFor(*loop, scheduler, error, 5s)) << "a wait outlived the stop";
    EXPECT_FALSE(error);
    EXPECT_TRUE(scheduler.StopRequested());
    EXPECT_EQ(log.Started.size(), 3u);
    ASSERT_EQ(log.Ended.size(), 3u);
    EXPECT_EQ(log.Ended[2].Target, 1u) << "the reading in flight ended";
  }
}

TEST(TFleetScheduler, AJobsErrorEndsTheRunAfterTheReadingsInFlight) {
  const auto loop = MakeEventLoop();
  TJobLog log;
  TFleetSchedule schedule;
  schedule.Concurrency = 2;
  schedule.Count = 0;
  TFleetScheduler scheduler(*loop, 4, schedule, [&](TFleetTurn turn) -> TTask<> {
    log.Start(turn);
    co_await Sleep(turn.Target == 0 ? 1ms : 20ms);
    if (turn.Target == 0) throw std::runtime_error("job failed");
    log.End(turn);
  });
  std::exception_ptr error;
  ASSERT_TRUE(RunFor(*loop, scheduler, error));
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  EXPECT_EQ(log.Started.size(), 2u) << "nothing starts after the error";
  ASSERT_EQ(log.Ended.size(), 1u);
  EXPECT_EQ(log.Ended[0].Target, 1u);
}

TEST(TFleetScheduler, NoTargetsEndAtOnce) {
  const auto loop = MakeEventLoop();
  std::atomic<bool> flag{false};
  TFleetSchedule schedule;
  schedule.StopFlag = &flag;
  int jobs = 0;
  TFleetScheduler scheduler(*loop, 0, schedule, [&](TFleetTurn) -> TTask<> {
    ++jobs;
    co_return;
  });
  EXPECT_EQ(scheduler.Workers(), 0u);
  scheduler.Run();
  EXPECT_EQ(jobs, 0);
}

}  // namespace
}  // namespace tezora
