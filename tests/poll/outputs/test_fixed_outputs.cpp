// The bytes tezora-poll gives of a fixed run: a configuration, four rounds of
// readings and the daemon's figures, through the acceptance step, the fleet
// and the history as the daemon feeds them. /metrics (both formats, after
// every round), /probe of the last round's readings and the history file
// must stay what the files in tests/poll/outputs/fixed hold: scrapers, dashboards and
// stored histories depend on every byte. TEZORA_UPDATE_FIXED=1 rewrites them
// after a change that means to alter them.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "poll/config/uPollConfig.h"
#include "poll/fleet/uAcceptance.h"
#include "poll/outputs/history/uHistorySink.h"
#include "poll/outputs/metrics/uMetrics.h"
#include "poll/outputs/mqtt/uMqttSink.h"

namespace tezora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path FixedDir = TEZORA_FIXED_OUTPUTS_DIR;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Compares `bytes` with the kept file `name`, or rewrites it when asked to.
void ExpectKept(const std::string& name, const std::string& bytes) {
  const fs::path kept = FixedDir / name;
  if (std::getenv("TEZORA_UPDATE_FIXED")) {
    WriteFile(kept, bytes);
    return;
  }
  ASSERT_TRUE(fs::exists(kept)) << kept << " is missing: TEZORA_UPDATE_FIXED=1 writes it";
  const std::string want = ReadFile(kept);
  if (bytes == want) return;
  const fs::path got = fs::path(TEZORA_FIXED_OUTPUTS_BINARY_DIR) / name;
  WriteFile(got, bytes);
  ADD_FAILURE() << name << " differs from the kept one; what it is now: " << got;
}

constexpr const char* Config = R"(interval: 15s
history: history.sqlite
meters:
  - {name: board-1, address: "192.168.0.10:4001", net: 5, labels: {site: plant-1}}
  - name: board-2
    address: "192.168.0.11:4001"
    labels: {site: plant-1, room: "Цех 2"}
  - {name: "odd \"one\"", address: "192.168.0.12:4001", labels: {note: "a\\b\nc"}}
  - {name: down, address: "192.168.0.13:4001"}
  - {name: bus-2, address: "serial:/dev/ttyUSB0", net: 2}
)";

const TWallClock::time_point Start = TWallClock::time_point{} + 1767225600s;  // 2026-01-01

// Every value of a round: voltages and the like vary a little, energies count up.
TMeterValues RoundValues(int meter, int round) {
  TMeterValues values;
  for (std::size_t i = 0; i < PanelCount; ++i) {
    const TValueRow& row = MeterValues[i];
    const std::int64_t step = meter * 10 + round;
    const std::int64_t raw = row.Quantity == TQuantity::Voltage   ? 228 + meter + round
                             : row.Quantity == TQuantity::Current ? 105 + step * 3
                             : row.Quantity == TQuantity::PowerFactor
                                 ? 87 + round
                                 : 1234567 + step * 7 + 1000 * meter;
    values[i] = TMeterValue{raw, row.Decimals};
  }
  return values;
}

// Leaves a group empty: "voltage", "current", "power factor", or an energy
// register (9: "energy 9").
void Drop(TMeterReading& reading, std::string_view group, int energyRegister, TFailureStage stage,
          std::string reason) {
  for (std::size_t i = 0; i < PanelCount; ++i)
    if (MeterValues[i].Group == group && MeterValues[i].Register == energyRegister)
      reading.Values[i].reset();
  const std::string name = energyRegister
                               ? std::string(group) + " " + std::to_string(energyRegister)
                               : std::string(group);
  reading.Failures.push_back({name, std::move(reason), stage});
}

// The readings of one round, in the configuration's order, each meter with
// what befalls it: board-2 loses its voltages to a time-out in round 1 and
// reads an energy below the last one in round 2; "odd" gets a bad packet for
// its power factors in round 3; down is never reached; bus-2 gets no energy
// register 9 from round 1 on, whose value is kept for two rounds, then dropped.
std::vector<TMeterReading> Round(const TPollConfig& config, int round) {
  std::vector<TMeterReading> readings;
  for (std::size_t meter = 0; meter < config.Meters.size(); ++meter) {
    TMeterReading reading;
    reading.Target = config.Meters[meter];
    reading.Time = Start + round * 15s + static_cast<int>(meter) * 25ms;
    reading.Duration = 180ms + round * 7ms + static_cast<int>(meter) * 1ms;
    reading.Values = RoundValues(static_cast<int>(meter), round);
    const std::string& name = reading.Target.Name;
    if (name == "board-2" && round == 1)
      Drop(reading, "voltage", 0, TFailureStage::Timeout, "no reply within 1000 ms");
    if (name == "board-2" && round == 2) reading.Values[9] = TMeterValue{1000, 3};
    if (name == "odd \"one\"" && round == 3)
      Drop(reading, "power factor", 0, TFailureStage::Packet,
           "Некоректна контролна сума в пакета: \"#A??F,0.87*00\\r\\n\".");
    if (name == "down") {
      reading.Values = {};
      reading.ConnectError = "Connection refused";
    }
    if (name == "bus-2" && round >= 1)
      Drop(reading, "energy", 9, TFailureStage::Reply, "the reply holds no value");
    readings.push_back(std::move(reading));
  }
  return readings;
}

// The daemon's own figures, as a run would have counted them.
void SetFigures(TDaemonMetrics& figures) {
  figures.Version = "0.0.0-fixed";
  figures.StartTime = Start - 5s;
  figures.ReadsInFlight = 3;
  for (const std::chrono::milliseconds lag : {1ms, 4ms, 12ms, 70ms, 700ms, 3000ms, 90000ms})
    figures.Lag.Observe(lag);
  figures.BusPasses["serial:/dev/ttyUSB0"] = 512ms;
}

// The MQTT output's figures, without a broker.
class TFixedMqttFigures : public TFiguresSource {
 public:
  void WriteFigures(TMetricsWriter& writer) const override {
    WriteMqttFigures(writer, {.Connected = true, .Published = 42, .Dropped = 1});
  }
};

TEST(TFixedOutputs, MetricsProbeAndHistoryKeepTheirBytes) {
  const fs::path dir = fs::temp_directory_path() / ("tezora-fixed-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteFile(dir / "poll.yaml", Config);
  const TPollConfig config = ParsePollConfig(dir / "poll.yaml");

  std::vector<TFleetMeter> meters;
  for (const TPollMeter& meter : config.Meters)
    meters.push_back({meter, {meter.Labels.begin(), meter.Labels.end()}});
  TFleet::Check(meters);
  TFleet fleet;
  fleet.Take(meters);
  TMetricsRenderer renderer;
  THistoryOptions options;
  options.BatchInterval = 1h;  // everything in one transaction, at the stop
  auto history = std::make_unique<THistorySink>(config.History, options, [](std::string_view) {});
  history->PrepareMeters(config.Meters);
  history->CommitMeters(config.Meters);
  const TFixedMqttFigures mqtt;
  const std::array<const TFiguresSource*, 2> outputs{history.get(), &mqtt};
  std::map<std::string, TEnergyGuard> guards;

  std::string text;
  std::string openMetrics;
  std::string probes;
  for (int round = 0; round < 4; ++round) {
    for (const TMeterReading& reading : Round(config, round)) {
      const TAcceptedReading accepted = guards[reading.Target.Name].Accept(reading);
      fleet.Update(accepted);
      history->Take(accepted);
      if (round == 3) {
        for (const TMetricsFormat format : {TMetricsFormat::Text, TMetricsFormat::OpenMetrics}) {
          std::string probe;
          RenderProbe(reading, probe, format);
          probes += "# /probe " + reading.Target.Name + "\n" + probe;
        }
      }
    }
    TDaemonMetrics& figures = fleet.Daemon();
    SetFigures(figures);
    std::string scrape;
    renderer.Render(fleet, outputs, scrape, TMetricsFormat::Text);
    text += scrape;
    renderer.Render(fleet, outputs, scrape, TMetricsFormat::OpenMetrics);
    openMetrics += scrape;
  }
  history->Stop();
  history.reset();

  ExpectKept("metrics.txt", text);
  ExpectKept("metrics.openmetrics.txt", openMetrics);
  ExpectKept("probe.txt", probes);
  ExpectKept("history.sqlite", ReadFile(dir / "history.sqlite"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tezora
