// The JSON API's two costly answers: /api/v1/meters at 10,000 meters, on the
// event loop (sorted and filtered, one page written), and /api/v1/readings
// merging one meter's 30 days at a 15 s interval (172,800 readings) into
// 1,000 points, on a thread of the history queries.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "bench/poll/uFabricatedReading.h"
#include "poll/api/uApiMeters.h"
#include "poll/api/uApiReadings.h"
#include "poll/history/uHistoryReader.h"
#include "poll/history/uHistoryWriter.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;

const TWallClock::time_point Start =
    std::chrono::sys_days(std::chrono::year(2026) / std::chrono::November / 15);

TMeterReading Reading(const std::string& meter, std::int64_t round, std::mt19937& random) {
  return FabricatedReading(meter, Start + round * 15s, round, random);
}

void BM_ApiMeters(benchmark::State& state, const char* query) {
  constexpr int Meters = 10000;
  static const TFleet registry = [] {
    TFleet fleet;
    std::mt19937 random(1);
    for (int m = 0; m < Meters; ++m) {
      const std::string name = "hall-" + std::to_string(m / 100) + "/meter-" + std::to_string(m);
      TMeterState& meter = fleet.Meter(fleet.AddMeter(
          name, {{"site", m % 2 == 0 ? "north" : "south"}, {"floor", std::to_string(m % 7)}}));
      meter.SetTarget({name, {"10.0.0.5", static_cast<std::uint16_t>(4000 + m % 1000)}, 3});
      meter.Update(Reading(name, m % 40, random));
    }
    return fleet;
  }();
  TApiParams params;
  const std::string text = query;
  if (!text.empty()) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('&', at), text.size());
      const std::size_t equals = text.find('=', at);
      params.emplace_back(text.substr(at, equals - at), text.substr(equals + 1, end - equals - 1));
      at = end + 1;
    }
  }
  const TMetersQuery parsed = ParseMetersQuery(params);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = MetersJson(registry, parsed, Start);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_ApiMeters, by_name, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApiMeters, by_voltage_desc, "sort=-voltage_a")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApiMeters, by_age_filtered, "sort=age&filter=NORTH&limit=1000")
    ->Unit(benchmark::kMillisecond);

void BM_ApiReadings(benchmark::State& state) {
  constexpr std::int64_t Readings = 30 * 24 * 60 * 4;
  const auto path = std::filesystem::temp_directory_path() /
                    ("tezora-bench-api-" + std::to_string(std::random_device{}()) + ".db");
  {
    TSqliteHistory history(path.string());
    std::mt19937 random(1);
    for (std::int64_t round = 0; round < Readings; ++round) {
      // Another meter between, as a fleet's history holds them.
      history.Add(Reading("hall/1", round, random));
      history.Add(Reading("hall/2", round, random));
    }
    if (!history.Flush()) state.SkipWithError("the history was not written");
  }
  TSqliteHistoryReader reader(path.string());
  const TReadingsQuery query{"hall/1", Start, Start + std::chrono::days(30), 1000};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = ReadingsJson(query, MergeReadings(reader, query));
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["readings"] = static_cast<double>(Readings);
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}
BENCHMARK(BM_ApiReadings)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tezora

BENCHMARK_MAIN();
