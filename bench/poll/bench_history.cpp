// The history's writer with a fleet's readings: how many rows a second it
// commits (10,000 meters read every 10 s need 1,000) and how large the file
// grows per million readings. Each pass writes into a fresh file what a fleet
// of `meters` reads in `rounds` rounds, as fast as the writer takes them, so
// the figures include a table and indexes that grow to that size.
// And the restore of a meter's last values at a daemon's start or reload, in
// a file that holds a year of its readings, some keys never read.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/poll/uFabricatedReading.h"
#include "poll/history/uHistoryStores.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;

TMeterReading MeterReading(const std::string& meter, std::int64_t round, std::mt19937& random) {
  const TWallClock::time_point start =
      std::chrono::sys_days(std::chrono::year(2026) / std::chrono::December / 15);
  return FabricatedReading(meter, start + round * 10s, round, random);
}

void BM_HistoryWriter(benchmark::State& state) {
  const auto meters = static_cast<int>(state.range(0));
  const auto rounds = static_cast<int>(state.range(1));
  const auto path = std::filesystem::temp_directory_path() /
                    ("tezora-bench-history-" + std::to_string(std::random_device{}()) + ".db");
  std::vector<std::string> names;
  for (int m = 0; m < meters; ++m) names.push_back("meter-" + std::to_string(m));
  std::mt19937 random(1);
  double bytesPerRow = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    {
      const std::unique_ptr<THistoryStore> store = OpenHistoryStore(path.string());
      THistoryStore& history = *store;
      for (int r = 0; r < rounds; ++r) {
        for (const auto& name : names) history.Add(MeterReading(name, r, random));
        // Faster than any fleet: waits for the writer rather than fill the
        // queue past its limit.
        if (history.Stats().Queued > 30000 && !history.Flush())
          state.SkipWithError("a write failed");
      }
      if (!history.Flush()) state.SkipWithError("a write failed");
      if (history.Stats().Dropped > 0) state.SkipWithError("readings were dropped");
    }
    state.PauseTiming();
    bytesPerRow = static_cast<double>(std::filesystem::file_size(path)) / (meters * rounds);
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * meters * rounds);
  state.counters["MB_per_million"] = bytesPerRow;  // bytes per row = MB per million rows
}
BENCHMARK(BM_HistoryWriter)
    ->Args({10000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A history of `rounds` readings of one meter whose energy registers of the
// two-tariff count were never read, the worst case of a search by key.
void WriteYear(const std::string& path, int rounds) {
  std::mt19937 random(1);
  const std::unique_ptr<THistoryStore> store = OpenHistoryStore(path);
  THistoryStore& history = *store;
  for (int r = 0; r < rounds; ++r) {
    TMeterReading record = MeterReading("meter-0", r, random);
    for (std::size_t i = 0; i < PanelCount; ++i)
      if (MeterValues[i].Box == TValueBox::Energy2) record.Values[i].reset();
    history.Add(std::move(record));
    if (history.Stats().Queued > 30000 && !history.Flush()) throw ETzHistory("a write failed");
  }
  if (!history.Flush()) throw ETzHistory("a write failed");
}

void BM_HistoryLastValues(benchmark::State& state) {
  const auto rounds = static_cast<int>(state.range(0));
  const auto path = std::filesystem::temp_directory_path() /
                    ("tezora-bench-last-" + std::to_string(std::random_device{}()) + ".db");
  WriteYear(path.string(), rounds);
  {
    const std::unique_ptr<THistoryStore> history = OpenHistoryStore(path.string());
    for (auto _ : state) benchmark::DoNotOptimize(history->LastValues("meter-0"));
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}
BENCHMARK(BM_HistoryLastValues)->Arg(600000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tezora

BENCHMARK_MAIN();
