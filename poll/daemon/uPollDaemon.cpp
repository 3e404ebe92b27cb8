#include "poll/daemon/uPollDaemon.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "poll/outputs/history/uHistorySink.h"
#include "poll/outputs/mqtt/uMqttSink.h"
#include "poll/schedule/uPollSchedule.h"
#include "poll/schedule/uShard.h"
#include "reading/uLinePasses.h"
#include "reading/uPacketText.h"
#include "reading/uScheduler.h"

namespace tezora {

namespace {

using TSteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A meter of the schedule, as the loop sees it.
struct TMeterRun {
  TPollMeter Meter;  // as configured now; a reading takes it as it starts
  TEnergyGuard Guard;
  std::uint64_t MissedPolls = 0;  // readings in a row that were not up, for the back-off
  std::optional<TJobId> Job;      // once scheduled
  bool Removed = false;
  bool Down = false;  // as last logged
};

// The meters that share a line, and the shortest interval among them.
struct TBusShape {
  std::size_t Meters = 0;
  milliseconds Interval = milliseconds::max();
};

// The lines of several meters: the buses.
std::map<std::string, TBusShape, std::less<>> BusesOf(const std::vector<TPollMeter>& meters) {
  std::map<std::string, TBusShape, std::less<>> lines;
  for (const TPollMeter& meter : meters) {
    TBusShape& line = lines[LineOf(meter.Endpoint)];
    ++line.Meters;
    line.Interval = std::min(line.Interval, meter.Interval);
  }
  std::erase_if(lines, [](const auto& line) { return line.second.Meters < 2; });
  return lines;
}

// The fleet's view of a configuration's meters.
std::vector<TFleetMeter> FleetMeters(const TPollConfig& config) {
  std::vector<TFleetMeter> meters;
  meters.reserve(config.Meters.size());
  for (const TPollMeter& meter : config.Meters)
    meters.push_back({meter, {meter.Labels.begin(), meter.Labels.end()}});
  return meters;
}

// The acceptance of each meter a reload adds, by name, from its last energies.
using TGuards = std::map<std::string, TEnergyGuard, std::less<>>;

// Reads the history, away from the loop.
TTask<TGuards> AsyncRestore(THistoryStore* history, std::vector<std::string> names) {
  TGuards guards;
  for (std::string& name : names) {
    TEnergyGuard guard;
    if (history) guard.Restore(history->LastEnergies(name));
    guards.emplace(std::move(name), guard);
  }
  co_return guards;
}

}  // namespace

// The daemon's state. The coroutines on the loop hold it, so that a daemon
// destroyed with readings still suspended leaves them something to end on.
struct TPollCore : std::enable_shared_from_this<TPollCore> {
  TPollCore(TEventLoop& loop, TPollConfig config, TPollLog log)
      : Loop(loop),
        SharedLoop(std::shared_ptr<TEventLoop>(), &loop),
        Config(std::move(config)),
        Log(std::move(log)),
        Scheduler(
            loop,
            {.Concurrency = Config.Polling.Concurrency, .UntilStopped = true, .StopFlag = nullptr}),
        AllEnded(loop.Context),
        Random(std::random_device{}()) {}

  void Open() {
    if (Config.History.Path) {
      THistoryOptions options;
      options.OnError = [weak = weak_from_this(), &loop = Loop](const std::string& error) {
        boost::asio::post(loop.Context, [weak, error] {
          if (const auto core = weak.lock()) core->HistoryFailed(error);
        });
      };
      auto history = std::make_unique<THistorySink>(
          Config.History, std::move(options), [weak = weak_from_this()](std::string_view line) {
            if (const auto core = weak.lock()) core->Line(std::string(line));
          });
      HistorySink = history.get();
      History = &history->Store();
      Sinks.push_back(std::move(history));
    }
    if (Config.Mqtt) {
      // The publisher logs from its own thread too: its lines go through the loop.
      Sinks.push_back(std::make_unique<TMqttSink>(
          *Config.Mqtt, [weak = weak_from_this(), &loop = Loop](std::string_view line) {
            boost::asio::post(loop.Context, [weak, text = std::string(line)] {
              if (const auto core = weak.lock()) core->Line(text);
            });
          }));
    }
    if (!History) Outputs.push_back(&NoHistory);
    for (const auto& sink : Sinks) Outputs.push_back(sink.get());
    const std::vector<TFleetMeter> meters = FleetMeters(Config);
    TFleet::Check(meters);
    for (const auto& sink : Sinks) sink->PrepareMeters(Config.Meters);
    Passes.SetPassObserver([this](const TPassFigures& pass) { PassEnded(pass); });
    Buses = BusesOf(Config.Meters);
    // Before the loop runs: a lookup a meter.
    for (const TPollMeter& meter : Config.Meters) {
      TEnergyGuard guard;
      if (History) guard.Restore(History->LastEnergies(meter.Name));
      AddMeter(meter, guard);
    }
    Fleet.Take(meters);
    for (const auto& sink : Sinks) sink->CommitMeters(Config.Meters);
  }

  // With the readings in flight as of now.
  const TFleet& Figures() {
    Fleet.Daemon().ReadsInFlight = Scheduler.InFlight();
    return Fleet;
  }

  void Line(const std::string& line) const {
    if (Log) Log(line);
  }

  void HistoryFailed(const std::string& error) {
    // A failing disk fails every batch alike: one line until the reason changes.
    if (error == LastHistoryError) return;
    LastHistoryError = error;
    Line("history: " + error);
  }

  // A bus's pass time is published, and a bus whose pass takes longer than
  // its meters' shortest interval is logged as it falls behind and as it
  // catches up again.
  void PassEnded(const TPassFigures& pass) {
    const auto bus = Buses.find(pass.Line);
    if (bus == Buses.end()) return;
    Fleet.Daemon().BusPasses[std::string(pass.Line)] = pass.Duration;
    const bool behind = pass.Duration > bus->second.Interval;
    if (behind == BusesBehind.contains(pass.Line)) return;
    const std::string name = "bus " + EscapePacketText(pass.Line, true);
    if (behind) {
      BusesBehind.emplace(pass.Line);
      Line(name + " cannot keep up: a pass over " + std::to_string(pass.Readings) +
           " meters took " +
           std::to_string(std::chrono::duration_cast<milliseconds>(pass.Duration).count()) +
           " ms, more than their interval of " + std::to_string(bus->second.Interval.count()) +
           " ms");
    } else {
      BusesBehind.erase(BusesBehind.find(pass.Line));
      Line(name + " keeps up again");
    }
  }

  void AddMeter(const TPollMeter& meter, const TEnergyGuard& guard) {
    const auto run = std::make_shared<TMeterRun>();
    run->Meter = meter;
    run->Guard = guard;
    Runs.emplace(meter.Name, run);
    if (Started) Schedule(run, TSteadyClock::now());
  }

  // The meter's job, first due at its offset into its interval from `now`.
  // Its line is its endpoint: a meter added back while its old reading runs
  // waits for that reading.
  void Schedule(const std::shared_ptr<TMeterRun>& run, TSteadyClock::time_point now) {
    const TPollMeter& meter = run->Meter;
    run->Job = Scheduler.Add(
        LineOf(meter.Endpoint), now + StartOffset(meter.Name, meter.Interval),
        [this, run](TReadingStart start) { return ReadTurn(shared_from_this(), run, start); });
  }

  void Start() {
    if (Started) return;
    Started = true;
    Fleet.Daemon().StartTime = TWallClock::now();
    const auto now = TSteadyClock::now();
    for (const auto& [name, run] : Runs) Schedule(run, now);
    Scheduling = true;
    boost::asio::co_spawn(Loop.Context, RunSchedule(shared_from_this()), Rethrow);
  }

  static void Rethrow(const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
  }

  TTask<> RunSchedule(std::shared_ptr<TPollCore> /*keep*/) {
    try {
      co_await Scheduler.AsyncRun();
    } catch (...) {
      Scheduling = false;
      throw;
    }
    Scheduling = false;
    AllEnded.cancel();
  }

  // One reading of the meter, as configured when it starts; its next is due
  // after its interval, or later while it fails.
  TTask<TNextDue> ReadTurn(std::shared_ptr<TPollCore> /*keep*/, std::shared_ptr<TMeterRun> run,
                           TReadingStart start) {
    // As configured now: a reload may change the meter while it is read.
    const TMeterTarget target = run->Meter;
    const std::string line = LineOf(target.Endpoint);
    if (Stopping.Raised() || run->Removed) {
      Passes.Skip(line);
      co_return std::nullopt;
    }
    Fleet.Daemon().Lag.Observe(start.Started - start.Due);
    const TReadResult finished =
        co_await Passes.AsyncRead(line, start, target, Config.Polling.Timeouts, nullptr, nullptr);
    if (finished.Cancelled || Stopping.Raised() || run->Removed) co_return std::nullopt;
    Finish(*run, finished.Reading);
    co_return start.Started + PollWait(run->Meter.Interval, run->MissedPolls, Jitter(Random));
  }

  // Updates the fleet and hands the reading to every output, then notes
  // whether the meter is up.
  void Finish(TMeterRun& run, const TMeterReading& reading) {
    const TAcceptedReading accepted = run.Guard.Accept(reading);
    Fleet.Update(accepted);
    for (const auto& sink : Sinks) sink->Take(accepted);
    const bool down = !IsUp(reading);
    run.MissedPolls = down ? run.MissedPolls + 1 : 0;
    if (down == run.Down) return;
    run.Down = down;
    const TMeterTarget& meter = reading.Target;
    const std::string name = "meter " + EscapePacketText(meter.Name, true);
    Line(down ? name + " (" + TargetText(meter) + ") is down: " +
                    EscapePacketText(MissingReason(reading).value_or("no value read"), true)
              : name + " is up again");
  }

  TTask<bool> AsyncReload(std::shared_ptr<TPollCore> /*keep*/, TPollConfig config) {
    // Anything that can be refused is checked before the first change.
    TFleet::Check(FleetMeters(config));
    for (const auto& sink : Sinks) sink->PrepareMeters(config.Meters);
    std::vector<std::string> added;
    for (const TPollMeter& meter : config.Meters)
      if (!Runs.contains(meter.Name)) added.push_back(meter.Name);
    TGuards guards = co_await boost::asio::co_spawn(
        Restorer, AsyncRestore(History, std::move(added)), boost::asio::use_awaitable);
    if (Stopping.Raised()) co_return false;
    Commit(std::move(config), guards);
    co_return true;
  }

  // Cannot fail: what could is prepared.
  void Commit(TPollConfig config, const TGuards& guards) {
    for (const std::string& change : KeepRestartOnly(config, Config)) Line("reload: " + change);

    std::set<std::string, std::less<>> names;
    for (const TPollMeter& meter : config.Meters) names.insert(meter.Name);
    for (auto it = Runs.begin(); it != Runs.end();) {
      if (names.contains(it->first)) {
        ++it;
        continue;
      }
      it->second->Removed = true;
      Unschedule(*it->second);
      it = Runs.erase(it);
    }

    const auto now = TSteadyClock::now();
    for (const TPollMeter& meter : config.Meters) {
      const auto kept = Runs.find(meter.Name);
      if (kept == Runs.end()) {
        AddMeter(meter, guards.at(meter.Name));
        continue;
      }
      const bool moved = meter.Endpoint != kept->second->Meter.Endpoint;
      kept->second->Meter = meter;
      // A meter at another endpoint reads on that endpoint's line.
      if (moved && kept->second->Job) {
        Unschedule(*kept->second);
        Schedule(kept->second, now);
      }
    }
    Scheduler.SetConcurrency(config.Polling.Concurrency);
    Buses = BusesOf(config.Meters);
    std::erase_if(Fleet.Daemon().BusPasses,
                  [this](const auto& pass) { return !Buses.contains(pass.first); });
    std::erase_if(BusesBehind, [this](const auto& bus) { return !Buses.contains(bus); });
    Config = std::move(config);
    Fleet.Take(FleetMeters(Config));
    if (HistorySink) HistorySink->Reload(Config.History);
    for (const auto& sink : Sinks) sink->CommitMeters(Config.Meters);
  }

  void Unschedule(TMeterRun& run) {
    if (run.Job) Scheduler.Remove(*std::exchange(run.Job, std::nullopt));
  }

  // Nothing starts from now on, and the readings in flight end soon.
  void CancelAll() {
    Stopping.Raise();
    Scheduler.Stop();
    Passes.CancelAll();
  }

  TTask<> Stop(std::shared_ptr<TPollCore> /*keep*/) {
    CancelAll();
    while (Scheduling) {
      AllEnded.expires_at(TSteadyClock::time_point::max());
      boost::system::error_code ignored;  // cancelled by the last to end
      co_await AllEnded.async_wait(
          boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    for (const auto& sink : Sinks) sink->Stop();
  }

  TEventLoop& Loop;
  std::shared_ptr<TEventLoop> SharedLoop;  // not owning: for the cycles
  TPollConfig Config;
  TPollLog Log;
  TFleet Fleet;
  std::vector<std::unique_ptr<TReadingSink>> Sinks;
  TNoHistoryFigures NoHistory;
  std::vector<const TFiguresSource*> Outputs;  // the sinks, for /metrics
  THistorySink* HistorySink = nullptr;         // of Sinks, when configured
  THistoryStore* History = nullptr;            // of the history's sink
  std::string LastHistoryError;
  std::map<std::string, std::shared_ptr<TMeterRun>, std::less<>> Runs;
  TReadingScheduler Scheduler;
  boost::asio::steady_timer AllEnded;  // the stop's wait
  std::mt19937_64 Random;
  std::uniform_real_distribution<double> Jitter{1.0, MaxRetryJitter};
  TLinePasses Passes{Scheduler, SharedLoop};  // the scheduled readings' links, by line
  std::map<std::string, TBusShape, std::less<>> Buses;
  std::set<std::string, std::less<>> BusesBehind;  // as last logged
  boost::asio::thread_pool Restorer{1};            // a reload's reads of the history
  bool Started = false;
  bool Scheduling = false;  // while the schedule runs
  TStopSignal Stopping;
};

struct TPollDaemon::TImpl {
  std::shared_ptr<TPollCore> Core;
};

TPollDaemon::TPollDaemon(TEventLoop& loop, TPollConfig config, TPollLog log)
    : F(std::make_unique<TImpl>()) {
  F->Core = std::make_shared<TPollCore>(loop, std::move(config), std::move(log));
  F->Core->Open();
}

TPollDaemon::~TPollDaemon() {
  // Whatever still runs on the loop ends without touching the history or the log.
  F->Core->CancelAll();
  F->Core->Log = nullptr;
  // A restore under way ends before the history goes.
  F->Core->Restorer.join();
  // The fleet stays: what runs on may still read it.
  F->Core->History = nullptr;
  F->Core->HistorySink = nullptr;
  F->Core->Outputs.clear();
  F->Core->Sinks.clear();
}

void TPollDaemon::Start() {
  F->Core->Start();
}

TTask<bool> TPollDaemon::AsyncReload(TPollConfig config) {
  const auto core = F->Core;
  co_return co_await core->AsyncReload(core, std::move(config));
}

TTask<> TPollDaemon::AsyncStop() {
  const auto core = F->Core;
  co_await core->Stop(core);
}

const TFleet& TPollDaemon::Fleet() const noexcept {
  return F->Core->Figures();
}

std::span<const TFiguresSource* const> TPollDaemon::Outputs() const noexcept {
  return F->Core->Outputs;
}

TStopSignal& TPollDaemon::StopSignal() noexcept {
  return F->Core->Stopping;
}

bool TPollDaemon::Stopping() const noexcept {
  return F->Core->Stopping.Raised();
}

TReadingScheduler& TPollDaemon::Scheduler() noexcept {
  return F->Core->Scheduler;
}

std::shared_ptr<TEventLoop> TPollDaemon::Loop() const noexcept {
  return F->Core->SharedLoop;
}

}  // namespace tezora
