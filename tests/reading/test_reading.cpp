#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "reading/uReadingCycle.h"
#include "sim/uListener.h"
#include "sim/uSimMeter.h"

using namespace std::chrono_literals;

namespace tezora {
namespace {

// Connects and replies are immediate on loopback; only the silent meter waits
// for its read time-outs.
constexpr TLinkTimeouts TestTimeouts{1000ms, 1000ms, 50ms, 50ms};

// Records every caption and progress call in the order they arrive.
class TRecordingHolder : public TReadingHolder {
 public:
  std::string Address = "127.0.0.1";
  std::string Port;
  std::string Separator = ".";
  std::array<std::string, PanelCount> Captions;
  std::array<std::optional<TMeterValue>, PanelCount> Values;
  std::vector<std::string> Log;
  std::function<void(int position)> OnStep;
  std::function<void(TPanel panel, const std::string& caption)> OnCaption;

  [[nodiscard]] std::string AddressText() const override { return Address; }
  [[nodiscard]] std::string PortText() const override { return Port; }
  [[nodiscard]] std::string DecimalSeparator() const override { return Separator; }
  void SetValue(TPanel panel, const std::string& caption,
                std::optional<TMeterValue> value) override {
    if (OnCaption) OnCaption(panel, caption);
    Captions[static_cast<std::size_t>(panel)] = caption;
    Values[static_cast<std::size_t>(panel)] = value;
    Log.push_back(std::string(PanelName(panel)) + "=" + caption);
  }
  void ShowProgress(std::string_view message, int max) override {
    Log.push_back("show " + std::string(message) + " " + std::to_string(max));
  }
  void StepProgress(int position, std::string_view message) override {
    Log.push_back("step " + std::to_string(position) + " " + std::string(message));
    if (OnStep) OnStep(position);
  }
  void HideProgress() override { Log.push_back("hide"); }

  [[nodiscard]] const std::string& Caption(TPanel panel) const {
    return Captions[static_cast<std::size_t>(panel)];
  }
  [[nodiscard]] const std::optional<TMeterValue>& Value(TPanel panel) const {
    return Values[static_cast<std::size_t>(panel)];
  }
  // Every panel's typed value is the one its caption shows, or none for "---".
  void ExpectValuesMatchCaptions() const {
    for (const TValueRow& row : MeterValues) {
      const auto& value = Value(row.Panel);
      if (Caption(row.Panel) == NoValue) {
        EXPECT_FALSE(value) << row.Key;
        continue;
      }
      EXPECT_TRUE(value) << row.Key;
      if (!value) continue;
      EXPECT_EQ(ValueCaption(row, *value, Separator), Caption(row.Panel)) << row.Key;
      EXPECT_EQ(value->Decimals, row.Decimals) << row.Key;
    }
  }
  [[nodiscard]] std::vector<std::string> Progress() const {
    std::vector<std::string> calls;
    for (const auto& line : Log)
      if (line.rfind("pnl", 0) != 0) calls.push_back(line);
    return calls;
  }
};

sim::TSimConfig SteadyMeter() {
  sim::TSimConfig config;
  config.Drift = false;
  config.Greeting = "TEZORA K2";
  return config;
}

struct TCycleRun {
  TRecordingHolder Holder;
  std::vector<std::string> Requests;
  bool ClientLeft = true;
  std::string Failures;  // FailuresText of the cycle
};

TCycleRun RunCycle(sim::TSimConfig config, std::string separator = ".",
                   TLinkTimeouts timeouts = TestTimeouts) {
  sim::TSimMeter meter(std::move(config));
  TCycleRun run;
  run.Holder.Port = std::to_string(meter.Port());
  run.Holder.Separator = std::move(separator);
  TReadingCycle cycle(run.Holder, timeouts);
  cycle.ClearValues();
  run.Holder.Log.clear();
  cycle.ReadAll();
  run.ClientLeft = cycle.Link().HoldsClient();
  run.Requests = meter.Requests();
  run.Failures = FailuresText(cycle.Failures());
  return run;
}

const std::vector<std::string> FullProgress{"show Connecting... 6",
                                            "step 1 Read voltage...",
                                            "step 2 Read current...",
                                            "step 3 Read power factor...",
                                            "step 4 Read energy 3...",
                                            "step 5 Read energy 2...",
                                            "step 6 ",
                                            "hide"};

TEST(ReadingCycle, HealthyMeterFillsAllFourteenPanelsGroupByGroup) {
  const TCycleRun run = RunCycle(SteadyMeter());

  const std::vector<std::string> expected{
      "show Connecting... 6",
      "step 1 Read voltage...",
      "pnlVoltageA=230 V",
      "pnlVoltageB=229 V",
      "pnlVoltageC=231 V",
      "step 2 Read current...",
      "pnlCurrentA=10.0 A",
      "pnlCurrentB=10.1 A",
      "pnlCurrentC=10.2 A",
      "step 3 Read power factor...",
      "pnlPowerFactorA=0.95",
      "pnlPowerFactorB=0.96",
      "pnlPowerFactorC=0.94",
      "step 4 Read energy 3...",
      "pnlEnergy3T1=123.456",
      "pnlEnergy3T2=65.432",
      "pnlEnergy3T3=9.876",
      "step 5 Read energy 2...",
      "pnlEnergy2T1=150.000",
      "pnlEnergy2T2=48.000",
      "step 6 ",
      "hide",
  };
  EXPECT_EQ(run.Holder.Log, expected);
  EXPECT_FALSE(run.ClientLeft);
  run.Holder.ExpectValuesMatchCaptions();
  EXPECT_EQ(run.Holder.Value(TPanel::VoltageA), (TMeterValue{230, 0}));
  EXPECT_EQ(run.Holder.Value(TPanel::CurrentB), (TMeterValue{101, 1}));
  EXPECT_EQ(run.Holder.Value(TPanel::PowerFactorC), (TMeterValue{94, 2}));
  EXPECT_EQ(run.Holder.Value(TPanel::Energy3T1), (TMeterValue{123456, 3}));

  std::vector<std::string> requests;
  for (const auto& body :
       {BuildReadVoltage(BroadcastNetAddress), BuildReadCurrent(BroadcastNetAddress),
        BuildReadPowerFactor(BroadcastNetAddress), BuildReadEnergy(BroadcastNetAddress, 6),
        BuildReadEnergy(BroadcastNetAddress, 7), BuildReadEnergy(BroadcastNetAddress, 8),
        BuildReadEnergy(BroadcastNetAddress, 9), BuildReadEnergy(BroadcastNetAddress, 10)})
    requests.push_back("#" + body);
  EXPECT_EQ(run.Requests, requests);
}

TEST(ReadingCycle, DecimalSeparatorOfTheHolder) {
  const TCycleRun run = RunCycle(SteadyMeter(), ",");
  EXPECT_EQ(run.Holder.Caption(TPanel::VoltageA), "230 V");
  EXPECT_EQ(run.Holder.Caption(TPanel::CurrentB), "10,1 A");
  EXPECT_EQ(run.Holder.Caption(TPanel::PowerFactorC), "0,94");
  EXPECT_EQ(run.Holder.Caption(TPanel::Energy3T1), "123,456");
  EXPECT_EQ(run.Holder.Caption(TPanel::Energy2T1), "150,000");
  run.Holder.ExpectValuesMatchCaptions();
}

template <typename TCase>
std::string CaseName(const testing::TestParamInfo<TCase>& caseInfo) {
  return caseInfo.param.Name;
}

struct TReplyCase {
  const char* Name;
  char Command;
  std::string Register;  // the request's parameter for command N
  std::string Params;    // the reply's parameters
  std::vector<std::pair<TPanel, std::string>> Expected;
  std::string Failures;  // why panels stayed empty, as FailuresText gives it
};

void PrintTo(const TReplyCase& c, std::ostream* os) {
  *os << c.Name;
}

class ReplyCases : public testing::TestWithParam<TReplyCase> {};

TEST_P(ReplyCases, Captions) {
  const TReplyCase& c = GetParam();
  sim::TSimConfig config = SteadyMeter();
  config.ParamsFor = [c](const TTezoraPacket& request) -> std::optional<std::string> {
    if (request.Command != c.Command) return std::nullopt;
    if (!c.Register.empty() && request.Params != c.Register) return std::nullopt;
    return c.Params;
  };
  const TCycleRun run = RunCycle(std::move(config));
  for (const auto& [panel, caption] : c.Expected)
    EXPECT_EQ(run.Holder.Caption(panel), caption) << PanelName(panel);
  run.Holder.ExpectValuesMatchCaptions();
  EXPECT_EQ(run.Holder.Progress(), FullProgress);
  EXPECT_EQ(run.Failures, c.Failures);
}

using enum TPanel;
INSTANTIATE_TEST_SUITE_P(
    ReadingCycle, ReplyCases,
    testing::Values(
        TReplyCase{"Voltages",
                   'U',
                   "",
                   "E6,E5,E7",
                   {{VoltageA, "230 V"}, {VoltageB, "229 V"}, {VoltageC, "231 V"}},
                   ""},
        TReplyCase{"ShortVoltage",
                   'U',
                   "",
                   "E6",
                   {{VoltageA, "230 V"}, {VoltageB, "0 V"}, {VoltageC, "0 V"}},
                   ""},
        TReplyCase{"NoVoltageFields",
                   'U',
                   "",
                   "",
                   {{VoltageA, "0 V"}, {VoltageB, "0 V"}, {VoltageC, "0 V"}},
                   ""},
        TReplyCase{"VoltageTooLargeOrNegative",
                   'U',
                   "",
                   "123456789,FFFFFFFF,,",
                   {{VoltageA, "0 V"}, {VoltageB, "-1 V"}, {VoltageC, "0 V"}},
                   ""},
        TReplyCase{"Currents",
                   'I',
                   "",
                   "0064,0065,0066",
                   {{CurrentA, "10.0 A"}, {CurrentB, "10.1 A"}, {CurrentC, "10.2 A"}},
                   ""},
        TReplyCase{"ShortCurrent",
                   'I',
                   "",
                   "5",
                   {{CurrentA, "0.5 A"}, {CurrentB, "0.0 A"}, {CurrentC, "0.0 A"}},
                   ""},
        TReplyCase{
            "CurrentExtremes",
            'I',
            "",
            "80000000,7FFFFFFF,FFFFFFFF",
            {{CurrentA, "-214748364.8 A"}, {CurrentB, "214748364.7 A"}, {CurrentC, "-0.1 A"}},
            ""},
        TReplyCase{"PowerFactors",
                   'F',
                   "",
                   "5F,65,FFFFFFFB",
                   {{PowerFactorA, "0.95"}, {PowerFactorB, "0.00"}, {PowerFactorC, "-0.05"}},
                   ""},
        TReplyCase{"PowerFactorBounds",
                   'F',
                   "",
                   "64,,FFFFFF9C",
                   {{PowerFactorA, "1.00"}, {PowerFactorB, "0.00"}, {PowerFactorC, "-1.00"}},
                   ""},
        TReplyCase{"EnergyOfItsRegister", 'N', "06", "06,0001E240", {{Energy3T1, "123.456"}}, ""},
        TReplyCase{"EnergyOfAnotherRegister",
                   'N',
                   "07",
                   "06,0001E240",
                   {{Energy3T2, "---"}, {Energy3T1, "123.456"}, {Energy3T3, "9.876"}},
                   "energy 7: the reply is for register 6, not 7"},
        TReplyCase{"RegisterTenAsTwoDigits", 'N', "0A", "0A,0000BB80", {{Energy2T2, "48.000"}}, ""},
        TReplyCase{"RegisterTenAsOneDigit", 'N', "0A", "A,1", {{Energy2T2, "0.001"}}, ""},
        TReplyCase{"EnergyLargest", 'N', "09", "9,7FFFFFFF", {{Energy2T1, "2147483.647"}}, ""},
        TReplyCase{"EnergyZero", 'N', "08", "08,0", {{Energy3T3, "0.000"}}, ""},
        TReplyCase{"EnergyNegative",
                   'N',
                   "06",
                   "06,FFFFFFFF",
                   {{Energy3T1, "---"}},
                   "energy 6: the value \"FFFFFFFF\" is negative"},
        TReplyCase{"EnergyEmpty",
                   'N',
                   "06",
                   "06,",
                   {{Energy3T1, "---"}},
                   "energy 6: the reply holds no value"},
        TReplyCase{"EnergyMissing",
                   'N',
                   "06",
                   "06",
                   {{Energy3T1, "---"}},
                   "energy 6: the reply holds no value"},
        TReplyCase{"EnergyTooLarge",
                   'N',
                   "06",
                   "06,100000000",
                   {{Energy3T1, "---"}},
                   "energy 6: the value \"100000000\" is not a 32-bit hexadecimal number"}),
    CaseName<TReplyCase>);

TEST(ReadingCycle, OneFailingGroupLeavesTheOthersFilled) {
  sim::TSimConfig config = SteadyMeter();
  // Not a parameter character: the reply fails to parse, twice.
  config.ParamsFor = [](const TTezoraPacket& request) -> std::optional<std::string> {
    if (request.Command == 'I') return "0064,XX";
    return std::nullopt;
  };
  const TCycleRun run = RunCycle(std::move(config));
  EXPECT_EQ(run.Holder.Caption(CurrentA), "---");
  EXPECT_EQ(run.Holder.Caption(CurrentB), "---");
  EXPECT_EQ(run.Holder.Caption(CurrentC), "---");
  EXPECT_EQ(run.Holder.Caption(VoltageC), "231 V");
  EXPECT_EQ(run.Holder.Caption(PowerFactorA), "0.95");
  EXPECT_EQ(run.Holder.Caption(Energy2T2), "48.000");
  EXPECT_EQ(run.Holder.Progress(), FullProgress);
  EXPECT_EQ(run.Requests.size(), 9u);  // the currents asked twice
  EXPECT_TRUE(run.Failures.starts_with("current: ")) << run.Failures;
  EXPECT_EQ(run.Failures.find(';'), std::string::npos) << run.Failures;
}

TEST(ReadingCycle, SilentMeterLeavesEveryPanelEmptyWithoutError) {
  sim::TSimConfig config = SteadyMeter();
  config.Fault = sim::TSimFault::Silent;
  TLinkTimeouts timeouts = TestTimeouts;
  timeouts.Read = 30ms;
  const TCycleRun run = RunCycle(std::move(config), ".", timeouts);
  for (const auto& caption : run.Holder.Captions) EXPECT_EQ(caption, "---");
  EXPECT_EQ(run.Holder.Progress(), FullProgress);
  EXPECT_FALSE(run.ClientLeft);
  EXPECT_EQ(run.Failures,
            "voltage: no reply within 30 ms; current: no reply within 30 ms; power factor: no "
            "reply within 30 ms; energy 6: no reply within 30 ms; energy 7: no reply within 30 "
            "ms; energy 8: no reply within 30 ms; energy 9: no reply within 30 ms; energy 10: no "
            "reply within 30 ms");
}

TEST(ReadingCycle, FailuresAreThoseOfTheLastCycle) {
  std::atomic<bool> broken{true};
  sim::TSimConfig config = SteadyMeter();
  config.ParamsFor = [&broken](const TTezoraPacket& request) -> std::optional<std::string> {
    if (broken && request.Command == 'F') return "5F,XX";
    return std::nullopt;
  };
  sim::TSimMeter meter(std::move(config));
  TRecordingHolder holder;
  holder.Port = std::to_string(meter.Port());
  TReadingCycle cycle(holder, TestTimeouts);
  cycle.ReadAll();
  ASSERT_EQ(cycle.Failures().size(), 1u);
  EXPECT_EQ(cycle.Failures()[0].Group, "power factor");
  broken = false;
  cycle.ReadAll();
  EXPECT_TRUE(cycle.Failures().empty());

  // A cycle that cannot connect raises instead, and leaves no failures behind.
  broken = true;
  cycle.ReadAll();
  meter.Stop();
  const sim::TRefusingPort off(meter.Port());
  EXPECT_THROW(cycle.ReadAll(), ETzClient);
  EXPECT_TRUE(cycle.Failures().empty());
}

struct TNoLinkCase {
  const char* Name;
  std::string Address;
  std::string Port;  // "refused" stands for a port nobody listens on
};

void PrintTo(const TNoLinkCase& c, std::ostream* os) {
  *os << c.Name;
}

class NoConnection : public testing::TestWithParam<TNoLinkCase> {};

TEST_P(NoConnection, ErrorReachesTheCallerAfterClosing) {
  TRecordingHolder holder;
  holder.Address = GetParam().Address;
  holder.Port = GetParam().Port;
  std::optional<sim::TRefusingPort> off;
  if (holder.Port == "refused") holder.Port = std::to_string(off.emplace().Port());
  TReadingCycle cycle(holder, TestTimeouts);
  cycle.ClearValues();
  EXPECT_THROW(cycle.ReadAll(), ETzClient);
  for (const auto& caption : holder.Captions) EXPECT_EQ(caption, "---");
  EXPECT_EQ(holder.Progress(), (std::vector<std::string>{"show Connecting... 6", "hide"}));
  EXPECT_FALSE(cycle.Link().HoldsClient());
  EXPECT_FALSE(cycle.Running());
}

INSTANTIATE_TEST_SUITE_P(ReadingCycle, NoConnection,
                         testing::Values(TNoLinkCase{"RefusedPort", "127.0.0.1", "refused"},
                                         TNoLinkCase{"PortNotANumber", "127.0.0.1", "x"},
                                         TNoLinkCase{"NoAddress", "", "1"}),
                         CaseName<TNoLinkCase>);

// Not failures of the reading: what the holder raises, in a progress step or
// while taking a value, ends the cycle and reaches the caller after the link
// is closed.
TEST(ReadingCycle, ErrorOfTheHolderClosesThenReachesTheCaller) {
  struct TCase {
    const char* Name;
    std::function<void(TRecordingHolder&)> Arm;
    std::size_t Requests;  // what the meter was asked before the error
  };
  const TCase cases[] = {
      {"progress step",
       [](TRecordingHolder& holder) {
         holder.OnStep = [](int position) {
           if (position == 2) throw std::runtime_error("window closed");
         };
       },
       1},
      {"caption",
       [](TRecordingHolder& holder) {
         holder.OnCaption = [](TPanel panel, const std::string&) {
           if (panel == CurrentA) throw std::runtime_error("panel gone");
         };
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::TSimMeter meter(SteadyMeter());
    TRecordingHolder holder;
    holder.Port = std::to_string(meter.Port());
    TReadingCycle cycle(holder, TestTimeouts);
    cycle.ClearValues();
    c.Arm(holder);
    EXPECT_THROW(cycle.ReadAll(), std::runtime_error);
    EXPECT_EQ(holder.Caption(VoltageA), "230 V");
    EXPECT_EQ(holder.Caption(CurrentA), "---");
    EXPECT_EQ(holder.Log.back(), "hide");
    EXPECT_FALSE(cycle.Link().HoldsClient());
    EXPECT_FALSE(cycle.Running());
    EXPECT_EQ(meter.Requests().size(), c.Requests);

    // The object is ready for the next cycle.
    holder.OnStep = nullptr;
    holder.OnCaption = nullptr;
    cycle.ReadAll();
    EXPECT_EQ(holder.Caption(CurrentA), "10.0 A");
  }
}

// The machine running short while a group is read (of memory, threads, files)
// fails that group with the reason, and the cycle goes on with the next ones.
TEST(ReadingCycle, MachineRunningShortFailsTheGroupOnly) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    const char* Failures;
  };
  const TCase cases[] = {
      {"memory", [] { throw std::bad_alloc(); }, "current: out of memory"},
      {"threads",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "current: system error: Resource temporarily unavailable"},
      {"files", [] { throw boost::system::system_error(boost::asio::error::no_descriptors); },
       "current: system error: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sim::TSimMeter meter(SteadyMeter());
    TRecordingHolder holder;
    holder.Port = std::to_string(meter.Port());
    TReadingCycle cycle(holder, TestTimeouts);
    cycle.ClearValues();
    holder.OnCaption = [&c](TPanel panel, const std::string&) {
      if (panel == CurrentB) c.Raise();
    };
    EXPECT_NO_THROW(cycle.ReadAll());
    EXPECT_EQ(FailuresText(cycle.Failures()), c.Failures);
    EXPECT_EQ(holder.Caption(VoltageA), "230 V");
    for (const TPanel panel : {PowerFactorC, Energy2T2})
      EXPECT_NE(holder.Caption(panel), NoValue) << PanelName(panel);
  }
}

// Each reader on its own fills exactly the panels of its reply; an energy
// register goes only to the panel that shows it.
TEST(ReadingCycle, EachReaderFillsItsOwnPanels) {
  sim::TSimMeter meter(SteadyMeter());
  TRecordingHolder holder;
  TReadingCycle cycle(holder, TestTimeouts);
  cycle.ClearValues();
  cycle.Link().OpenLink("127.0.0.1", std::to_string(meter.Port()));
  cycle.ReadCurrent();
  EXPECT_EQ(holder.Caption(CurrentA), "10.0 A");
  EXPECT_EQ(holder.Caption(CurrentC), "10.2 A");
  EXPECT_EQ(holder.Caption(VoltageA), "---");
  cycle.ReadEnergy(7, Energy3T2);
  EXPECT_EQ(holder.Caption(Energy3T2), "65.432");
  EXPECT_EQ(holder.Caption(Energy3T1), "---");
  EXPECT_THROW(cycle.ReadEnergy(7, Energy3T1), std::invalid_argument);
  cycle.ReadVoltage();
  cycle.ReadPowerFactor();
  EXPECT_EQ(holder.Caption(VoltageB), "229 V");
  EXPECT_EQ(holder.Caption(PowerFactorC), "0.94");
  cycle.Link().CloseLink();
  EXPECT_EQ(meter.Requests().size(), 4u);
}

// A cancellation is no failure of a reader: it ends the whole cycle, which
// still closes its link and hides its progress.
TEST(ReadingCycle, CancelEndsTheCycleClosedAndHidden) {
  sim::TSimMeter meter(SteadyMeter());
  TRecordingHolder holder;
  holder.Port = std::to_string(meter.Port());
  TReadingCycle cycle(holder, TestTimeouts);
  holder.OnStep = [&](int position) {
    if (position == 2) cycle.Cancel();
  };
  cycle.ClearValues();
  EXPECT_THROW(cycle.ReadAll(), ETzCancelled);
  EXPECT_EQ(holder.Caption(VoltageA), "230 V");
  EXPECT_EQ(holder.Caption(CurrentA), "---");
  EXPECT_EQ(holder.Log.back(), "hide");
  EXPECT_FALSE(cycle.Link().HoldsClient());
  EXPECT_FALSE(cycle.Running());
  EXPECT_TRUE(cycle.Failures().empty());
  EXPECT_EQ(meter.Requests().size(), 1u);
}

// Records the steps of a reading and cancels its link at one of them.
class TCancellingWatcher : public TReadingWatcher {
 public:
  TCancellingWatcher(TMeterLink& link, int cancelAt) : FLink(link), FCancelAt(cancelAt) {}
  std::vector<std::string> Log;

  void StepProgress(int position, std::string_view /*message*/) override {
    Log.push_back("step " + std::to_string(position));
    if (position == FCancelAt) FLink.Cancel();
  }
  void HideProgress() override { Log.push_back("hide"); }

 private:
  TMeterLink& FLink;
  const int FCancelAt;
};

// A cancelled reading returns what it read by then, marked cancelled, its
// link closed and its progress hidden; without a watcher it reads the same.
TEST(MeterReader, ACancelledReadingReturnsWhatItRead) {
  sim::TSimMeter meter(SteadyMeter());
  TMeterTarget target;
  target.Endpoint = {"127.0.0.1", meter.Port()};
  const auto loop = MakeEventLoop();
  TMeterLink link(TestTimeouts, loop);

  TCancellingWatcher watcher(link, 2);
  const TReadResult cancelled = link.Block(AsyncReadMeter(link, target, &watcher));
  EXPECT_TRUE(cancelled.Cancelled);
  EXPECT_EQ(cancelled.Reading.Target, target);
  // The voltages were read before the cancel at the current's step.
  for (std::size_t row = 0; row < MeterValues.size(); ++row)
    EXPECT_EQ(cancelled.Reading.Values[row].has_value(),
              MeterValues[row].Quantity == TQuantity::Voltage)
        << MeterValues[row].Key;
  EXPECT_TRUE(cancelled.Reading.Failures.empty());
  EXPECT_FALSE(cancelled.Reading.ConnectError);
  EXPECT_EQ(watcher.Log, (std::vector<std::string>{"step 1", "step 2", "hide"}));
  EXPECT_FALSE(link.HoldsClient());

  TMeterLink fresh(TestTimeouts, loop);
  const TReadResult whole = fresh.Block(AsyncReadMeter(fresh, target, nullptr));
  EXPECT_FALSE(whole.Cancelled);
  EXPECT_EQ(MissingValues(whole.Reading), 0);
  EXPECT_FALSE(fresh.HoldsClient());
}

TEST(ReadingCycle, ReadPressedAgainDuringACycleChangesNothing) {
  sim::TSimMeter meter(SteadyMeter());
  TRecordingHolder holder;
  holder.Port = std::to_string(meter.Port());
  TReadingCycle cycle(holder, TestTimeouts);
  bool runningInside = false;
  holder.OnStep = [&](int position) {
    if (position != 3) return;
    runningInside = cycle.Running();
    cycle.ClearValues();
    cycle.ReadAll();
  };
  cycle.ClearValues();
  holder.Log.clear();
  cycle.ReadAll();

  EXPECT_TRUE(runningInside);
  EXPECT_FALSE(cycle.Running());
  EXPECT_EQ(holder.Progress(), FullProgress);
  EXPECT_EQ(holder.Log.size(), FullProgress.size() + PanelCount);
  EXPECT_EQ(holder.Caption(VoltageA), "230 V");  // not blanked by the second press
  EXPECT_EQ(meter.Requests().size(), 8u);
}

// What a reading of one meter shows, to compare a meter read alone with the
// same meter read in a crowd.
struct TOutcome {
  std::array<std::string, PanelCount> Captions;
  std::string Error;  // of the cycle, when it raised

  bool operator==(const TOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TOutcome& outcome) {
  for (const auto& caption : outcome.Captions) out << caption << " | ";
  return out << outcome.Error;
}

// The link waits only as long as the slowest fault needs, with room for a
// busy machine: the drip sends a reply over about 20 ms.
constexpr TLinkTimeouts CrowdTimeouts{1000ms, 250ms, 50ms, 50ms};

sim::TSimConfig FaultyMeter(sim::TSimFault fault) {
  sim::TSimConfig config = SteadyMeter();
  config.Fault = fault;
  config.DripInterval = 1ms;
  return config;
}

// An error names the meter's port, which differs from one run to the next.
std::string WithoutPort(const std::string& error) {
  return std::regex_replace(error, std::regex(":[0-9]+"), ":PORT");
}

// Reads every meter at once, each through its own cycle on one shared loop.
std::vector<TOutcome> ReadTogether(const std::vector<sim::TSimConfig>& configs) {
  std::vector<std::unique_ptr<sim::TSimMeter>> meters;
  std::vector<std::unique_ptr<TRecordingHolder>> holders;
  std::vector<std::unique_ptr<TReadingCycle>> cycles;
  std::vector<TOutcome> outcomes(configs.size());
  const auto loop = MakeEventLoop();
  for (std::size_t i = 0; i < configs.size(); ++i) {
    meters.push_back(std::make_unique<sim::TSimMeter>(configs[i]));
    holders.push_back(std::make_unique<TRecordingHolder>());
    holders.back()->Port = std::to_string(meters.back()->Port());
    cycles.push_back(std::make_unique<TReadingCycle>(*holders.back(), CrowdTimeouts, loop));
    cycles.back()->ClearValues();
  }
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    boost::asio::co_spawn(loop->Context, cycles[i]->AsyncReadAll(),
                          [&, i](std::exception_ptr error) {
                            outcomes[i].Captions = holders[i]->Captions;
                            if (!error) return;
                            try {
                              std::rethrow_exception(error);
                            } catch (const Exception& e) {
                              outcomes[i].Error = WithoutPort(e.Message());
                            }
                          });
  }
  loop->Context.run();
  return outcomes;
}

TOutcome ReadAlone(const sim::TSimConfig& config) {
  return ReadTogether({config}).front();
}

// Each fault mode gives the same captions read alone as among fifty healthy
// meters read at the same time on one loop, and the healthy ones are all full.
class FaultInACrowd : public testing::TestWithParam<sim::TSimFault> {};

TEST_P(FaultInACrowd, ReadsTheSameAsAlone) {
  const TOutcome healthy = ReadAlone(SteadyMeter());
  ASSERT_EQ(healthy.Captions[0], "230 V");
  const TOutcome alone = ReadAlone(FaultyMeter(GetParam()));
  constexpr std::size_t Crowd = 50;
  std::vector<sim::TSimConfig> configs(Crowd, SteadyMeter());
  configs.insert(configs.begin() + Crowd / 2, FaultyMeter(GetParam()));
  const std::vector<TOutcome> together = ReadTogether(configs);
  for (std::size_t i = 0; i < together.size(); ++i)
    EXPECT_EQ(together[i], i == Crowd / 2 ? alone : healthy) << "meter " << i;
}

INSTANTIATE_TEST_SUITE_P(ReadingCycle, FaultInACrowd,
                         testing::Values(sim::TSimFault::Silent, sim::TSimFault::CloseAfterConnect,
                                         sim::TSimFault::WrongCommand, sim::TSimFault::TypeE,
                                         sim::TSimFault::BadChecksum, sim::TSimFault::Drip,
                                         sim::TSimFault::EndlessLine, sim::TSimFault::Garbage,
                                         sim::TSimFault::ResetMidReply, sim::TSimFault::MissFirst));

// Each failure says at which stage its exchange failed.
TEST(ReadingCycle, FailuresNameTheirStage) {
  using enum sim::TSimFault;
  const std::pair<sim::TSimFault, TFailureStage> cases[] = {
      {Silent, TFailureStage::Timeout},         {BadChecksum, TFailureStage::Packet},
      {WrongCommand, TFailureStage::Reply},     {TypeE, TFailureStage::Reply},
      {EndlessLine, TFailureStage::Connection},
  };
  for (const auto& [fault, stage] : cases) {
    sim::TSimMeter meter(FaultyMeter(fault));
    TRecordingHolder holder;
    holder.Port = std::to_string(meter.Port());
    TLinkTimeouts timeouts = TestTimeouts;
    timeouts.Read = 30ms;
    TReadingCycle cycle(holder, timeouts);
    cycle.ReadAll();
    ASSERT_FALSE(cycle.Failures().empty()) << static_cast<int>(fault);
    EXPECT_EQ(FailureStageName(cycle.Failures().front().Stage), FailureStageName(stage))
        << cycle.Failures().front().Reason;
  }
}

// A meter behind a slow gateway: the first energy request is answered after
// its time-out, so the reply to the resend comes while the next register is
// asked. That register is lost, as a reply for another register must leave
// it, but the registers after it are read: the link waits for the reply still
// on its way instead of taking it as the answer to the next request.
TEST(ReadingCycle, ALateEnergyReplyCostsOneRegisterOnly) {
  sim::TSimConfig config = SteadyMeter();
  int energy6 = 0;
  config.ReplyDelayFor = [&energy6](std::string_view line) {
    if (line.find("N,06") != std::string_view::npos) return ++energy6 == 1 ? 800ms : 200ms;
    if (line.find("N,07") != std::string_view::npos) return 200ms;
    return 0ms;
  };
  // Margins of 200 ms at least between what must happen in order.
  TLinkTimeouts timeouts = TestTimeouts;
  timeouts.Read = 600ms;
  timeouts.Drain = 600ms;
  sim::TSimMeter meter(std::move(config));
  TRecordingHolder holder;
  holder.Port = std::to_string(meter.Port());
  TReadingCycle cycle(holder, timeouts);
  std::vector<std::string> received;
  cycle.Link().SetObserver([&received](const TLinkEvent& event) {
    if (event.Kind == TLinkEvent::TKind::Received) received.push_back(event.Text);
  });
  cycle.ClearValues();
  cycle.ReadAll();
  EXPECT_EQ(FailuresText(cycle.Failures()), "energy 7: the reply is for register 6, not 7");
  for (const TPanel panel : {Energy3T1, Energy3T3, Energy2T1, Energy2T2})
    EXPECT_NE(holder.Caption(panel), NoValue) << PanelName(panel);
  EXPECT_EQ(holder.Caption(Energy3T2), NoValue);
  // The greeting, then the replies as they came, the dropped one included.
  ASSERT_EQ(received.size(), 10u);
  for (std::size_t i = 1; i < received.size(); ++i)
    EXPECT_TRUE(received[i].starts_with("#A")) << received[i];
}

// Requests carry the holder's network number; a meter answers its own number
// and the broadcast one only.
TEST(ReadingCycle, RequestsCarryTheNetworkNumberOfTheHolder) {
  struct TNetHolder : TRecordingHolder {
    std::uint8_t Net = BroadcastNetAddress;
    [[nodiscard]] std::uint8_t NetAddress() const override { return Net; }
  };
  sim::TSimConfig config = SteadyMeter();
  config.NetAddress = 7;
  sim::TSimMeter meter(config);
  for (const auto& [net, answered] :
       {std::pair<std::uint8_t, bool>{7, true}, {BroadcastNetAddress, true}, {8, false}}) {
    TNetHolder holder;
    holder.Port = std::to_string(meter.Port());
    holder.Net = net;
    TLinkTimeouts timeouts = TestTimeouts;
    timeouts.Read = 30ms;
    TReadingCycle cycle(holder, timeouts);
    cycle.ClearValues();
    cycle.ReadAll();
    EXPECT_EQ(holder.Caption(VoltageA), answered ? "230 V" : "---") << int{net};
    EXPECT_EQ(meter.Requests().back().substr(0, 4), net == 7 ? "#R07" : net == 8 ? "#R08" : "#R??");
  }
}

}  // namespace
}  // namespace tezora
