#include "uPollDaemon.h"

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "uHistory.h"
#include "uMqtt.h"
#include "uPacketText.h"
#include "uPollSchedule.h"
#include "uReadingCycle.h"
#include "uShard.h"

namespace tezora {

namespace {

using TSteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The cycle's holder: the values alone, with no one watching the progress.
class TPollHolder : public TReadingHolder {
 public:
  explicit TPollHolder(const TMeterTarget& target)
      : FAddress(target.Address),
        FPort(std::to_string(target.Port)),
        FNet(target.Net.value_or(BroadcastNetAddress)) {}

  [[nodiscard]] std::string AddressText() const override { return FAddress; }
  [[nodiscard]] std::string PortText() const override { return FPort; }
  [[nodiscard]] std::uint8_t NetAddress() const override { return FNet; }
  [[nodiscard]] std::string DecimalSeparator() const override { return "."; }
  void SetValue(TPanel panel, const std::string& /*caption*/,
                std::optional<TMeterValue> value) override {
    FValues[static_cast<std::size_t>(panel)] = value;
  }
  void ShowProgress(std::string_view /*message*/, int /*max*/) override {}
  void StepProgress(int /*position*/, std::string_view /*message*/) override {}
  void HideProgress() override {}

  [[nodiscard]] const std::array<std::optional<TMeterValue>, PanelCount>& Values() const noexcept {
    return FValues;
  }

 private:
  std::string FAddress;
  std::string FPort;
  std::uint8_t FNet;
  std::array<std::optional<TMeterValue>, PanelCount> FValues;
};

// One reading of one meter on the daemon's loop. Held by a shared pointer, so
// that a late Cancel finds it still there.
class TPollReading {
 public:
  TPollReading(const TMeterTarget& target, const TLinkTimeouts& timeouts,
               std::shared_ptr<TEventLoop> loop)
      : FHolder(target), FCycle(FHolder, timeouts, std::move(loop)) {
    FCycle.Link().SetObserver([this](const TLinkEvent& event) {
      FConnected = FConnected || event.Kind == TLinkEvent::TKind::Connected;
    });
  }
  TPollReading(const TPollReading&) = delete;
  TPollReading& operator=(const TPollReading&) = delete;

  // What the cycle read; a cancelled one holds what it had read by then.
  TTask<TPollResult> Run() {
    TPollResult poll;
    poll.Time = TWallClock::now();
    const auto start = TSteadyClock::now();
    try {
      co_await FCycle.AsyncReadAll();
    } catch (const ETzClient& e) {
      poll.ConnectError = e.Message();
    } catch (const ECancelled&) {
      FCancelled = true;
    }
    poll.Duration = TSteadyClock::now() - start;
    poll.Values = FHolder.Values();
    poll.Failures = FCycle.Failures();
    co_return poll;
  }

  void Cancel() noexcept { FCycle.Cancel(); }
  [[nodiscard]] bool Cancelled() const noexcept { return FCancelled; }
  [[nodiscard]] bool Connected() const noexcept { return FConnected; }

 private:
  TPollHolder FHolder;
  TReadingCycle FCycle;
  bool FConnected = false;
  bool FCancelled = false;
};

// A reading in a set of those in flight for as long as this lives, however
// the coroutine that holds it ends.
class TInFlight {
 public:
  TInFlight(std::set<TPollReading*>& readings, TPollReading* reading)
      : FReadings(readings), FReading(reading) {
    FReadings.insert(FReading);
  }
  ~TInFlight() { FReadings.erase(FReading); }
  TInFlight(const TInFlight&) = delete;
  TInFlight& operator=(const TInFlight&) = delete;

 private:
  std::set<TPollReading*>& FReadings;
  TPollReading* FReading;
};

TMeterLabels LabelsOf(const TPollMeter& meter) {
  return {meter.Labels.begin(), meter.Labels.end()};
}

// Why a poll was not up, for the log.
std::string DownReason(const TPollResult& poll) {
  if (poll.ConnectError) return *poll.ConnectError;
  if (!poll.Failures.empty()) return FailuresText(poll.Failures);
  return "no value read";
}

bool SameTls(const std::optional<TTlsFiles>& a, const std::optional<TTlsFiles>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->Cert == b->Cert && a->Key == b->Key;
}

struct TMeterRun;
// The readings to start, by when they are due.
using TQueue = std::multimap<TSteadyClock::time_point, std::shared_ptr<TMeterRun>>;

// A meter of the schedule, as the loop sees it.
struct TMeterRun {
  TPollMeter Meter;                       // as configured now; a reading takes it as it starts
  std::optional<TMeterLabels> NewLabels;  // for the registry after the next reading
  std::optional<TQueue::iterator> Queued;
  // When due, while a removed meter of the same name is still being read.
  std::optional<TSteadyClock::time_point> Held;
  bool Reading = false;
  bool Removed = false;
  bool Down = false;  // as last logged
};

}  // namespace

// The daemon's state. The coroutines on the loop hold it, so that a daemon
// destroyed with readings still suspended leaves them something to end on.
struct TPollCore : std::enable_shared_from_this<TPollCore> {
  TPollCore(TEventLoop& loop, TPollConfig config, TPollLog log)
      : Loop(loop),
        SharedLoop(std::shared_ptr<TEventLoop>(), &loop),
        Config(std::move(config)),
        Log(std::move(log)),
        Wake(loop.Context),
        AllEnded(loop.Context),
        Random(std::random_device{}()) {}

  void Open() {
    if (Config.History) {
      THistoryOptions options;
      options.OnError = [weak = weak_from_this(), &loop = Loop](const std::string& error) {
        boost::asio::post(loop.Context, [weak, error] {
          if (const auto core = weak.lock()) core->HistoryFailed(error);
        });
      };
      History = std::make_unique<THistory>(Config.History->string(), std::move(options));
      History->SetRetention(Config.Retention);
    }
    if (Config.Mqtt) {
      // The publisher logs from its own thread too: its lines go through the loop.
      Mqtt = std::make_unique<TMqttPublisher>(
          *Config.Mqtt, [weak = weak_from_this(), &loop = Loop](std::string_view line) {
            boost::asio::post(loop.Context, [weak, text = std::string(line)] {
              if (const auto core = weak.lock()) core->Line(text);
            });
          });
      Registry.Daemon().Mqtt = TMqttMetrics{};
    }
    for (const TPollMeter& meter : Config.Meters) AddMeter(meter);
  }

  void SetMqttMeters() {
    if (!Mqtt) return;
    std::vector<std::string> names;
    names.reserve(Runs.size());
    for (const auto& [name, run] : Runs) names.push_back(name);
    Mqtt->SetMeters(names);
  }

  void RefreshMqttStats() {
    if (!Mqtt) return;
    const TMqttStats stats = Mqtt->Stats();
    Registry.Daemon().Mqtt = TMqttMetrics{stats.Connected, stats.Published, stats.Dropped};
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

  void AddMeter(const TPollMeter& meter) {
    const std::size_t index = Registry.AddMeter(meter.Name, LabelsOf(meter));
    if (History) {
      std::array<std::optional<TMeterValue>, PanelCount> last;
      const TLastValues stored = History->LastValues(meter.Name);
      for (std::size_t i = 0; i < PanelCount; ++i)
        if (stored[i]) last[i] = stored[i]->Value;
      Registry.Meter(index).SetEnergyFloor(last);
    }
    const auto run = std::make_shared<TMeterRun>();
    run->Meter = meter;
    Runs.emplace(meter.Name, run);
    if (!Started) return;
    const auto due = TSteadyClock::now() + StartOffset(meter.Name, meter.Interval);
    if (Leaving.contains(meter.Name)) {
      run->Held = due;  // one connection a meter: it starts when the old reading ends
    } else {
      Enqueue(run, due);
    }
  }

  void Enqueue(const std::shared_ptr<TMeterRun>& run, TSteadyClock::time_point due) {
    run->Queued = Queue.emplace(due, run);
    Wake.cancel();
  }

  void Dequeue(TMeterRun& run) {
    if (run.Queued) Queue.erase(*std::exchange(run.Queued, std::nullopt));
  }

  void Start() {
    if (Started) return;
    Started = true;
    Registry.Daemon().StartTime = TWallClock::now();
    SetMqttMeters();
    const auto now = TSteadyClock::now();
    for (const auto& [name, run] : Runs) Enqueue(run, now + StartOffset(name, run->Meter.Interval));
    Dispatching = true;
    boost::asio::co_spawn(Loop.Context, Dispatch(shared_from_this()), Rethrow);
  }

  static void Rethrow(const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
  }

  // Starts each reading when it is due and a slot is free.
  TTask<> Dispatch(std::shared_ptr<TPollCore> /*keep*/) {
    while (!Stopping) {
      const bool slotFree = Active.size() < std::max<std::size_t>(Config.Concurrency, 1);
      if (slotFree && !Queue.empty() && Queue.begin()->first <= TSteadyClock::now()) {
        const auto [due, run] = *Queue.begin();
        Dequeue(*run);
        run->Reading = true;
        auto reading = std::make_shared<TPollReading>(run->Meter, Config.Timeouts, SharedLoop);
        Active.insert(reading.get());
        Registry.Daemon().ReadsInFlight = Active.size();
        boost::asio::co_spawn(Loop.Context,
                              Read(shared_from_this(), run, run->Meter, std::move(reading), due),
                              Rethrow);
        continue;
      }
      Wake.expires_at(slotFree && !Queue.empty() ? Queue.begin()->first
                                                 : TSteadyClock::time_point::max());
      boost::system::error_code ignored;  // cancelled when something changed
      co_await Wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    Dispatching = false;
    AllEnded.cancel();
  }

  // `meter` is the run's as the reading was made for it; a reload may change the run's.
  TTask<> Read(std::shared_ptr<TPollCore> /*keep*/, std::shared_ptr<TMeterRun> run,
               TPollMeter meter, std::shared_ptr<TPollReading> reading,
               TSteadyClock::time_point due) {
    const auto started = TSteadyClock::now();
    Registry.Daemon().Lag.Observe(started - due);
    const TPollResult poll = co_await reading->Run();
    Active.erase(reading.get());
    Registry.Daemon().ReadsInFlight = Active.size();
    run->Reading = false;
    if (run->Removed) {
      Leaving.erase(meter.Name);
      const auto back = Runs.find(meter.Name);
      if (!Stopping && back != Runs.end() && back->second->Held)
        Enqueue(back->second,
                std::max(TSteadyClock::now(), *std::exchange(back->second->Held, std::nullopt)));
    } else if (!Stopping && !reading->Cancelled()) {
      Finish(*run, meter, poll);
      Enqueue(run, started + PollWait(run->Meter.Interval,
                                      Registry.Meter(*Registry.Find(meter.Name)).MissedPolls(),
                                      Jitter(Random)));
    }
    Wake.cancel();
    if (Active.empty()) AllEnded.cancel();
  }

  void Finish(TMeterRun& run, const TPollMeter& meter, const TPollResult& poll) {
    TMeterState& state = Registry.Meter(*Registry.Find(meter.Name));
    if (run.NewLabels) state.SetLabels(*std::exchange(run.NewLabels, std::nullopt));
    state.Update(poll);
    if (Mqtt) Mqtt->Publish(state, poll);
    const bool down = !state.Up();
    if (down != run.Down) {
      run.Down = down;
      const std::string name = "meter " + EscapePacketText(meter.Name, true);
      Line(down ? name + " (" + TargetText(meter) +
                      ") is down: " + EscapePacketText(DownReason(poll), true)
                : name + " is up again");
    }

    if (!History) return;
    TReading reading{.Name = meter.Name,
                     .Address = meter.Address,
                     .Port = meter.Port,
                     .Net = meter.Net,
                     .Time = poll.Time,
                     .Captions = {},
                     .Values = {},
                     .Error = {}};
    if (poll.ConnectError) {
      reading.Error = poll.ConnectError;
    } else {
      reading.Values = poll.Values;
      if (!poll.Failures.empty()) reading.Error = FailuresText(poll.Failures);
    }
    History->Add(HistoryRecord(reading, std::chrono::duration_cast<milliseconds>(poll.Duration)));
    RefreshHistoryStats();
  }

  void RefreshHistoryStats() {
    const THistoryStats stats = History->Stats();
    Registry.Daemon().HistoryWriteErrors = stats.WriteErrors;
    Registry.Daemon().HistoryRowsDropped = stats.Dropped;
  }

  void Reload(TPollConfig config) {
    // Anything that can be refused is checked before the first change.
    for (const TPollMeter& meter : config.Meters) (void)TMeterState(meter.Name, LabelsOf(meter));

    if (config.ListenAddress != Config.ListenAddress || config.ListenPort != Config.ListenPort)
      Line("reload: the new listen address takes effect at restart");
    if (!SameTls(config.Tls, Config.Tls)) Line("reload: the new TLS files take effect at restart");
    if (config.History != Config.History) Line("reload: the new history takes effect at restart");
    if (config.Mqtt != Config.Mqtt) Line("reload: the new MQTT output takes effect at restart");
    config.ListenAddress = Config.ListenAddress;
    config.ListenPort = Config.ListenPort;
    config.Tls = Config.Tls;
    config.History = Config.History;
    config.Mqtt = Config.Mqtt;
    if (History && config.Retention != Config.Retention) History->SetRetention(config.Retention);

    std::set<std::string, std::less<>> names;
    for (const TPollMeter& meter : config.Meters) names.insert(meter.Name);
    std::vector<std::string> removed;
    for (auto it = Runs.begin(); it != Runs.end();) {
      if (names.contains(it->first)) {
        ++it;
        continue;
      }
      it->second->Removed = true;
      Dequeue(*it->second);
      if (it->second->Reading) Leaving.insert(it->first);
      removed.push_back(it->first);
      it = Runs.erase(it);
    }
    Registry.RemoveMeters(removed);

    for (const TPollMeter& meter : config.Meters) {
      const auto kept = Runs.find(meter.Name);
      if (kept == Runs.end()) {
        AddMeter(meter);
        continue;
      }
      TMeterRun& run = *kept->second;
      if (meter.Labels != run.Meter.Labels) run.NewLabels = LabelsOf(meter);
      run.Meter = meter;
    }
    Config = std::move(config);
    if (Started) SetMqttMeters();
    Wake.cancel();
  }

  // Nothing starts from now on, and the readings in flight end soon.
  void CancelAll() {
    Stopping = true;
    Wake.cancel();
    for (TPollReading* reading : Active) reading->Cancel();
    for (TPollReading* reading : Probes) reading->Cancel();
  }

  TTask<> Stop(std::shared_ptr<TPollCore> /*keep*/) {
    CancelAll();
    while (!Active.empty() || Dispatching) {
      AllEnded.expires_at(TSteadyClock::time_point::max());
      boost::system::error_code ignored;  // cancelled by the last to end
      co_await AllEnded.async_wait(
          boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    if (History) {
      if (!History->Flush()) Line("history: not everything could be written at the stop");
      RefreshHistoryStats();
      History.reset();
    }
    // Waits for "offline" to go out, at most the publisher's close time-out.
    RefreshMqttStats();
    Mqtt.reset();
    if (Registry.Daemon().Mqtt) Registry.Daemon().Mqtt->Connected = false;
  }

  TTask<TPollResult> Probe(std::shared_ptr<TPollCore> /*keep*/, TMeterTarget target,
                           milliseconds deadline) {
    TLinkTimeouts timeouts = Config.Timeouts;
    for (milliseconds* timeout :
         {&timeouts.Connect, &timeouts.Read, &timeouts.FirstLine, &timeouts.Drain})
      *timeout = std::min(*timeout, deadline);
    const auto reading = std::make_shared<TPollReading>(target, timeouts, SharedLoop);
    boost::asio::steady_timer timer(Loop.Context, deadline);
    timer.async_wait([reading](const boost::system::error_code& error) {
      if (!error) reading->Cancel();
    });
    // The stop cancels it too, so that the loop does not wait out the
    // deadline of an answer that the endpoint no longer gives (503).
    if (Stopping) reading->Cancel();
    const TInFlight inFlight(Probes, reading.get());
    TPollResult poll = co_await reading->Run();
    timer.cancel();
    if (reading->Cancelled()) {
      const std::string why = "the deadline of " + std::to_string(deadline.count()) + " ms passed";
      if (!reading->Connected()) {
        poll.ConnectError = "Cannot connect: " + why;
      } else {
        poll.Failures.push_back({"the rest", why, TFailureStage::Timeout});
      }
    }
    co_return poll;
  }

  TEventLoop& Loop;
  std::shared_ptr<TEventLoop> SharedLoop;  // not owning: for the cycles
  TPollConfig Config;
  TPollLog Log;
  TMetricsRegistry Registry;
  std::unique_ptr<THistory> History;
  std::string LastHistoryError;
  std::unique_ptr<TMqttPublisher> Mqtt;
  std::map<std::string, std::shared_ptr<TMeterRun>, std::less<>> Runs;
  std::set<std::string, std::less<>> Leaving;  // removed meters whose reading is in flight
  TQueue Queue;
  boost::asio::steady_timer Wake;      // the dispatcher's wait
  boost::asio::steady_timer AllEnded;  // the stop's wait
  std::mt19937_64 Random;
  std::uniform_real_distribution<double> Jitter{1.0, MaxRetryJitter};
  std::set<TPollReading*> Active;  // the scheduled readings in flight
  std::set<TPollReading*> Probes;  // the /probe readings in flight
  bool Started = false;
  bool Dispatching = false;
  bool Stopping = false;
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
  F->Core->History.reset();
  F->Core->Mqtt.reset();
}

void TPollDaemon::Start() {
  F->Core->Start();
}

void TPollDaemon::Reload(TPollConfig config) {
  F->Core->Reload(std::move(config));
}

TTask<> TPollDaemon::AsyncStop() {
  const auto core = F->Core;
  co_await core->Stop(core);
}

const TMetricsRegistry& TPollDaemon::Metrics() const noexcept {
  F->Core->RefreshMqttStats();
  return F->Core->Registry;
}

const TPollConfig& TPollDaemon::Config() const noexcept {
  return F->Core->Config;
}

TTask<TPollResult> TPollDaemon::AsyncProbe(TMeterTarget target,
                                           std::chrono::milliseconds deadline) {
  const auto core = F->Core;
  co_return co_await core->Probe(core, std::move(target), deadline);
}

}  // namespace tezora
