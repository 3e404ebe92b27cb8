// The meter states of tezora-poll and their Prometheus text: exact text of
// known states, promtool's verdict on a mixed fleet, how long a missed value
// is kept, counters that never go down and values printed exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "poll/outputs/metrics/uMetrics.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;

// An output's own families, each with one sample, as a sink writes them.
struct TOutputFamily {
  // The text is not owned: the view must outlive the output, which the string literals of the two
  // helpers below do.
  std::string_view Name;
  TMetricKind Kind;
  std::string_view Help;
  // Gauges go through the same unsigned integer as counters, so a yes-or-no figure is passed as 1
  // or 0.
  std::uint64_t Value;
};

// Stands in for a real output: the renderer is handed pointers to TFiguresSource and asks each for
// its figures, so the tests can fix the figures without a history file or a broker.
class TFakeOutput : public TFiguresSource {
 public:
  explicit TFakeOutput(std::vector<TOutputFamily> families) : FFamilies(std::move(families)) {}

  // Families are written in the order they were given, and the exact-text test relies on that
  // order.
  void WriteFigures(TMetricsWriter& writer) const override {
    for (const TOutputFamily& family : FFamilies)
      writer.Figure(family.Name, family.Kind, family.Help, family.Value);
  }

 private:
  std::vector<TOutputFamily> FFamilies;
};

// Both families carry no labels and one sample. Their names, help texts and order appear word for
// word in the exact text expected below, so a change here must be made there too.
TFakeOutput HistoryOutput(std::uint64_t writeErrors, std::uint64_t dropped) {
  return TFakeOutput({{"tezora_poll_history_write_errors_total", TMetricKind::Counter,
                       "Failed writes to the local history.", writeErrors},
                      {"tezora_poll_history_rows_dropped_total", TMetricKind::Counter,
                       "Readings the local history could not keep.", dropped}});
}

// The connection state becomes a gauge of 1 or 0, the two message counts become counters. As
// above, the exact-text test repeats these strings.
TFakeOutput MqttOutput(bool connected, std::uint64_t published, std::uint64_t dropped) {
  return TFakeOutput(
      {{"tezora_poll_mqtt_connected", TMetricKind::Gauge,
        "1 while the daemon is connected to the MQTT broker, else 0.", connected ? 1u : 0u},
       {"tezora_poll_mqtt_messages_published_total", TMetricKind::Counter,
        "MQTT messages the broker acknowledged.", published},
       {"tezora_poll_mqtt_messages_dropped_total", TMetricKind::Counter,
        "Readings dropped unsent from the full MQTT queue while the broker was away.", dropped}});
}

// 2024-05-01T12:00:00.123Z
const TWallClock::time_point Noon{1714564800123ms};

// A value is an integer with its count of decimals, so raw 2301 with 1 decimal is 230.1. Setting a
// slot leaves the others as they were, and a slot that was not set counts as not read.
void Set(TMeterReading& poll, TPanel panel, std::int64_t raw, int decimals) {
  poll.Values[static_cast<std::size_t>(panel)] = TMeterValue{raw, decimals};
}

// A poll that got no connection: it carries no values and no group failures. The states count it
// as one error of stage connect and show tezora_up 0; its duration is still reported, as 2.
TMeterReading Unreached() {
  TMeterReading poll;
  poll.Time = Noon;
  poll.Duration = 2s;
  poll.ConnectError = "Could not connect to 127.0.0.1:9: Connection refused";
  return poll;
}

// Every value read, with the group failures given.
TMeterReading FullRead(std::vector<TGroupFailure> failures = {}) {
  TMeterReading poll;
  poll.Time = Noon;
  poll.Duration = 1250ms;
  // Adding the register number makes the values of different registers differ, so a mixed-up
  // register shows. The probe test expects tariff 2 of the two-tariff count to be 396000 J, which
  // is raw 110, that is 0.110 kWh times 3600000.
  for (const TValueRow& row : MeterValues) Set(poll, row.Panel, 100 + row.Register, row.Decimals);
  // Failures given here do not take any value away. A caller that wants a group really missing
  // must also reset its values, as MixedFleet does for the currents.
  poll.Failures = std::move(failures);
  return poll;
}

// "name{labels}" -> value text, of every sample line.
std::map<std::string, std::string> Samples(std::string_view text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // HELP, TYPE, UNIT and EOF lines all begin with a hash, so what is left is samples.
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because a label value may hold spaces itself, as the meter
    // named "never polled" does. This relies on samples without a timestamp after the value.
    const auto space = line.rfind(' ');
    // A series that came twice would keep its last value here without complaint; finding
    // duplicates is left to ExpectWellGrouped.
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// An absent series gives nullopt, which keeps "no sample" apart from a sample of 0. The value is
// returned as a copy because the map lives only in this call.
std::optional<std::string> Sample(std::string_view text, const std::string& series) {
  const auto samples = Samples(text);
  const auto found = samples.find(series);
  if (found == samples.end()) return std::nullopt;
  return found->second;
}

// The rules of the format that promtool does not check: one TYPE per family
// before its samples, the samples of a family together, no series twice.
void ExpectWellGrouped(std::string_view text) {
  std::set<std::string> families;
  std::set<std::string> series;
  std::string current;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      // Cuts out the family name: the prefix is 7 characters long, so in "# TYPE tezora_up gauge"
      // the name runs from position 7 to the space at 16, 9 characters.
      current = line.substr(7, line.find(' ', 7) - 7);
      // A family whose samples were split in two blocks would need a second TYPE line, and the
      // failed insertion reports it.
      EXPECT_TRUE(families.insert(current).second) << "second TYPE of " << current;
      continue;
    }
    if (line.starts_with("#")) continue;
    const std::string key = line.substr(0, line.rfind(' '));
    // A prefix is compared, not the whole name, because samples may add to the family name:
    // _bucket, _sum and _count of a histogram, or _total and _info in OpenMetrics.
    EXPECT_TRUE(key.starts_with(current)) << key << " outside its family " << current;
    EXPECT_TRUE(series.insert(key).second) << "second sample of " << key;
  }
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(MetricsText, KnownStatesRenderExactly) {
  TFleet registry;
  // The labels are given as zone, then site, but the expected text has site first: they come out
  // sorted by name. The value of site holds a quote, a backslash and a line break, the three
  // characters the format escapes.
  const std::size_t north = registry.AddMeter("north", {{"zone", "1"}, {"site", "a\"b\\c\nd"}});
  // This meter gets one failed poll, so it must have no last-success sample and no measured
  // values, rather than zeros.
  const std::size_t south = registry.AddMeter("south");

  TMeterReading poll;
  poll.Time = Noon;
  poll.Duration = 1250ms;
  Set(poll, TPanel::VoltageA, 2301, 1);
  // Whole values print without a decimal point: 230 with 0 decimals gives 230, and 2290 with 1
  // decimal on the next line gives 229.
  Set(poll, TPanel::VoltageB, 230, 0);
  Set(poll, TPanel::VoltageC, 2290, 1);
  Set(poll, TPanel::CurrentA, 52, 1);
  // A current of 0 was read, so it must have a sample; a missing value has none.
  Set(poll, TPanel::CurrentB, 0, 1);
  Set(poll, TPanel::CurrentC, 100, 1);
  Set(poll, TPanel::PowerFactorA, 95, 2);
  Set(poll, TPanel::PowerFactorB, 100, 2);
  Set(poll, TPanel::PowerFactorC, 7, 2);
  // Energy is read in kWh and published in joules: 123456 with 3 decimals is 123.456 kWh, times
  // 3600000 gives 444441600. The energy registers not set here must have no sample.
  Set(poll, TPanel::Energy3T1, 123456, 3);
  Set(poll, TPanel::Energy2T2, 1, 3);
  // Errors are counted per failed group and stage, giving timeout 2 and reply 1. The meter still
  // counts as up, since other groups were read.
  poll.Failures = {{"energy 7", "no reply within 1000 ms", TFailureStage::Timeout},
                   {"energy 8", "no reply within 1000 ms", TFailureStage::Timeout},
                   {"energy 9", "wrong register", TFailureStage::Reply}};
  registry.Meter(north).Update(poll);
  registry.Meter(south).Update(Unreached());

  TDaemonMetrics& daemon = registry.Daemon();
  daemon.Version = "1.2.3";
  daemon.ReadsInFlight = 2;
  // Buckets are cumulative. 3 ms and -1 ms fall under 0.005 (2), 40 ms joins at 0.05 (3) and 2 s
  // at 2.5 (4). The negative lag counts as zero in the sum: 3 + 40 + 2000 ms is 2.043, not 2.042.
  for (const auto lag : {3ms, 40ms, 2000ms, -1ms}) daemon.Lag.Observe(lag);
  daemon.StartTime = Noon - 1h;
  const TFakeOutput history = HistoryOutput(1, 4);
  const TFakeOutput mqtt = MqttOutput(true, 12, 3);
  // The list holds plain pointers, so both outputs must live until the rendering is done. Their
  // families appear in this order, after the build info and before the start time.
  const std::vector<const TFiguresSource*> outputs{&history, &mqtt};

  std::string text;
  RenderMetrics(registry, outputs, text);
  EXPECT_EQ(
      text,
      R"~(# HELP tezora_up 1 when the meter's last poll connected and read at least one group of values, else 0.
# TYPE tezora_up gauge
tezora_up{meter="north",site="a\"b\\c\nd",zone="1"} 1
tezora_up{meter="south"} 0
# HELP tezora_read_duration_seconds How long the meter's last poll took.
# TYPE tezora_read_duration_seconds gauge
tezora_read_duration_seconds{meter="north",site="a\"b\\c\nd",zone="1"} 1.25
tezora_read_duration_seconds{meter="south"} 2
# HELP tezora_read_errors_total Failures polling the meter, by stage: connect (not reached), or one per group of values left unread by a broken connection, a time-out, a bad packet or an unusable reply (also a value held back: an energy below the last one, or one that cannot be published).
# TYPE tezora_read_errors_total counter
tezora_read_errors_total{meter="north",site="a\"b\\c\nd",zone="1",stage="connect"} 0
tezora_read_errors_total{meter="north",site="a\"b\\c\nd",zone="1",stage="connection"} 0
tezora_read_errors_total{meter="north",site="a\"b\\c\nd",zone="1",stage="timeout"} 2
tezora_read_errors_total{meter="north",site="a\"b\\c\nd",zone="1",stage="packet"} 0
tezora_read_errors_total{meter="north",site="a\"b\\c\nd",zone="1",stage="reply"} 1
tezora_read_errors_total{meter="south",stage="connect"} 1
tezora_read_errors_total{meter="south",stage="connection"} 0
tezora_read_errors_total{meter="south",stage="timeout"} 0
tezora_read_errors_total{meter="south",stage="packet"} 0
tezora_read_errors_total{meter="south",stage="reply"} 0
# HELP tezora_last_success_timestamp_seconds When the meter's last poll with tezora_up 1 started, in seconds since the epoch.
# TYPE tezora_last_success_timestamp_seconds gauge
tezora_last_success_timestamp_seconds{meter="north",site="a\"b\\c\nd",zone="1"} 1714564800.123
# HELP tezora_missed_polls Polls in a row with tezora_up 0.
# TYPE tezora_missed_polls gauge
tezora_missed_polls{meter="north",site="a\"b\\c\nd",zone="1"} 0
tezora_missed_polls{meter="south"} 1
# HELP tezora_voltage_volts Phase voltage at the meter's last poll that read it; cached, so no timestamp; gone after 3 polls in a row without it.
# TYPE tezora_voltage_volts gauge
tezora_voltage_volts{meter="north",site="a\"b\\c\nd",zone="1",phase="a"} 230.1
tezora_voltage_volts{meter="north",site="a\"b\\c\nd",zone="1",phase="b"} 230
tezora_voltage_volts{meter="north",site="a\"b\\c\nd",zone="1",phase="c"} 229
# HELP tezora_current_amperes Phase current at the meter's last poll that read it; cached, so no timestamp; gone after 3 polls in a row without it.
# TYPE tezora_current_amperes gauge
tezora_current_amperes{meter="north",site="a\"b\\c\nd",zone="1",phase="a"} 5.2
tezora_current_amperes{meter="north",site="a\"b\\c\nd",zone="1",phase="b"} 0
tezora_current_amperes{meter="north",site="a\"b\\c\nd",zone="1",phase="c"} 10
# HELP tezora_power_factor Phase power factor at the meter's last poll that read it; cached, so no timestamp; gone after 3 polls in a row without it.
# TYPE tezora_power_factor gauge
tezora_power_factor{meter="north",site="a\"b\\c\nd",zone="1",phase="a"} 0.95
tezora_power_factor{meter="north",site="a\"b\\c\nd",zone="1",phase="b"} 1
tezora_power_factor{meter="north",site="a\"b\\c\nd",zone="1",phase="c"} 0.07
# HELP tezora_energy_joules_total Energy register of the three-tariff (count 3) or two-tariff (count 2) count at the meter's last poll that read it; cached, so no timestamp; gone after 3 polls in a row without it.
# TYPE tezora_energy_joules_total counter
tezora_energy_joules_total{meter="north",site="a\"b\\c\nd",zone="1",count="3",tariff="1"} 444441600
tezora_energy_joules_total{meter="north",site="a\"b\\c\nd",zone="1",count="2",tariff="2"} 3600
# HELP tezora_poll_meters Meters the daemon polls.
# TYPE tezora_poll_meters gauge
tezora_poll_meters 2
# HELP tezora_poll_reads_in_flight Readings of meters running now.
# TYPE tezora_poll_reads_in_flight gauge
tezora_poll_reads_in_flight 2
# HELP tezora_poll_lag_seconds How late readings started versus their schedule.
# TYPE tezora_poll_lag_seconds histogram
tezora_poll_lag_seconds_bucket{le="0.005"} 2
tezora_poll_lag_seconds_bucket{le="0.01"} 2
tezora_poll_lag_seconds_bucket{le="0.025"} 2
tezora_poll_lag_seconds_bucket{le="0.05"} 3
tezora_poll_lag_seconds_bucket{le="0.1"} 3
tezora_poll_lag_seconds_bucket{le="0.25"} 3
tezora_poll_lag_seconds_bucket{le="0.5"} 3
tezora_poll_lag_seconds_bucket{le="1"} 3
tezora_poll_lag_seconds_bucket{le="2.5"} 4
tezora_poll_lag_seconds_bucket{le="5"} 4
tezora_poll_lag_seconds_bucket{le="10"} 4
tezora_poll_lag_seconds_bucket{le="30"} 4
tezora_poll_lag_seconds_bucket{le="60"} 4
tezora_poll_lag_seconds_bucket{le="+Inf"} 4
tezora_poll_lag_seconds_sum 2.043
tezora_poll_lag_seconds_count 4
# HELP tezora_poll_build_info The daemon's version in its label; always 1.
# TYPE tezora_poll_build_info gauge
tezora_poll_build_info{version="1.2.3"} 1
# HELP tezora_poll_history_write_errors_total Failed writes to the local history.
# TYPE tezora_poll_history_write_errors_total counter
tezora_poll_history_write_errors_total 1
# HELP tezora_poll_history_rows_dropped_total Readings the local history could not keep.
# TYPE tezora_poll_history_rows_dropped_total counter
tezora_poll_history_rows_dropped_total 4
# HELP tezora_poll_mqtt_connected 1 while the daemon is connected to the MQTT broker, else 0.
# TYPE tezora_poll_mqtt_connected gauge
tezora_poll_mqtt_connected 1
# HELP tezora_poll_mqtt_messages_published_total MQTT messages the broker acknowledged.
# TYPE tezora_poll_mqtt_messages_published_total counter
tezora_poll_mqtt_messages_published_total 12
# HELP tezora_poll_mqtt_messages_dropped_total Readings dropped unsent from the full MQTT queue while the broker was away.
# TYPE tezora_poll_mqtt_messages_dropped_total counter
tezora_poll_mqtt_messages_dropped_total 3
# HELP tezora_poll_start_time_seconds When the daemon started, in seconds since the epoch.
# TYPE tezora_poll_start_time_seconds gauge
tezora_poll_start_time_seconds 1714561200.123
)~");
}

// One reading: its failures are a gauge, and nothing speaks of a schedule.
TEST(MetricsText, ProbeHasNoMeterLabelNorScheduleFigures) {
  std::string text;
  RenderProbe(Unreached(), text);
  const auto samples = Samples(text);
  // The whole map is compared, so an extra series fails as well: a meter that was not reached must
  // show neither a last success nor any measured value.
  EXPECT_EQ(samples, (std::map<std::string, std::string>{
                         {"tezora_up", "0"},
                         {"tezora_read_duration_seconds", "2"},
                         {R"(tezora_read_errors{stage="connect"})", "1"},
                         {R"(tezora_read_errors{stage="connection"})", "0"},
                         {R"(tezora_read_errors{stage="timeout"})", "0"},
                         {R"(tezora_read_errors{stage="packet"})", "0"},
                         {R"(tezora_read_errors{stage="reply"})", "0"},
                     }));
  EXPECT_NE(text.find("\n# TYPE tezora_read_errors gauge\n"), std::string::npos) << text;

  RenderProbe(FullRead(), text);
  // These words are searched in the whole text, help lines included. So "poll" rules out the
  // daemon's own tezora_poll families and also help texts that speak of the last poll.
  for (const std::string_view schedule : {"_errors_total", "missed", "poll", "cached"})
    EXPECT_EQ(text.find(schedule), std::string::npos) << schedule << " in\n" << text;
  EXPECT_EQ(Sample(text, "tezora_up"), "1");
  EXPECT_EQ(Sample(text, R"(tezora_power_factor{phase="c"})"), "1");
  // Register 10 was read as raw 110, that is 110 Wh, and 110 times 3600 J is 396000.
  EXPECT_EQ(Sample(text, R"(tezora_energy_joules_total{count="2",tariff="2"})"), "396000");
  EXPECT_EQ(Sample(text, "tezora_last_success_timestamp_seconds"), "1714564800.123");
}

// Meters read fully, in part, not at all and never, with odd label values.
TFleet MixedFleet() {
  TFleet registry;
  registry.AddMeter("full", {{"site", "Пловдив"}, {"odd", "q\"b\\s\nn"}});
  registry.AddMeter("partial");
  // An empty label value is accepted, unlike an empty label name or an empty meter name, which the
  // test of refused labels expects to throw.
  registry.AddMeter("unreached", {{"site", ""}});
  // Added but given no update, so the renderer also meets a state that has had no poll at all.
  registry.AddMeter("never polled");
  registry.Meter(0).Update(FullRead());
  TMeterReading partial =
      FullRead({{"current", "no reply within 1000 ms", TFailureStage::Timeout}});
  // The failure alone would leave the currents in the reading, so they are reset to match it.
  for (const TPanel panel : {TPanel::CurrentA, TPanel::CurrentB, TPanel::CurrentC})
    partial.Values[static_cast<std::size_t>(panel)].reset();
  registry.Meter(1).Update(partial);
  registry.Meter(2).Update(Unreached());
  registry.Daemon().Lag.Observe(120ms);
  registry.Daemon().StartTime = Noon;
  return registry;
}

TEST(MetricsText, PromtoolPassesAMixedFleet) {
  TFleet registry = MixedFleet();

  std::string fleet;
  RenderMetrics(registry, fleet);
  // The overload without outputs must not invent their families, not even with zeros.
  EXPECT_EQ(fleet.find("mqtt"), std::string::npos) << "without MQTT output, no MQTT families";
  const TFakeOutput history = HistoryOutput(0, 0);
  const TFakeOutput mqtt = MqttOutput(false, 0, 0);
  const std::vector<const TFiguresSource*> outputs{&history, &mqtt};
  std::string withMqtt;
  RenderMetrics(registry, outputs, withMqtt);
  std::string probe;
  RenderProbe(FullRead(), probe);
  for (const std::string* text : {&fleet, &withMqtt, &probe}) {
    SCOPED_TRACE(*text);
    // Stands before the search for promtool, because GTEST_SKIP returns from the test: the
    // grouping is checked even on a machine without the tool.
    ExpectWellGrouped(*text);

    // The path is set by the build as a macro; an empty one means that no promtool was found.
    const std::string promtool = TEZORA_PROMTOOL;
    if (promtool.empty()) GTEST_SKIP() << "promtool not found (Debian package prometheus)";
    const auto dir = std::filesystem::temp_directory_path();
    // The random number keeps test runs going on at the same time from sharing files in the common
    // temporary folder.
    const std::string stem = "tezora_metrics_" + std::to_string(std::random_device{}());
    const auto input = dir / (stem + ".prom");
    const auto verdict = dir / (stem + ".out");
    // The temporary stream is closed at the end of this statement, so the text is completely on
    // disk before the command reads it.
    std::ofstream(input, std::ios::binary) << *text;
    // promtool reads the text from its standard input. Its output and its errors both go to the
    // verdict file, so that a failure can show what it said.
    const std::string command = "'" + promtool + "' check metrics < '" + input.string() + "' > '" +
                                verdict.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream verdictFile(verdict);
    const std::string said{std::istreambuf_iterator<char>(verdictFile), {}};
    std::filesystem::remove(input);
    std::filesystem::remove(verdict);
    EXPECT_EQ(status, 0) << said;
    // Silence is demanded besides the exit status, so any remark about the text fails the test.
    EXPECT_EQ(said, "");
  }
}

// OpenMetrics carries the same samples as the text format, under its own
// family names, types and units; the python parser reads it in the daemon's
// own test.
TEST(MetricsText, OpenMetricsHasTheSameSamplesInItsOwnFamilies) {
  TFleet registry = MixedFleet();
  // A second lag, besides the 120 ms of the mixed fleet, so that the histograms compared hold more
  // than one step.
  registry.Daemon().Lag.Observe(3s);
  const TFakeOutput history = HistoryOutput(0, 0);
  const TFakeOutput mqtt = MqttOutput(false, 0, 0);
  const std::vector<const TFiguresSource*> outputs{&history, &mqtt};
  std::string text;
  std::string open;
  RenderMetrics(registry, outputs, text);
  RenderMetrics(registry, outputs, open, TMetricsFormat::OpenMetrics);
  SCOPED_TRACE(open);
  ExpectWellGrouped(open);

  // Whole bounds of the histogram are "1.0" there, "1" here.
  std::string wholeBounds = text;
  for (const std::string bound : {"1", "5", "10", "30", "60"}) {
    // The closing quote belongs to the search: without it, the bound 1 would also match the start
    // of 10. One replacement per bound is enough, as the text has a single histogram without other
    // labels.
    const std::string from = "le=\"" + bound + "\"";
    const auto at = wholeBounds.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    wholeBounds.replace(at, from.size(), "le=\"" + bound + ".0\"");
  }
  // Names, labels and value texts must be equal on both sides. Comment lines are left out by
  // Samples, so the differing family names are checked separately below.
  EXPECT_EQ(Samples(open), Samples(wholeBounds));

  // Entries spanning two lines also fix what follows directly: the power factor has its sample
  // right after TYPE, hence no UNIT line, while the volts, joules and seconds have one.
  for (const std::string_view lines : {
           "# TYPE tezora_read_errors counter\n",
           "# TYPE tezora_energy_joules counter\n# UNIT tezora_energy_joules joules\n",
           "# TYPE tezora_voltage_volts gauge\n# UNIT tezora_voltage_volts volts\n",
           "# TYPE tezora_poll_lag_seconds histogram\n# UNIT tezora_poll_lag_seconds seconds\n",
           "# TYPE tezora_power_factor gauge\ntezora_power_factor{",
           "# TYPE tezora_poll_build info\ntezora_poll_build_info{",
           "# TYPE tezora_poll_mqtt_messages_published counter\n",
       })
    EXPECT_NE(open.find(lines), std::string::npos) << lines;
  // In OpenMetrics a counter's family is named without _total; that ending belongs to its samples.
  EXPECT_EQ(open.find("_total counter"), std::string::npos);
  EXPECT_TRUE(open.ends_with("\n# EOF\n"));
  // The end mark with its line break is 6 characters, so finding the first one at size minus 6
  // proves it is there once, at the very end.
  EXPECT_EQ(open.find("# EOF"), open.size() - 6);
  EXPECT_EQ(text.find("EOF"), std::string::npos);

  std::string probe;
  RenderProbe(FullRead(), probe, TMetricsFormat::OpenMetrics);
  EXPECT_NE(probe.find("# TYPE tezora_read_errors gauge\n"), std::string::npos) << probe;
  EXPECT_TRUE(probe.ends_with("\n# EOF\n")) << probe;
}

TEST(MetricsText, LabelsPrometheusWouldRefuseAreRaised) {
  // The first three are not valid label names and two leading underscores are reserved. The rest
  // are labels the families set themselves, so a user's label of that name would put the same
  // label twice on a sample.
  for (const std::string name :
       {"", "1a", "a-b", "__x", "meter", "phase", "count", "tariff", "stage"}) {
    SCOPED_TRACE(name);
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_THROW((TMeterState("m", {{name, "v"}})), ETzMetricLabel);
  }
  // Not UTF-8: a stray continuation byte, an overlong "/", a surrogate, past
  // U+10FFFF, a sequence cut short.
  for (const std::string value :
       {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    SCOPED_TRACE(value);
    EXPECT_THROW((TMeterState("m", {{"site", value}})), ETzMetricLabel);
    // The meter's name becomes a label value too, so it has to pass the same UTF-8 check.
    EXPECT_THROW(TMeterState{value}, ETzMetricLabel);
  }
  EXPECT_THROW(TMeterState(""), ETzMetricLabel);

  TFleet registry;
  registry.AddMeter("m");
  // Two meters of one name would give the same series twice, as the name is what tells them apart.
  EXPECT_THROW(registry.AddMeter("m"), ETzMetricLabel);

  // A refused change keeps the labels the meter had.
  TMeterState meter("m", {{"site", "€ 𝄞"}});
  // Both names are refused, le because histograms use it for their bounds. The next check shows
  // that the old label text is left whole, with nothing half changed.
  EXPECT_THROW((meter.SetLabels({{"le", "1"}, {"meter", "x"}})), ETzMetricLabel);
  EXPECT_EQ(MeterLabelText(meter), R"(meter="m",site="€ 𝄞")");
}

// A renderer kept from one scrape to the next keeps each meter's label text:
// it must show the labels as they are after a change, and after meters
// before it left or joined, as a renderer that keeps nothing does.
TEST(MetricsText, AKeptRendererFollowsLabelsAndMeters) {
  const auto meter = [](std::string name, TMeterLabels labels = {}) {
    return TFleetMeter{{std::move(name), {"10.0.0.5", 4001}, std::nullopt}, std::move(labels)};
  };
  // The steps change what a kept text could be wrong about: b gains a label in its place, then a
  // leaves and the others move up, then b leaves, d joins and a comes back last with another
  // label.
  const std::vector<TFleetMeter> steps[] = {
      {meter("a", {{"site", "x"}}), meter("b"), meter("c", {{"site", "z"}})},
      {meter("a", {{"site", "x"}}), meter("b", {{"site", "y"}}), meter("c", {{"site", "z"}})},
      {meter("b", {{"site", "y"}}), meter("c", {{"site", "z"}})},
      {meter("c", {{"site", "z"}}), meter("d"), meter("a", {{"site", "w"}})},
  };
  TFleet fleet;
  // Lives across all steps so that it carries its kept texts along, while RenderMetrics below
  // gives the text to compare with.
  TMetricsRenderer renderer;
  std::string kept;
  std::string fresh;
  for (std::size_t step = 0; step < std::size(steps); ++step) {
    SCOPED_TRACE(step);
    fleet.Take(steps[step]);
    for (const TFleetMeter& each : steps[step]) {
      TMeterReading poll = FullRead();
      // The update is given no index, so the target in the reading is what tells the fleet which
      // meter it belongs to.
      poll.Target = each.Target;
      fleet.Update(AsRead(poll));
    }
    renderer.Render(fleet, kept);
    RenderMetrics(fleet, fresh);
    EXPECT_EQ(kept, fresh);
  }
  EXPECT_EQ(Sample(kept, R"(tezora_up{meter="a",site="w"})"), "1");
  EXPECT_EQ(Sample(kept, R"(tezora_up{meter="d"})"), "1");
  // A meter that left the fleet must leave the text as well, not stay with its last value.
  EXPECT_EQ(Sample(kept, R"(tezora_up{meter="b",site="y"})"), std::nullopt);

  // A change of labels on the state itself is seen too.
  fleet.Meter(*fleet.Find("d")).SetLabels({{"site", "v"}});
  renderer.Render(fleet, kept);
  EXPECT_EQ(Sample(kept, R"(tezora_up{meter="d",site="v"})"), "1");
}

// A poll of one meter: 'R' reads voltage a (and the rest), 'M' reaches the
// meter but not voltage a, 'D' does not reach it.
TEST(MeterState, AMissedValueGoesAfterThreeMissedPolls) {
  struct TCase {
    std::string_view Name;
    std::string_view Polls;
    std::string_view Present;  // '1' where voltage a is rendered after that poll
  };
  // In "RMMM" the value read first stays through two misses and goes with the third. In "RMMRMMM"
  // the read at position 3 resets the count, so the value stays at positions 4 and 5 and goes at
  // 6.
  const TCase cases[] = {
      {"three failed groups", "RMMM", "1110"},
      {"three polls not reached", "RDDD", "1110"},
      {"misses of both kinds count together", "RMDM", "1110"},
      {"a read in between starts the count again", "RMMRMMM", "1111110"},
      {"never read", "MDM", "000"},
      {"back after it went", "RDDDR", "11101"},
  };
  const std::string voltageA = R"(tezora_voltage_volts{meter="m",phase="a"})";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFleet registry;
    TMeterState& meter = registry.Meter(registry.AddMeter("m"));
    std::string lastRead;
    std::string text;
    for (std::size_t i = 0; i < c.Polls.size(); ++i) {
      TMeterReading poll = c.Polls[i] == 'D' ? Unreached() : FullRead();
      if (c.Polls[i] == 'R') {
        // Every read brings another voltage, so an old value cannot pass for a new one: at
        // position 4 the raw 2341 with 1 decimal must print as 234.1, which is what lastRead
        // holds.
        Set(poll, TPanel::VoltageA, static_cast<std::int64_t>(2301 + 10 * i), 1);
        lastRead = std::to_string(230 + i) + ".1";
      } else if (c.Polls[i] == 'M') {
        // Takes away just voltage a. The other values are still read, so the poll counts as up
        // although this value was missed.
        poll.Values[static_cast<std::size_t>(TPanel::VoltageA)].reset();
      }
      meter.Update(poll);
      RenderMetrics(registry, text);
      SCOPED_TRACE(i);
      // While the value is missed but kept, the text must show the last one read; after the third
      // miss there must be no sample at all.
      EXPECT_EQ(Sample(text, voltageA),
                c.Present[i] == '1' ? std::optional(lastRead) : std::nullopt);
      EXPECT_EQ(Sample(text, R"(tezora_up{meter="m"})"), c.Polls[i] == 'D' ? "0" : "1");
    }
  }
}

TEST(MeterState, AnEnergyBelowTheKeptOneIsHeldBack) {
  struct TCase {
    std::string_view Name;
    // Written in Wh because the reading carries 3 decimals of a kWh: 1000 is 1.000 kWh and must
    // render as 3600000 J.
    std::vector<std::int64_t> Readings;                // energy3_t1 in Wh
    std::vector<std::optional<std::string>> Rendered;  // in J
    std::uint64_t ReplyErrors;
    std::vector<std::optional<std::string>> Held;  // the acceptance's reason at each
  };
  const std::string below10 = "energy3_t1: 0.010 kWh is below the last 5.000 kWh";
  // In the last case 5000 is kept while 10 is held back twice. The third 10 is still held back,
  // but it is also the third miss, so the old value goes. The next reading, 11, has nothing to be
  // compared with and starts the series again at 39600 J.
  const TCase cases[] = {
      {"a glitch below",
       {1000, 990, 1010},
       {"3600000", "3600000", "3636000"},
       1,
       {{}, "energy3_t1: 0.990 kWh is below the last 1.000 kWh", {}}},
      {"equal is no glitch", {1000, 1000}, {"3600000", "3600000"}, 0, {{}, {}}},
      {"an exchanged meter starts again once the old value went",
       {5000, 10, 10, 10, 11},
       {"18000000", "18000000", "18000000", std::nullopt, "39600"},
       3,
       {{}, below10, below10, below10, {}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFleet registry;
    TMeterState& meter = registry.Meter(registry.AddMeter("m"));
    // The guard remembers what it accepted from one reading to the next, so one guard must serve
    // the whole case and see its readings in order.
    TEnergyGuard guard;
    std::string text;
    for (std::size_t i = 0; i < c.Readings.size(); ++i) {
      TMeterReading poll = FullRead();
      Set(poll, TPanel::Energy3T1, c.Readings[i], 3);
      // Acceptance comes before the update: the state is given the accepted reading, so that a
      // held-back energy counts as a miss there and not as a lower value.
      const TAcceptedReading accepted = guard.Accept(poll);
      EXPECT_EQ(accepted.HeldText(), c.Held[i]) << "after reading " << i;
      EXPECT_EQ(accepted.ErrorText(), c.Held[i]) << "the reading had no failure of its own";
      meter.Update(accepted);
      RenderProbe(poll, text);  // a probe sees the reading as it came
      // For the reading of 990 Wh the probe shows 3564000 J, while the metrics of the same poll
      // keep 3600000 J. Accept must therefore leave the reading it was given unchanged.
      EXPECT_EQ(Sample(text, R"(tezora_energy_joules_total{count="3",tariff="1"})"),
                std::to_string(c.Readings[i] * 3600));
      RenderMetrics(registry, text);
      EXPECT_EQ(Sample(text, R"(tezora_energy_joules_total{meter="m",count="3",tariff="1"})"),
                c.Rendered[i])
          << "after reading " << i;
    }
    // Each value held back counts as one error of stage reply, which gives 1, 0 and 3 for the
    // three cases.
    EXPECT_EQ(meter.Errors(TErrorStage::Reply), c.ReplyErrors);
  }
}

// Counter samples of a series never go down while the series is there,
// whatever the polls bring.
TEST(MeterState, CountersNeverDecrease) {
  TFleet registry;
  for (const char* name : {"a", "b", "c"}) registry.AddMeter(name);
  // One guard per meter, matched by index: a guard shared between meters would judge one meter's
  // energy by another's.
  std::vector<TEnergyGuard> guards(registry.Meters().size());
  // The seed is fixed, so a failing sequence comes back the same on the next run.
  std::mt19937 random(20240501);
  std::map<std::string, double> last;
  std::int64_t energy = 100000;
  std::string text;
  const TFailureStage stages[] = {TFailureStage::Connection, TFailureStage::Timeout,
                                  TFailureStage::Packet, TFailureStage::Reply};
  for (int round = 0; round < 200; ++round) {
    for (std::size_t m = 0; m < registry.Meters().size(); ++m) {
      TMeterReading poll = random() % 5 == 0 ? Unreached() : FullRead();
      // The step lies between -10 and 39, so the energy mostly rises and at times falls. The cast
      // comes before the subtraction because the generator's type is unsigned and a negative step
      // would wrap.
      energy += static_cast<std::int64_t>(random() % 50) - 10;  // now and then a glitch below
      for (const TValueRow& row : MeterValues) {
        auto& value = poll.Values[static_cast<std::size_t>(row.Panel)];
        // Slots without a value stay empty, so a poll that did not reach its meter is not given
        // energies here.
        if (value && row.Quantity == TQuantity::Energy) value = TMeterValue{energy, 3};
        if (value && random() % 4 == 0) {
          value.reset();
          // Every value taken away gets a failure of a random stage, which makes all the group
          // error counters move.
          poll.Failures.push_back({std::string(row.Group), "failed", stages[random() % 4]});
        }
      }
      registry.Meter(m).Update(guards[m].Accept(poll));
    }
    RenderMetrics(registry, text);
    std::map<std::string, double> now;
    for (const auto& [series, value] : Samples(text)) {
      // Series with _total in their name are the counters here; gauges may go down freely.
      if (series.find("_total") == std::string::npos) continue;
      now[series] = std::stod(value);
      const auto before = last.find(series);
      if (before != last.end()) {
        EXPECT_GE(now[series], before->second) << series;
      }
    }
    // Replacing the map, not merging into it, forgets series that were absent this round. A series
    // that went and came back may thus start lower, as it does after a meter is exchanged.
    last = std::move(now);
  }
}

TEST(MetricsText, ValuesPrintExactly) {
  struct TCase {
    TPanel Panel;
    TMeterValue Value;
    std::optional<std::string_view> Text;  // none: no sample
  };
  constexpr auto Huge = std::numeric_limits<std::int64_t>::max();
  constexpr auto Least = std::numeric_limits<std::int64_t>::min();
  // Values near the limits of 64 bits show that no double is used on the way: 922337203685477.5807
  // has more digits than one holds. For energies, 5 with 4 decimals is 0.0005 kWh, or 1800 J. The
  // largest raw energy has no sample, since its joules do not fit in 64 bits.
  const TCase cases[] = {
      {TPanel::VoltageA, {2301, 1}, "230.1"},
      {TPanel::VoltageA, {230, 0}, "230"},
      {TPanel::VoltageA, {2300, 1}, "230"},
      {TPanel::VoltageA, {0, 3}, "0"},
      {TPanel::VoltageA, {-15, 1}, "-1.5"},
      {TPanel::VoltageA, {Least, 0}, "-9223372036854775808"},
      {TPanel::VoltageA, {Huge, 4}, "922337203685477.5807"},
      {TPanel::VoltageA, {1, 18}, "0.000000000000000001"},
      {TPanel::VoltageA, {12, -2}, "1200"},
      {TPanel::VoltageA, {1, 40}, std::nullopt},
      {TPanel::CurrentB, {1005, 2}, "10.05"},
      {TPanel::PowerFactorC, {5, 2}, "0.05"},
      {TPanel::PowerFactorC, {100, 2}, "1"},
      {TPanel::Energy3T1, {123456, 3}, "444441600"},
      {TPanel::Energy3T1, {1, 3}, "3600"},
      {TPanel::Energy3T1, {5, 4}, "1800"},
      {TPanel::Energy3T1, {1, 9}, "0.0036"},
      {TPanel::Energy3T1, {1, 0}, "3600000"},
      {TPanel::Energy3T1, {Huge, 3}, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Value.Raw) + "e-" + std::to_string(c.Value.Decimals));
    TMeterReading poll;
    poll.Values[static_cast<std::size_t>(c.Panel)] = c.Value;
    std::string text;
    RenderProbe(poll, text);
    // A value that cannot be published is counted as held back by the acceptance step, and the
    // probe, which gets the raw reading, must leave out the same one.
    EXPECT_EQ(AsRead(poll).HeldBack(), c.Text ? 0u : 1u) << "decided by the acceptance step";
    const auto samples = Samples(text);
    std::optional<std::string> found;
    // The reading has a single value, so at most one series matches these prefixes; the remaining
    // samples of a probe, such as tezora_up or the duration, do not. If none matches, found stays
    // empty, as the cases without a text expect.
    for (const auto& [series, value] : samples)
      if (series.starts_with("tezora_voltage") || series.starts_with("tezora_current") ||
          series.starts_with("tezora_power") || series.starts_with("tezora_energy"))
        found = value;
    EXPECT_EQ(found, c.Text);
  }
}

}  // namespace
}  // namespace tezora
