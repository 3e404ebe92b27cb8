// The reading scheduler with jobs that only wait on the loop: its bound, its
// schedules, its lines and its stop, without meters.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "reading/uScheduler.h"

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

// One reading of a target: which one, and which of its readings (from 1).
struct TTurn {
  std::size_t Target = 0;
  std::uint64_t Number = 1;
};
using TTurnJob = std::function<TTask<>(TTurn turn)>;

// Targets 0 to targets - 1 as jobs, each on a line of its own, all due now:
// each read `count` times (0: until stopped), `interval` apart from start to
// start.
void AddTargets(TReadingScheduler& scheduler, std::size_t targets, std::uint64_t count,
                TClock::duration interval, const TTurnJob& job) {
  const auto now = TClock::now();
  for (std::size_t target = 0; target < targets; ++target) {
    scheduler.Add("line " + std::to_string(target), now,
                  [=](TReadingStart start) -> TTask<TNextDue> {
                    co_await job({target, start.Number});
                    if (count != 0 && start.Number >= count) co_return std::nullopt;
                    co_return start.Started + interval;
                  });
  }
}

// What the jobs saw: the turns as they started and ended, and how many ran at once.
struct TJobLog {
  std::vector<TTurn> Started;
  std::vector<TTurn> Ended;
  std::map<std::size_t, std::vector<TClock::time_point>> StartTimes;
  std::size_t InFlight = 0;
  std::size_t MostInFlight = 0;
  std::map<std::size_t, int> InFlightOf;
  bool TargetReadTwiceAtOnce = false;

  void Start(TTurn turn) {
    Started.push_back(turn);
    StartTimes[turn.Target].push_back(TClock::now());
    MostInFlight = std::max(MostInFlight, ++InFlight);
    TargetReadTwiceAtOnce = TargetReadTwiceAtOnce || ++InFlightOf[turn.Target] > 1;
  }
  void End(TTurn turn) {
    Ended.push_back(turn);
    --InFlight;
    --InFlightOf[turn.Target];
  }
};

// Runs the scheduler on its loop, for at most `limit`; false when it had not
// ended by then.
bool RunFor(TEventLoop& loop, TReadingScheduler& scheduler, std::exception_ptr& error,
            std::chrono::seconds limit = 30s) {
  bool ended = false;
  boost::asio::co_spawn(loop.Context, scheduler.AsyncRun(), [&](const std::exception_ptr& e) {
    error = e;
    ended = true;
  });
  loop.Context.run_for(limit);
  return ended;
}

TEST(TReadingScheduler, BoundsTheReadingsAtOnceAndReadsEachTargetItsCount) {
  const auto loop = MakeEventLoop();
  TJobLog log;
  const auto interval = 20ms;
  TReadingScheduler scheduler(*loop, {.Concurrency = 3});
  AddTargets(scheduler, 10, 2, interval, [&](TTurn turn) -> TTask<> {
    log.Start(turn);
    EXPECT_EQ(scheduler.InFlight(), log.InFlight);
    co_await Sleep(turn.Target % 2 == 0 ? 5ms : 1ms);
    log.End(turn);
  });
  EXPECT_EQ(scheduler.Slots(), 3u);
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
    EXPECT_GE(starts[1] - starts[0], interval - 1ms) << "from start to start, target " << target;
  }
}

TEST(TReadingScheduler, ASlowTargetHoldsUpNoOther) {
  const auto loop = MakeEventLoop();
  TJobLog log;
  boost::asio::steady_timer slowGate(loop->Context);
  bool slowReleased = false;
  const std::uint64_t count = 5;
  TReadingScheduler scheduler(*loop, {.Concurrency = 2});
  AddTargets(scheduler, 2, count, {}, [&](TTurn turn) -> TTask<> {
    log.Start(turn);
    if (turn.Target == 0) {
      // Held until the fast target has made all its readings.
      if (!slowReleased) co_await WaitOn(slowGate, 20s);
    } else {
      co_await Sleep(1ms);
      if (turn.Number == count) {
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
TEST(TReadingScheduler, StopLetsReadingsInFlightEndAndStartsNoOther) {
  for (const bool byFlag : {false, true}) {
    SCOPED_TRACE(byFlag ? "stop flag" : "Stop()");
    const auto loop = MakeEventLoop();
    TJobLog log;
    std::atomic<bool> flag{false};
    TReadingScheduler scheduler(*loop, {.Concurrency = 2, .StopFlag = byFlag ? &flag : nullptr});
    AddTargets(scheduler, 3, 0, 1h, [&](TTurn turn) -> TTask<> {
      log.Start(turn);
      // Targets 0 and 2 end at once and wait an hour for their next reading.
      if (turn.Target == 1) {
        co_await Sleep(30ms);
        if (byFlag) {
          flag = true;
        } else {
          scheduler.Stop();
        }
        co_await Sleep(20ms);  // still in flight after the stop
      }
      log.End(turn);
    });
    std::exception_ptr error;
    ASSERT_TRUE(RunFor(*loop, scheduler, error, 5s)) << "a wait outlived the stop";
    EXPECT_FALSE(error);
    EXPECT_TRUE(scheduler.StopRequested());
    EXPECT_EQ(log.Started.size(), 3u);
    ASSERT_EQ(log.Ended.size(), 3u);
    EXPECT_EQ(log.Ended[2].Target, 1u) << "the reading in flight ended";
  }
}

TEST(TReadingScheduler, AJobsErrorEndsTheRunAfterTheReadingsInFlight) {
  const auto loop = MakeEventLoop();
  TJobLog log;
  TReadingScheduler scheduler(*loop, {.Concurrency = 2});
  AddTargets(scheduler, 4, 0, {}, [&](TTurn turn) -> TTask<> {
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

TEST(TReadingScheduler, NoTargetsEndAtOnce) {
  const auto loop = MakeEventLoop();
  std::atomic<bool> flag{false};
  TReadingScheduler scheduler(*loop, {.StopFlag = &flag});
  int jobs = 0;
  AddTargets(scheduler, 0, 1, {}, [&](TTurn) -> TTask<> {
    ++jobs;
    co_return;
  });
  EXPECT_EQ(scheduler.Slots(), 0u);
  scheduler.Run();
  EXPECT_EQ(jobs, 0);
}

// Jobs that share a line take turns on it, in the order they were added, and
// never two at once; the bound then counts lines, not jobs.
TEST(TReadingScheduler, JobsOfOneLineTakeTurns) {
  struct TCase {
    const char* Name;
    std::vector<int> LineOfJob;
    std::size_t Concurrency;
    std::size_t MostAtOnce;
  };
  const TCase cases[] = {
      {"two jobs on one line, slots to spare", {0, 0}, 4, 1},
      {"three lines of two", {0, 1, 2, 0, 1, 2}, 2, 2},
      {"a bus of three beside a meter of its own", {0, 0, 0, 1}, 4, 2},
  };
  constexpr std::uint64_t Rounds = 3;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto loop = MakeEventLoop();
    TReadingScheduler scheduler(*loop, {.Concurrency = c.Concurrency});
    std::map<int, int> onLine;                      // readings in flight on each line
    std::map<int, std::vector<std::size_t>> turns;  // the jobs of each line as they started
    bool overlap = false;
    std::size_t inFlight = 0;
    std::size_t most = 0;
    const auto now = TClock::now();
    for (std::size_t job = 0; job < c.LineOfJob.size(); ++job) {
      const int line = c.LineOfJob[job];
      scheduler.Add("10.0.0." + std::to_string(line) + ":4001", now,
                    [&, job, line](TReadingStart start) -> TTask<TNextDue> {
                      overlap = overlap || ++onLine[line] > 1;
                      most = std::max(most, ++inFlight);
                      turns[line].push_back(job);
                      co_await Sleep(2ms);
                      --onLine[line];
                      --inFlight;
                      if (start.Number == Rounds) co_return std::nullopt;
                      co_return start.Started;  // due again at once
                    });
    }
    std::exception_ptr error;
    ASSERT_TRUE(RunFor(*loop, scheduler, error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(overlap);
    EXPECT_EQ(most, c.MostAtOnce);
    for (const auto& [line, jobs] : turns) {
      std::vector<std::size_t> round;
      for (std::size_t job = 0; job < c.LineOfJob.size(); ++job)
        if (c.LineOfJob[job] == line) round.push_back(job);
      std::vector<std::size_t> expected;
      for (std::uint64_t i = 0; i < Rounds; ++i)
        expected.insert(expected.end(), round.begin(), round.end());
      EXPECT_EQ(jobs, expected) << "line " << line;
    }
  }
}

// The events of jobs that come and go, in the order they happened.
struct TEventLog {
  std::vector<std::string> Events;

  // A job that notes its reading and ends after it.
  TReadingScheduler::TReading Once(std::string name) {
    return [this, name](TReadingStart) -> TTask<TNextDue> {
      Events.push_back(name + " read");
      co_return std::nullopt;
    };
  }
};

// A job removed while its reading runs lets that reading end and has no
// other; a job added on its line waits for that reading, one on another line
// does not; a job removed before its turn never reads. A run until stopped
// outlives its last job and takes new ones.
TEST(TReadingScheduler, JobsComeAndGoWhileItRuns) {
  const auto loop = MakeEventLoop();
  TReadingScheduler scheduler(*loop, {.Concurrency = 4, .UntilStopped = true});
  TEventLog log;
  boost::asio::steady_timer gate(loop->Context);
  const TJobId old =
      scheduler.Add("line", TClock::now(), [&](TReadingStart start) -> TTask<TNextDue> {
        log.Events.push_back("old starts");
        co_await WaitOn(gate, 20s);
        log.Events.push_back("old ends");
        co_return start.Started;  // due again at once, were it not removed
      });
  const auto driver = [&]() -> TTask<> {
    co_await Sleep(20ms);
    EXPECT_TRUE(scheduler.Remove(old));
    EXPECT_FALSE(scheduler.Remove(old)) << "removed already";
    scheduler.Add("line", TClock::now(), log.Once("new"));
    scheduler.Add("other line", TClock::now(), log.Once("other"));
    const TJobId queued = scheduler.Add("third line", TClock::now() + 1h, log.Once("queued"));
    EXPECT_TRUE(scheduler.Remove(queued));
    co_await Sleep(20ms);
    log.Events.push_back("gate opens");
    gate.cancel();
    co_await Sleep(20ms);
    EXPECT_EQ(scheduler.Jobs(), 0u);
    scheduler.Add("line", TClock::now(), log.Once("late"));
    co_await Sleep(20ms);
    scheduler.Stop();
  };
  boost::asio::co_spawn(loop->Context, driver(), boost::asio::detached);
  std::exception_ptr error;
  ASSERT_TRUE(RunFor(*loop, scheduler, error, 5s));
  EXPECT_FALSE(error);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"old starts", "other read", "gate opens",
                                                  "old ends", "new read", "late read"}));
  EXPECT_EQ(scheduler.Jobs(), 0u);
}

// A hold of a line from outside the schedule waits for the reading on it, and
// the line's next reading waits for the hold, which takes no slot; a hold
// that gives up waiting leaves nothing behind.
TEST(TReadingScheduler, AHeldLineTakesItsTurnWithTheReadings) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto loop = MakeEventLoop();
  TReadingScheduler scheduler(*loop, {.Concurrency = 1, .UntilStopped = true});
  TEventLog log;
  boost::asio::steady_timer gate(loop->Context);
  const auto now = TClock::now();
  scheduler.Add("line", now, [&](TReadingStart start) -> TTask<TNextDue> {
    log.Events.push_back("reading " + std::to_string(start.Number) + " starts");
    if (start.Number == 1) co_await WaitOn(gate, 20s);
    log.Events.push_back("reading " + std::to_string(start.Number) + " ends");
    if (start.Number == 2) co_return std::nullopt;
    co_return start.Started;  // due again at once
  });
  scheduler.Add("other line", now + 10ms, log.Once("other line"));
  const auto probe = [&]() -> TTask<> {
    const TLineHold hold = co_await scheduler.AsyncHoldLine("line");
    log.Events.push_back("probe holds");
    co_await Sleep(30ms);
    log.Events.push_back("probe lets go");
  };
  const auto driver = [&]() -> TTask<> {
    co_await Sleep(10ms);
    const auto gaveUp = co_await (scheduler.AsyncHoldLine("line") || Sleep(10ms));
    EXPECT_EQ(gaveUp.index(), 1u) << "the line was busy";
    boost::asio::co_spawn(loop->Context, probe(), boost::asio::detached);
    co_await Sleep(10ms);
    log.Events.push_back("gate opens");
    gate.cancel();
    co_await Sleep(100ms);
    {
      const TLineHold free = co_await scheduler.AsyncHoldLine("line");
      log.Events.push_back("free line held");
    }
    scheduler.Stop();
  };
  boost::asio::co_spawn(loop->Context, driver(), boost::asio::detached);
  std::exception_ptr error;
  ASSERT_TRUE(RunFor(*loop, scheduler, error, 5s));
  EXPECT_FALSE(error);
  EXPECT_EQ(log.Events,
            (std::vector<std::string>{"reading 1 starts", "gate opens", "reading 1 ends",
                                      "probe holds", "other line read", "probe lets go",
                                      "reading 2 starts", "reading 2 ends", "free line held"}));
}

// Holds the line "bus" for a moment, noted in the log.
TTask<> HoldAndNote(TReadingScheduler& scheduler, TEventLog& log) {
  const TLineHold hold = co_await scheduler.AsyncHoldLine("bus");
  log.Events.push_back("hold");
}

// The readings of a line due when its pass begins run one after another in
// one slot, each told that it continues the pass; one due later, or one
// after a hold came to wait for the line, begins a pass of its own. The
// other line's reading, due with them and added before the second, waits for
// the slot until the pass ends.
TEST(TReadingScheduler, ALinesDueReadingsMakeOnePass) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto loop = MakeEventLoop();
  TReadingScheduler scheduler(*loop, {.Concurrency = 1, .UntilStopped = true});
  TEventLog log;
  const auto now = TClock::now();
  const auto job = [&](std::string name, bool holdAfter = false) {
    return [&, name, holdAfter](TReadingStart start) -> TTask<TNextDue> {
      log.Events.push_back(name + (start.ContinuesPass ? " continues" : " begins") +
                           (scheduler.PassGoesOn("bus") ? ", more follow" : ", last"));
      if (holdAfter) {
        boost::asio::co_spawn(loop->Context, HoldAndNote(scheduler, log), boost::asio::detached);
        co_await Sleep(1ms);
      }
      co_await Sleep(5ms);
      co_return std::nullopt;
    };
  };
  scheduler.Add("bus", now, job("a"));
  scheduler.Add("other", now, log.Once("other"));
  scheduler.Add("bus", now, job("b", true));
  scheduler.Add("bus", now, job("c"));
  scheduler.Add("bus", now + 100ms, job("d"));
  const auto stopper = [&]() -> TTask<> {
    co_await Sleep(300ms);
    scheduler.Stop();
  };
  boost::asio::co_spawn(loop->Context, stopper(), boost::asio::detached);
  std::exception_ptr error;
  ASSERT_TRUE(RunFor(*loop, scheduler, error, 5s));
  EXPECT_FALSE(error);
  EXPECT_EQ(log.Events,
            (std::vector<std::string>{"a begins, more follow", "b continues, more follow", "hold",
                                      "other read", "c begins, last", "d begins, last"}));
}

// Each reading says when its job's next one is due, and the job is told that
// due time as the reading starts. Due readings start by due time, then in
// the order the jobs were added.
TEST(TReadingScheduler, EachReadingSaysWhenItsJobsNextIsDue) {
  struct TPlan {
    std::string Name;
    TClock::duration First;  // from now; before it: late already
    // After each reading, the next one's due time from its start; the job
    // ends after the last.
    std::vector<TClock::duration> Then;
  };
  const std::vector<TPlan> plans = {
      {"a", 30ms, {0ms}},
      {"b", 10ms, {}},
      {"c", 10ms, {}},
      {"d", -5ms, {60ms}},
  };
  const auto loop = MakeEventLoop();
  TReadingScheduler scheduler(*loop, {.Concurrency = 1});
  std::vector<std::string> started;
  std::vector<std::pair<TClock::time_point, std::size_t>> dueAndJob;  // of each start
  const auto now = TClock::now();
  for (std::size_t job = 0; job < plans.size(); ++job) {
    const TPlan& plan = plans[job];
    auto asked = std::make_shared<TClock::time_point>(now + plan.First);
    scheduler.Add("line " + plan.Name, *asked,
                  [&, plan, job, asked](TReadingStart start) -> TTask<TNextDue> {
                    started.push_back(plan.Name);
                    dueAndJob.emplace_back(start.Due, job);
                    EXPECT_EQ(start.Due, *asked) << plan.Name << " " << start.Number;
                    EXPECT_GE(start.Started, start.Due);
                    co_await Sleep(1ms);
                    if (start.Number > plan.Then.size()) co_return std::nullopt;
                    *asked = start.Started + plan.Then[start.Number - 1];
                    co_return *asked;
                  });
  }
  std::exception_ptr error;
  ASSERT_TRUE(RunFor(*loop, scheduler, error, 5s));
  EXPECT_FALSE(error);
  // On a quiet machine: d, b, c, a, a, d. On a busy one a may start so late
  // that d's second is due before a's second: either way by due time.
  EXPECT_TRUE(std::ranges::is_sorted(dueAndJob)) << testing::PrintToString(started);
  std::ranges::sort(started);
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b", "c", "d", "d"}));
}

}  // namespace
}  // namespace tezora
