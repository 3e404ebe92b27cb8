// The polling daemon against simulated meters on loopback: schedules, a dead
// or silent meter among healthy ones, reload, the history and its restore,
// probes, the stop, and the MQTT output to a real broker. Every wait runs the
// loop until a condition, with a cap.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "common/uEndpointText.h"
#include "poll/daemon/uPollDaemon.h"
#include "poll/outputs/metrics/uMetrics.h"
#include "poll/outputs/mqtt/uMqtt.h"
#include "poll/web/uProbe.h"
#include "sim/uListener.h"
#include "sim/uSimBus.h"
#include "sim/uSimMeter.h"
#include "tests/poll/uHistoryFixture.h"

#ifndef _WIN32
#include "tests/poll/uMqttBroker.h"
#endif

namespace tezora {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Loopback replies are immediate; a silent meter costs two read time-outs a group.
constexpr TLinkTimeouts TestTimeouts{1000ms, 150ms, 50ms, 50ms};

sim::TSimConfig SimConfig(sim::TSimFault fault = sim::TSimFault::None) {
  sim::TSimConfig config;
  config.Drift = false;
  config.Greeting = "TEZORA K2";
  config.Fault = fault;
  return config;
}

TPollMeter Meter(std::string name, std::uint16_t port, std::chrono::milliseconds interval = 100ms) {
  TPollMeter meter;
  meter.Name = std::move(name);
  meter.Endpoint.Host = "127.0.0.1";
  meter.Endpoint.Port = port;
  meter.Interval = interval;
  return meter;
}

TPollConfig Config(std::vector<TPollMeter> meters, std::size_t concurrency = 8) {
  TPollConfig config;
  config.Polling.Timeouts = TestTimeouts;
  config.Polling.Concurrency = concurrency;
  config.Meters = std::move(meters);
  return config;
}

struct TLog {
  std::vector<std::string> Lines;

  [[nodiscard]] TPollLog Sink() {
    return [this](std::string_view line) { Lines.emplace_back(line); };
  }
  [[nodiscard]] std::size_t Count(std::string_view part) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        Lines, [part](const std::string& line) { return line.find(part) != std::string::npos; }));
  }
};

// Runs the loop until `done`, at most `cap`; whether it got there.
bool RunUntil(TEventLoop& loop, const std::function<bool()>& done, TClock::duration cap = 20s) {
  const auto end = TClock::now() + cap;
  while (!done()) {
    if (TClock::now() >= end) return false;
    loop.Context.restart();
    loop.Context.run_for(5ms);
  }
  return true;
}

// AsyncStop run on the loop; whether it ended within the cap.
bool StopDaemon(TEventLoop& loop, TPollDaemon& daemon, TClock::duration cap = 20s) {
  bool stopped = false;
  boost::asio::co_spawn(loop.Context, daemon.AsyncStop(), [&stopped](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
    stopped = true;
  });
  return RunUntil(
      loop, [&] { return stopped; }, cap);
}

// A probe with the polling's time-outs that Config() gives by default.
std::optional<TMeterReading> Probe(TEventLoop& loop, TPollDaemon& daemon, std::uint16_t port,
                                   std::chrono::milliseconds deadline,
                                   const TLinkTimeouts& timeouts = TestTimeouts) {
  std::optional<TMeterReading> result;
  boost::asio::co_spawn(loop.Context, AsyncProbe(daemon, Meter("probed", port), timeouts, deadline),
                        [&result](const std::exception_ptr& e, TMeterReading poll) {
                          if (e) std::rethrow_exception(e);
                          result = std::move(poll);
                        });
  if (!RunUntil(loop, [&] { return result.has_value(); })) return std::nullopt;
  return result;
}

const TMeterState* State(const TPollDaemon& daemon, std::string_view name) {
  const auto index = daemon.Fleet().Find(name);
  return index ? &daemon.Fleet().Meters()[*index] : nullptr;
}

bool AllValues(const TMeterState& state) {
  return std::ranges::all_of(state.Values(), [](const auto& value) { return value.has_value(); });
}

bool NoValues(const TMeterState& state) {
  return std::ranges::none_of(state.Values(), [](const auto& value) { return value.has_value(); });
}

bool HasEnergy(const std::array<std::optional<TMeterValue>, PanelCount>& values) {
  for (const TValueRow& row : MeterValues)
    if (row.Quantity == TQuantity::Energy && values[static_cast<std::size_t>(row.Panel)])
      return true;
  return false;
}

// The energies of a previous run are no values to show, but they hold a lower
// one back until they are gone as a kept value goes.
TEST(MeterState, AnEnergyFloorHoldsBackLowerEnergiesUntilItGoes) {
  struct TCase {
    std::string_view Name;
    std::vector<std::int64_t> Readings;              // energy3_t1, in Wh
    std::vector<std::optional<std::int64_t>> Shown;  // after each
    std::uint64_t ReplyErrors;
  };
  const TCase cases[] = {
      {"higher is taken at once", {5001, 4000}, {5001, 5001}, 1},
      {"equal is taken", {5000}, {5000}, 0},
      {"lower goes after three polls", {10, 10, 10, 10}, {{}, {}, {}, 10}, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMeterState meter("m");
    std::array<std::optional<TMeterValue>, PanelCount> last;
    last[static_cast<std::size_t>(TPanel::Energy3T1)] = TMeterValue{5000, 3};
    last[static_cast<std::size_t>(TPanel::VoltageA)] = TMeterValue{231, 0};
    TEnergyGuard guard;
    guard.Restore(last);
    EXPECT_TRUE(NoValues(meter));
    for (std::size_t i = 0; i < c.Readings.size(); ++i) {
      TMeterReading poll;
      poll.Values[static_cast<std::size_t>(TPanel::Energy3T1)] = TMeterValue{c.Readings[i], 3};
      poll.Values[static_cast<std::size_t>(TPanel::VoltageA)] = TMeterValue{1, 0};
      meter.Update(guard.Accept(poll));
      const auto& shown = meter.Value(TPanel::Energy3T1);
      EXPECT_EQ(shown ? std::optional(shown->Raw) : std::nullopt, c.Shown[i]) << "poll " << i;
    }
    EXPECT_EQ(meter.Errors(TErrorStage::Reply), c.ReplyErrors);
  }
}

TEST(PollDaemon, HealthyMetersStayFreshBesideASilentAndADeadOne) {
  std::vector<std::unique_ptr<sim::TSimMeter>> sims;
  std::vector<TPollMeter> meters;
  for (const char* name : {"a", "b", "c"}) {
    sims.push_back(std::make_unique<sim::TSimMeter>(SimConfig()));
    meters.push_back(Meter(name, sims.back()->Port()));
  }
  sim::TSimMeter silent(SimConfig(sim::TSimFault::Silent));
  meters.push_back(Meter("silent", silent.Port()));
  auto dying = std::make_unique<sim::TSimMeter>(SimConfig());
  meters.push_back(Meter("dying", dying->Port()));

  const auto loop = MakeEventLoop();
  TLog log;
  // The silent meter's reading takes far longer than an interval: it must hold one slot only.
  TPollDaemon daemon(*loop, Config(meters, 3), log.Sink());
  daemon.Start();
  std::uint64_t mostInFlight = 0;
  const auto state = [&](std::string_view name) -> const TMeterState& {
    return *State(daemon, name);
  };
  const auto watch = [&](const std::function<bool()>& done) {
    return RunUntil(*loop, [&] {
      mostInFlight = std::max(mostInFlight, daemon.Fleet().Daemon().ReadsInFlight);
      return done();
    });
  };

  ASSERT_TRUE(watch([&] { return state("dying").Up(); }));
  const std::uint16_t dyingPort = dying->Port();
  dying.reset();
  // Held until the end: another test's server given the port would bring the meter back.
  const sim::TRefusingPort dead(dyingPort);
  // A dead meter is polled less and less often: 100, 200, 400 ms at least
  // from one poll's start to the next.
  std::vector<TClock::time_point> misses;
  ASSERT_TRUE(watch([&] {
    if (state("dying").MissedPolls() > misses.size()) misses.push_back(TClock::now());
    return misses.size() == 4;
  }));
  EXPECT_GE(misses[3] - misses[0], 600ms);
  EXPECT_TRUE(NoValues(state("dying")));
  EXPECT_GE(state("dying").Errors(TErrorStage::Connect), 3u);

  ASSERT_TRUE(watch([&] { return state("silent").Polled(); }));
  EXPECT_FALSE(state("silent").Up());
  EXPECT_TRUE(NoValues(state("silent")));
  EXPECT_GE(state("silent").Errors(TErrorStage::Timeout), 1u);
  // Values read after the silent meter went down.
  const auto since = TWallClock::now();
  ASSERT_TRUE(watch([&] {
    return std::ranges::all_of(std::vector<std::string>{"a", "b", "c"},
                               [&](const auto& name) { return state(name).LastSuccess() > since; });
  }));
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_TRUE(state(name).Up()) << name;
    EXPECT_TRUE(AllValues(state(name))) << name;
  }
  EXPECT_LE(mostInFlight, 3u);
  EXPECT_GT(daemon.Fleet().Daemon().Lag.Count(), 10u);

  // One line per change of state, however many polls failed.
  EXPECT_EQ(log.Count("meter dying (127.0.0.1:"), 1u) << testing::PrintToString(log.Lines);
  EXPECT_EQ(log.Count("meter silent (127.0.0.1:"), 1u) << testing::PrintToString(log.Lines);
  EXPECT_EQ(log.Lines.size(), 2u) << testing::PrintToString(log.Lines);
  std::string text;
  RenderMetrics(daemon.Fleet(), daemon.Outputs(), text);
  EXPECT_NE(text.find("tezora_up{meter=\"silent\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("tezora_up{meter=\"a\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("tezora_voltage_volts{meter=\"dying\""), std::string::npos);
  ASSERT_TRUE(StopDaemon(*loop, daemon));
}

TEST(PollDaemon, AMeterBackAfterFailingIsLoggedUpOnce) {
  sim::TSimConfig config = SimConfig();
  std::atomic<bool> failing = false;
  // A reply without fields fails every group while the meter still connects.
  config.ParamsFor = [&failing](const TTezoraPacket&) -> std::optional<std::string> {
    if (failing) throw Exception("dropped");
    return std::nullopt;
  };
  sim::TSimMeter sim(config);
  const auto loop = MakeEventLoop();
  TLog log;
  TPollDaemon daemon(*loop, Config({Meter("m", sim.Port())}), log.Sink());
  daemon.Start();
  const auto& state = [&]() -> const TMeterState& { return *State(daemon, "m"); };
  ASSERT_TRUE(RunUntil(*loop, [&] { return state().Up(); }));
  failing = true;
  ASSERT_TRUE(RunUntil(*loop, [&] { return state().MissedPolls() >= 2; }));
  EXPECT_GE(state().Errors(TErrorStage::Connection), 5u);
  failing = false;
  ASSERT_TRUE(RunUntil(*loop, [&] { return state().Up(); }));
  ASSERT_EQ(log.Lines.size(), 2u) << testing::PrintToString(log.Lines);
  EXPECT_NE(log.Lines[0].find("meter m (127.0.0.1:"), std::string::npos) << log.Lines[0];
  EXPECT_NE(log.Lines[0].find(") is down: voltage: "), std::string::npos) << log.Lines[0];
  EXPECT_EQ(log.Lines[1], "meter m is up again");
  ASSERT_TRUE(StopDaemon(*loop, daemon));
}

TEST(PollDaemon, ReloadKeepsRemovesAndAddsMetersByName) {
  sim::TSimMeter keptSim(SimConfig());
  sim::TSimMeter removedSim(SimConfig());
  sim::TSimMeter addedSim(SimConfig());
  const auto loop = MakeEventLoop();
  TLog log;
  TPollConfig first = Config({Meter("kept", keptSim.Port()), Meter("removed", removedSim.Port())});
  TPollDaemon daemon(*loop, first, log.Sink());
  daemon.Start();
  ASSERT_TRUE(RunUntil(
      *loop, [&] { return State(daemon, "kept")->Up() && State(daemon, "removed")->Up(); }));
  const auto keptSince = State(daemon, "kept")->LastSuccess();

  TPollConfig second = Config({Meter("added", addedSim.Port()), Meter("kept", keptSim.Port())}, 1);
  second.Meters[1].Labels = {{"site", "north"}};
  second.Meters[1].Interval = 150ms;
  second.Http.Port = 9999;
  ASSERT_TRUE(RunBlocking(*loop, daemon.AsyncReload(second), {}, {}));

  EXPECT_EQ(State(daemon, "removed"), nullptr);
  ASSERT_NE(State(daemon, "kept"), nullptr);
  // Its state is the one it had, labels and all until its next reading.
  EXPECT_EQ(State(daemon, "kept")->LastSuccess(), keptSince);
  EXPECT_EQ(MeterLabelText(*State(daemon, "kept")), R"(meter="kept")");
  EXPECT_EQ(daemon.Scheduler().Slots(), 1u);
  // The port needs a restart.
  EXPECT_EQ(log.Count("reload: the new listen address takes effect at restart"), 1u)
      << testing::PrintToString(log.Lines);
  EXPECT_EQ(log.Count("takes effect at restart"), 1u) << testing::PrintToString(log.Lines);
  EXPECT_EQ(daemon.Fleet().Meters().size(), 2u);

  ASSERT_TRUE(RunUntil(*loop, [&] {
    return State(daemon, "added")->Up() &&
           MeterLabelText(*State(daemon, "kept")) == R"(meter="kept",site="north")" &&
           daemon.Fleet().Daemon().ReadsInFlight == 0;
  }));
  // A reading of the removed meter in flight at the reload has ended by now; none starts after.
  const std::size_t removedRequests = removedSim.Requests().size();
  const auto keptLast = State(daemon, "kept")->LastSuccess();
  ASSERT_TRUE(RunUntil(*loop, [&] { return State(daemon, "kept")->LastSuccess() > keptLast; }));
  EXPECT_EQ(removedSim.Requests().size(), removedRequests);
  ASSERT_TRUE(StopDaemon(*loop, daemon));
}

// A meter removed while its reading hangs and added back before it ends: the
// new schedule's first reading waits for the old one (one connection a meter).
TEST(PollDaemon, AMeterRemovedAndAddedBackIsNeverReadTwiceAtOnce) {
  sim::TSimMeter silent(SimConfig(sim::TSimFault::Silent));
  const auto loop = MakeEventLoop();
  TPollConfig config = Config({Meter("m", silent.Port())});
  config.Polling.Timeouts.Read = 100ms;  // a reading lasts far longer than the start offset
  TPollDaemon daemon(*loop, config, nullptr);
  daemon.Start();
  const auto inFlight = [&] { return daemon.Fleet().Daemon().ReadsInFlight; };
  ASSERT_TRUE(RunUntil(*loop, [&] { return inFlight() == 1; }));
  // Twice: the second time the meter added back has not started yet.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunBlocking(*loop, daemon.AsyncReload(Config({})), {}, {}));
    ASSERT_TRUE(RunBlocking(*loop, daemon.AsyncReload(config), {}, {}));
  }
  std::uint64_t mostInFlight = 0;
  ASSERT_TRUE(RunUntil(*loop, [&] {
    mostInFlight = std::max(mostInFlight, inFlight());
    return State(daemon, "m")->Polled();
  }));
  EXPECT_EQ(mostInFlight, 1u);
  ASSERT_TRUE(StopDaemon(*loop, daemon));
}

// The value of a sample without labels in the text of /metrics.
std::optional<std::string> MetricValue(const TPollDaemon& daemon, std::string_view name) {
  std::string text;
  RenderMetrics(daemon.Fleet(), daemon.Outputs(), text);
  const std::string prefix = "\n" + std::string(name) + " ";
  const auto at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

TEST(PollDaemon, EveryMetersReadingLandsInTheHistory) {
  TTempFolder folder;
  sim::TSimMeter a(SimConfig());
  sim::TSimMeter b(SimConfig());
  const sim::TRefusingPort off;
  const auto loop = MakeEventLoop();
  TPollConfig config =
      Config({Meter("a", a.Port()), Meter("b", b.Port()), Meter("dead", off.Port())});
  config.History.Path = folder.Path("h.db");
  TPollDaemon daemon(*loop, config, nullptr);
  daemon.Start();
  ASSERT_TRUE(RunUntil(*loop, [&] {
    return std::ranges::all_of(daemon.Fleet().Meters(),
                               [](const TMeterState& state) { return state.Polled(); });
  }));
  ASSERT_TRUE(StopDaemon(*loop, daemon));

  std::map<std::string, std::vector<TMeterReading>> byMeter;
  for (TMeterReading& record : ReadAll(folder.Path("h.db")))
    byMeter[record.Target.Name].push_back(std::move(record));
  ASSERT_EQ(byMeter.size(), 3u);
  for (const char* name : {"a", "b"}) {
    const TMeterReading& record = byMeter[name].front();
    EXPECT_EQ(record.Target.Endpoint.Port, name[0] == 'a' ? a.Port() : b.Port());
    EXPECT_FALSE(MissingReason(record)) << *MissingReason(record);
    EXPECT_TRUE(std::ranges::all_of(record.Values, [](const auto& v) { return v.has_value(); }));
  }
  const TMeterReading& dead = byMeter["dead"].front();
  const auto deadError = MissingReason(dead);
  ASSERT_TRUE(deadError);
  EXPECT_NE(deadError->find("connect"), std::string::npos) << *deadError;
  EXPECT_FALSE(HasEnergy(dead.Values));
  EXPECT_EQ(MetricValue(daemon, "tezora_poll_history_write_errors_total"), "0");
  EXPECT_EQ(MetricValue(daemon, "tezora_poll_history_rows_dropped_total"), "0");
}

TEST(PollDaemon, TheLastStoredEnergyHoldsBackALowerOneAfterARestart) {
  TTempFolder folder;
  const auto loop = MakeEventLoop();
  TPollConfig config = Config({Meter("m", 0)});
  config.History.Path = folder.Path("h.db");
  {
    sim::TSimMeter before(SimConfig());
    config.Meters[0].Endpoint.Port = before.Port();
    TPollDaemon daemon(*loop, config, nullptr);
    daemon.Start();
    ASSERT_TRUE(RunUntil(*loop, [&] { return HasEnergy(State(daemon, "m")->Values()); }));
    ASSERT_TRUE(StopDaemon(*loop, daemon));
  }

  // The meter was exchanged: its registers count from almost nothing.
  sim::TSimConfig exchanged = SimConfig();
  exchanged.Values.Energy = {10, 20, 30, 40, 50};
  sim::TSimMeter after(exchanged);
  config.Meters[0].Endpoint.Port = after.Port();
  TPollDaemon daemon(*loop, config, nullptr);
  EXPECT_TRUE(NoValues(*State(daemon, "m")));  // nothing shown before a poll
  daemon.Start();
  const auto& state = [&]() -> const TMeterState& { return *State(daemon, "m"); };
  ASSERT_TRUE(RunUntil(*loop, [&] { return state().Polled(); }));
  EXPECT_TRUE(state().Up());
  EXPECT_TRUE(state().Value(TPanel::VoltageA));
  EXPECT_FALSE(HasEnergy(state().Values()));
  EXPECT_EQ(state().Errors(TErrorStage::Reply), EnergyRegisters);
  // Once the stored ones have gone, the new counts are taken.
  ASSERT_TRUE(RunUntil(*loop, [&] { return HasEnergy(state().Values()); }));
  EXPECT_EQ(state().Errors(TErrorStage::Reply), 3 * EnergyRegisters);
  EXPECT_EQ(state().Value(TPanel::Energy3T1)->Raw, 10);
  ASSERT_TRUE(StopDaemon(*loop, daemon));
}

TEST(PollDaemon, AProbeEndsByItsDeadlineOutsideTheScheduleAndHistory) {
  TTempFolder folder;
  sim::TSimMeter healthy(SimConfig());
  sim::TSimMeter silent(SimConfig(sim::TSimFault::Silent));
  const auto loop = MakeEventLoop();
  TPollConfig config = Config({});
  // Time-outs far longer than the deadline: the probe shortens them.
  config.Polling.Timeouts = {2000ms, 2000ms, 200ms, 200ms};
  config.History.Path = folder.Path("h.db");
  TPollDaemon daemon(*loop, config, nullptr);
  daemon.Start();

  const auto cut = Probe(*loop, daemon, silent.Port(), 300ms, config.Polling.Timeouts);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->ConnectError);
  EXPECT_LT(cut->Duration, 1500ms);  // 16 read time-outs would be 4.8 s even when shortened
  ASSERT_FALSE(cut->Failures.empty());
  EXPECT_EQ(cut->Failures.back().Stage, TFailureStage::Timeout);
  std::string text;
  RenderProbe(*cut, text);
  EXPECT_NE(text.find("tezora_up 0\n"), std::string::npos) << text;

  const auto full = Probe(*loop, daemon, healthy.Port(), 2000ms, config.Polling.Timeouts);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->ConnectError);
  EXPECT_TRUE(full->Failures.empty()) << FailuresText(full->Failures);
  EXPECT_TRUE(std::ranges::all_of(full->Values, [](const auto& v) { return v.has_value(); }));

  const sim::TRefusingPort dead;
  const auto unreached = Probe(*loop, daemon, dead.Port(), 300ms, config.Polling.Timeouts);
  ASSERT_TRUE(unreached);
  EXPECT_TRUE(unreached->ConnectError);

  EXPECT_TRUE(daemon.Fleet().Meters().empty());

  // The stop ends a probe under way too, long before its deadline: the loop
  // must not run on for a scraper that is gone.
  std::optional<TMeterReading> longProbe;
  const std::size_t asked = silent.Requests().size();
  boost::asio::co_spawn(
      loop->Context,
      AsyncProbe(daemon, Meter("probed", silent.Port()), config.Polling.Timeouts, 120s),
      [&longProbe](const std::exception_ptr& e, TMeterReading poll) {
        if (e) std::rethrow_exception(e);
        longProbe = std::move(poll);
      });
  ASSERT_TRUE(RunUntil(
      *loop, [&] { return silent.Requests().size() > asked; }, 5s));
  ASSERT_TRUE(StopDaemon(*loop, daemon));
  EXPECT_TRUE(RunUntil(
      *loop, [&] { return longProbe.has_value(); }, 10s));
  EXPECT_TRUE(ReadAll(folder.Path("h.db")).empty());
}

TTask<> HoldLine(TReadingScheduler& scheduler, std::string line, std::optional<TLineHold>& into) {
  into.emplace(co_await scheduler.AsyncHoldLine(std::move(line)));
}

// A probe takes its turn on the meter's line like a scheduled reading: while
// the line is held it waits, and its deadline passes without a connection.
TEST(PollDaemon, AProbeWaitsItsTurnOnTheMetersLine) {
  sim::TSimMeter meter(SimConfig());
  const auto loop = MakeEventLoop();
  TPollDaemon daemon(*loop, Config({}), nullptr);
  std::optional<TLineHold> held;
  boost::asio::co_spawn(loop->Context,
                        HoldLine(daemon.Scheduler(), EndpointText("127.0.0.1", meter.Port()), held),
                        boost::asio::detached);
  ASSERT_TRUE(RunUntil(*loop, [&] { return held.has_value(); }));

  const auto waited = Probe(*loop, daemon, meter.Port(), 300ms);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->ConnectError, "Cannot connect: the deadline of 300 ms passed");
  EXPECT_TRUE(meter.Requests().empty());

  held.reset();
  const auto read = Probe(*loop, daemon, meter.Port(), 2000ms);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ConnectError);
  EXPECT_TRUE(std::ranges::all_of(read->Values, [](const auto& v) { return v.has_value(); }));
}

// Two buses of ten meters, each behind a simulated gateway that takes one
// client and garbles overlapping requests: every meter is read with its own
// values, the buses' pass times are published, a bus too slow for its
// meters' interval is logged once, and a probe of a meter of a bus takes its
// turn between passes.
TEST(PollDaemon, MetersOfABusAreReadOneAfterAnotherOverOneConnection) {
  constexpr int Meters = 10;
  std::vector<std::unique_ptr<sim::TSimBus>> buses;
  std::vector<TPollMeter> meters;
  for (int b = 0; b < 2; ++b) {
    sim::TSimBusConfig bus;
    bus.MaxClients = 1;
    bus.Baud = 115200;
    for (int net = 1; net <= Meters; ++net) {
      sim::TSimConfig meter = SimConfig();
      meter.NetAddress = static_cast<std::uint8_t>(net);
      meter.Values.Voltage[0] = 200 + net;
      bus.Meters.push_back(meter);
    }
    buses.push_back(std::make_unique<sim::TSimBus>(bus));
    for (int net = 1; net <= Meters; ++net) {
      TPollMeter meter = Meter(std::to_string(b) + "/" + std::to_string(net), buses.back()->Port());
      meter.Net = static_cast<std::uint8_t>(net);
      meters.push_back(meter);
    }
  }
  const auto loop = MakeEventLoop();
  TLog log;
  TPollDaemon daemon(*loop, Config(meters), log.Sink());
  daemon.Start();
  const auto allRead = [&] {
    return std::ranges::all_of(meters, [&](const TPollMeter& meter) {
      const TMeterState* state = State(daemon, meter.Name);
      return state && state->Up() && AllValues(*state);
    });
  };
  ASSERT_TRUE(RunUntil(*loop, allRead));

  TPollMeter probed = meters[4];
  probed.Name = "probed";
  std::optional<TMeterReading> probe;
  boost::asio::co_spawn(loop->Context, AsyncProbe(daemon, probed, TestTimeouts, 5000ms),
                        [&probe](const std::exception_ptr& e, TMeterReading reading) {
                          if (e) std::rethrow_exception(e);
                          probe = std::move(reading);
                        });
  ASSERT_TRUE(RunUntil(*loop, [&] { return probe.has_value(); }));
  EXPECT_EQ(probe->Values[static_cast<std::size_t>(TPanel::VoltageA)], (TMeterValue{205, 0}));

  std::string text;
  RenderMetrics(daemon.Fleet(), daemon.Outputs(), text);
  for (const TPollMeter& meter : meters) {
    const TMeterState& state = *State(daemon, meter.Name);
    EXPECT_EQ(state.Errors(TErrorStage::Connect), 0u) << meter.Name;
    EXPECT_EQ(state.Value(TPanel::VoltageA), (TMeterValue{200 + *meter.Net, 0})) << meter.Name;
  }
  for (const auto& bus : buses) {
    EXPECT_EQ(bus->Collisions(), 0u);
    const std::string line = EndpointText("127.0.0.1", bus->Port());
    EXPECT_NE(text.find("tezora_poll_bus_pass_seconds{bus=\"" + line + "\"}"), std::string::npos)
        << text;
    // Ten meters of eight exchanges each take longer than their 100 ms.
    EXPECT_EQ(log.Count("bus " + line + " cannot keep up"), 1u)
        << testing::PrintToString(log.Lines);
  }
  ASSERT_TRUE(StopDaemon(*loop, daemon));
}

TEST(PollDaemon, StopEndsTheReadingsInFlightAndWritesTheHistory) {
  TTempFolder folder;
  sim::TSimMeter healthy(SimConfig());
  std::vector<std::unique_ptr<sim::TSimMeter>> silent;
  std::vector<TPollMeter> meters{Meter("healthy", healthy.Port())};
  for (const char* name : {"s1", "s2", "s3"}) {
    silent.push_back(std::make_unique<sim::TSimMeter>(SimConfig(sim::TSimFault::Silent)));
    meters.push_back(Meter(name, silent.back()->Port()));
  }
  const auto loop = MakeEventLoop();
  TPollConfig config = Config(meters);
  // A silent meter's reading would take 16 s.
  config.Polling.Timeouts.Read = 1000ms;
  config.History.Path = folder.Path("h.db");
  TPollDaemon daemon(*loop, config, nullptr);
  daemon.Start();
  ASSERT_TRUE(RunUntil(*loop, [&] {
    return State(daemon, "healthy")->Up() && daemon.Fleet().Daemon().ReadsInFlight >= 3;
  }));
  ASSERT_TRUE(StopDaemon(*loop, daemon, 5s));
  EXPECT_EQ(daemon.Fleet().Daemon().ReadsInFlight, 0u);
  for (const char* name : {"s1", "s2", "s3"}) EXPECT_FALSE(State(daemon, name)->Polled()) << name;
  // Nothing is left on the loop: no schedule, no reading.
  loop->Context.restart();
  loop->Context.run_for(2s);
  EXPECT_TRUE(loop->Context.stopped());

  const auto records = ReadAll(folder.Path("h.db"));
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(
      std::ranges::all_of(records, [](const auto& r) { return r.Target.Name == "healthy"; }));
}

#ifndef _WIN32
TMqttConfig MqttConfig(std::uint16_t port) {
  TMqttConfig config;
  config.Host = "127.0.0.1";
  config.Port = port;
  config.Base =
      std::string("tezora-daemon-") + testing::UnitTest::GetInstance()->current_test_info()->name();
  config.HomeAssistant = true;
  config.DiscoveryPrefix = config.Base + "-ha";
  return config;
}

// Each scheduled reading's state and availability on the broker and the
// output's figures in /metrics; nothing for a probe; a meter removed by a
// reload has its topics cleared while a changed mqtt section waits for a
// restart; "offline" at the stop.
TEST(PollDaemonMqtt, ScheduledReadingsReachTheBroker) {
  // scripts/install-deps installs it: a missing broker is a broken set-up, not a skip.
  if (std::string_view(TEZORA_MOSQUITTO).empty())
    GTEST_FAIL() << "Debian's mosquitto is not installed";
  TBroker broker;
  const std::vector<std::string> names = {"a", "b", "Цех 2"};
  std::vector<std::unique_ptr<sim::TSimMeter>> sims;
  std::vector<TPollMeter> meters;
  for (const std::string& name : names) {
    sims.push_back(std::make_unique<sim::TSimMeter>(SimConfig()));
    meters.push_back(Meter(name, sims.back()->Port()));
  }
  TPollConfig config = Config(meters);
  config.Mqtt = MqttConfig(broker.Port());
  const std::string base = config.Mqtt->Base;
  const auto topic = [&base](const std::string& name, const char* leaf) {
    return base + "/" + MqttTopicId(name) + "/" + leaf;
  };
  TSubscriber subscriber(broker.Port(), {base + "/#", config.Mqtt->DiscoveryPrefix + "/#"});
  const auto last = [&subscriber](const std::string& of) {
    const auto payloads = subscriber.Payloads(of);
    return payloads.empty() ? std::optional<std::string>{} : payloads.back();
  };

  const auto loop = MakeEventLoop();
  TLog log;
  TPollDaemon daemon(*loop, config, log.Sink());
  daemon.Start();
  ASSERT_TRUE(RunUntil(*loop, [&] {
    return last(base + "/status") == "online" && std::ranges::all_of(names, [&](const auto& name) {
             return subscriber.Payloads(topic(name, "state")).size() >= 2 &&
                    last(topic(name, "availability")) == "online";
           });
  }));
  for (const std::string& name : names) {
    const auto state = nlohmann::json::parse(*last(topic(name, "state")));
    for (const TValueRow& row : MeterValues)
      EXPECT_TRUE(state.contains(std::string(row.Key))) << name << " " << row.Key;
    EXPECT_TRUE(state.at("error").is_null()) << name;
  }
  EXPECT_EQ(MetricValue(daemon, "tezora_poll_mqtt_connected"), "1");
  EXPECT_GE(std::stoull(MetricValue(daemon, "tezora_poll_mqtt_messages_published_total").value()),
            1 + 2 * names.size());
  EXPECT_EQ(MetricValue(daemon, "tezora_poll_mqtt_messages_dropped_total"), "0");

  sim::TSimMeter probed(SimConfig());
  const auto probe = Probe(*loop, daemon, probed.Port(), 2000ms);
  ASSERT_TRUE(probe && !probe->ConnectError);

  TPollConfig second = config;
  second.Meters.erase(second.Meters.begin() + 1);
  second.Mqtt->Base = "elsewhere";
  ASSERT_TRUE(RunBlocking(*loop, daemon.AsyncReload(second), {}, {}));
  EXPECT_EQ(log.Count("the new MQTT output takes effect at restart"), 1u)
      << testing::PrintToString(log.Lines);
  const std::string removedConfig =
      config.Mqtt->DiscoveryPrefix + "/sensor/" + MqttTopicId(base + "/b") + "/voltage_a/config";
  ASSERT_TRUE(RunUntil(
      *loop, [&] { return last(topic("b", "availability")) == "" && last(removedConfig) == ""; }));
  const auto aStates = subscriber.Payloads(topic("a", "state")).size();
  ASSERT_TRUE(RunUntil(*loop, [&] {
    return subscriber.Payloads(topic("a", "state")).size() > aStates;
  })) << "still publishing under the base it started with";

  ASSERT_TRUE(StopDaemon(*loop, daemon));
  EXPECT_TRUE(WaitUntil([&] { return last(base + "/status") == "offline"; }));
  EXPECT_EQ(MetricValue(daemon, "tezora_poll_mqtt_connected"), "0");
  for (const TReceived& message : subscriber.Messages()) {
    EXPECT_EQ(message.Topic.find(MqttTopicId("probed")), std::string::npos) << message.Topic;
    EXPECT_FALSE(message.Topic.starts_with("elsewhere")) << message.Topic;
  }
}

// A register that reads lower than the energy kept (here the last stored one,
// after a restart) is held back from every output alike: absent from
// /metrics with a reply error, absent from the MQTT state with the reason in
// its error, and in the history as read with the reason, but no last value.
TEST(PollDaemonMqtt, ARegisterDipIsHeldBackFromEveryOutputAlike) {
  if (std::string_view(TEZORA_MOSQUITTO).empty())
    GTEST_FAIL() << "Debian's mosquitto is not installed";
  TBroker broker;
  TTempFolder folder;
  const auto loop = MakeEventLoop();
  // A poll or two per run: the dip must not last the polls that drop the kept energy.
  TPollConfig config = Config({Meter("m", 0, 2s)});
  config.History.Path = folder.Path("h.db");
  config.Mqtt = MqttConfig(broker.Port());
  const std::string state = config.Mqtt->Base + "/" + MqttTopicId("m") + "/state";
  TSubscriber subscriber(broker.Port(), {state});
  const auto run = [&](const sim::TSimConfig& simConfig) {
    sim::TSimMeter meter(simConfig);
    config.Meters[0].Endpoint.Port = meter.Port();
    const std::size_t states = subscriber.Payloads(state).size();
    TPollDaemon daemon(*loop, config, nullptr);
    daemon.Start();
    EXPECT_TRUE(RunUntil(*loop, [&] { return subscriber.Payloads(state).size() > states; }));
    std::string text;
    RenderMetrics(daemon.Fleet(), daemon.Outputs(), text);
    EXPECT_TRUE(StopDaemon(*loop, daemon));
    const auto payloads = subscriber.Payloads(state);
    return std::pair(payloads.empty() ? nlohmann::json() : nlohmann::json::parse(payloads.back()),
                     text);
  };
  const auto [before, beforeText] = run(SimConfig());
  ASSERT_TRUE(before.contains("energy3_t1")) << before;

  sim::TSimConfig dipped = SimConfig();
  dipped.Values.Energy[0] -= 1;  // register 6, energy3_t1: 123.455 kWh
  const auto [after, afterText] = run(dipped);
  EXPECT_FALSE(after.contains("energy3_t1")) << after;
  EXPECT_TRUE(after.contains("energy3_t2") && after.contains("voltage_a")) << after;
  const std::string reason = "energy3_t1: 123.455 kWh is below the last 123.456 kWh";
  EXPECT_EQ(after.at("error"), reason);
  EXPECT_EQ(afterText.find("tezora_energy_joules_total{meter=\"m\",count=\"3\",tariff=\"1\"}"),
            std::string::npos);
  EXPECT_NE(afterText.find(R"(tezora_read_errors_total{meter="m",stage="reply"} 1)"),
            std::string::npos);

  std::vector<THistoryRow> rows;
  TSqliteHistoryReader(folder.Path("h.db")).ForEachRow({}, [&](const THistoryRow& row) {
    rows.push_back(row);
    return true;
  });
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].Held, std::nullopt);
  EXPECT_EQ(rows.back().Held, reason);
  const auto energy = static_cast<std::size_t>(TPanel::Energy3T1);
  EXPECT_EQ(rows.back().Reading.Values[energy], (TMeterValue{123455, 3})) << "stored as read";
  const auto last = TSqliteHistoryReader(folder.Path("h.db")).LastValues("m")[energy];
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Value, (TMeterValue{123456, 3})) << "the kept energy stays the last value";
}

// With no broker to take them, the meters are read on their schedule all the
// same, the readings beyond the queue limit are counted as dropped, and the
// stop does not wait for a broker.
TEST(PollDaemonMqtt, ABrokerAwayHoldsUpNothing) {
  sim::TSimMeter a(SimConfig());
  sim::TSimMeter b(SimConfig());
  const sim::TRefusingPort away;
  TPollConfig config = Config({Meter("a", a.Port()), Meter("b", b.Port())});
  config.Mqtt = MqttConfig(away.Port());
  config.Mqtt->QueueLimit = 1;
  const auto loop = MakeEventLoop();
  TPollDaemon daemon(*loop, config, nullptr);
  daemon.Start();
  ASSERT_TRUE(RunUntil(*loop, [&] {
    return a.Requests().size() > 20 && b.Requests().size() > 20 && State(daemon, "a")->Up() &&
           State(daemon, "b")->Up();
  }));
  EXPECT_EQ(MetricValue(daemon, "tezora_poll_mqtt_connected"), "0");
  EXPECT_EQ(MetricValue(daemon, "tezora_poll_mqtt_messages_published_total"), "0");
  EXPECT_GT(std::stoull(MetricValue(daemon, "tezora_poll_mqtt_messages_dropped_total").value()),
            0u);
  ASSERT_TRUE(StopDaemon(*loop, daemon, 5s));
}
#endif  // _WIN32

}  // namespace
}  // namespace tezora
