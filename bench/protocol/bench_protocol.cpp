// Parse and build costs of the packet codec, with the heap allocations made
// inside the timed loop counted by a replaced global operator new.

#include <cstddef>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/protocol/uAllocCounter.h"
#include "protocol/uTezoraPacket.h"

namespace tezora {
namespace {

constexpr std::string_view TypicalReply = "#A??U,E6,E5,E7*49\r\n";
// Parameter text longer than the string's small buffer.
constexpr std::string_view LongReply = "#A??U,E6,E5,E7,00000001,FFFFFFFF*48\r\n";

// Runs body in the timed loop and reports the heap allocations per iteration.
template <typename TBody>
void RunCountingAllocations(benchmark::State& state, TBody body) {
  const std::size_t before = bench::AllocationCount();
  for (auto _ : state) body();
  const auto made = static_cast<double>(bench::AllocationCount() - before);
  state.counters["allocs"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
}

void BM_ParseTypicalReply(benchmark::State& state) {
  TTezoraPacket packet;
  RunCountingAllocations(state, [&] {
    ParsePacket(TypicalReply, true, packet);
    benchmark::DoNotOptimize(packet);
  });
}
BENCHMARK(BM_ParseTypicalReply);

// A record made afresh for each reply. The long reply is the control: its
// parameter text does not fit the small buffer and allocates once per record.
void BM_ParseFreshRecord(benchmark::State& state, std::string_view reply) {
  RunCountingAllocations(state, [reply] {
    TTezoraPacket packet;
    ParsePacket(reply, true, packet);
    benchmark::DoNotOptimize(packet);
  });
}
BENCHMARK_CAPTURE(BM_ParseFreshRecord, TypicalReply, TypicalReply);
BENCHMARK_CAPTURE(BM_ParseFreshRecord, LongReply, LongReply);

void BM_BuildFramedEnergyRequest(benchmark::State& state) {
  RunCountingAllocations(state, [] {
    std::string request = FramePacket(BuildReadEnergy(BroadcastNetAddress, 6));
    benchmark::DoNotOptimize(request);
  });
}
BENCHMARK(BM_BuildFramedEnergyRequest);

}  // namespace
}  // namespace tezora

BENCHMARK_MAIN();
