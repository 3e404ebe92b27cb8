// The text of /metrics for a large fleet, rendered by one renderer into a
// string, both kept from one scrape to the next, with the heap allocations
// per scrape counted; and
// the body of a scrape in each format, with and without gzip, its bytes and
// its time (render on the loop, then compress on a worker).

#include <array>
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/protocol/uAllocCounter.h"
#include "poll/outputs/history/uHistorySink.h"
#include "poll/outputs/metrics/uMetrics.h"
#include "poll/web/uGzip.h"

namespace tezora {
namespace {

// Meters with two labels each, every tenth unreached and every seventh
// missing its two-tariff registers.
TFleet Fleet(std::size_t meters) {
  TFleet fleet;
  for (std::size_t i = 0; i < meters; ++i) {
    const std::size_t index = fleet.AddMeter(
        "meter-" + std::to_string(i),
        {{"site", "substation " + std::to_string(i / 100)}, {"feeder", std::to_string(i % 8)}});
    TMeterReading poll;
    poll.Time = TWallClock::now();
    poll.Duration = std::chrono::milliseconds(40 + i % 50);
    if (i % 10 == 0) {
      poll.ConnectError = "Could not connect";
    } else {
      for (const TValueRow& row : MeterValues) {
        if (i % 7 == 0 && row.Box == TValueBox::Energy2) continue;
        const auto raw = static_cast<std::int64_t>(
            row.Quantity == TQuantity::Energy ? 12345678 + i : 2301 + i % 100);
        poll.Values[static_cast<std::size_t>(row.Panel)] = TMeterValue{raw, row.Decimals};
      }
      if (i % 7 == 0)
        poll.Failures = {{"energy 9", "no reply", TFailureStage::Timeout},
                         {"energy 10", "no reply", TFailureStage::Timeout}};
    }
    fleet.Meter(index).Update(poll);
  }
  for (int i = 0; i < 1000; ++i) fleet.Daemon().Lag.Observe(std::chrono::milliseconds(i % 300));
  return fleet;
}

// The outputs' families, as a daemon without history or MQTT writes them.
const TNoHistoryFigures NoHistory;
const std::array<const TFiguresSource*, 1> Outputs{&NoHistory};

void BM_RenderMetrics(benchmark::State& state) {
  const TFleet fleet = Fleet(static_cast<std::size_t>(state.range(0)));
  TMetricsRenderer renderer;  // kept from one scrape to the next, as by the routes
  std::string text;
  renderer.Render(fleet, Outputs, text);  // the first scrape sizes the string
  const std::size_t before = bench::AllocationCount();
  for (auto _ : state) {
    renderer.Render(fleet, Outputs, text);
    benchmark::DoNotOptimize(text.data());
  }
  const auto made = static_cast<double>(bench::AllocationCount() - before);
  state.counters["allocs"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RenderMetrics)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// Arguments: meters, format (0 text, 1 OpenMetrics), gzip (0 or 1).
void BM_ScrapeBody(benchmark::State& state) {
  const TFleet fleet = Fleet(static_cast<std::size_t>(state.range(0)));
  const auto format = state.range(1) == 0 ? TMetricsFormat::Text : TMetricsFormat::OpenMetrics;
  const bool gzip = state.range(2) != 0;
  TMetricsRenderer renderer;
  std::string text;
  std::size_t body = 0;
  for (auto _ : state) {
    renderer.Render(fleet, Outputs, text, format);
    body = gzip ? Gzip(text).size() : text.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(body);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ScrapeBody)
    ->ArgsProduct({{10000}, {0, 1}, {0, 1}})
    ->ArgNames({"meters", "openmetrics", "gzip"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tezora

BENCHMARK_MAIN();
