// Parse and build costs of the packet codec, with the heap allocations made
// inside the timed loop counted by a replaced global operator new.

#include <cstddef>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "uAllocCounter.h"
#include "uTezoraPacket.h"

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

void BM_ParseTypicalReplyFreshRecord(benchmark::State& state) {
  RunCountingAllocations(state, [] {
    TTezoraPacket packet;
    ParsePacket(TypicalReply, true, packet);
    benchmark::DoNotOptimize(packet);
  });
}
BENCHMARK(BM_ParseTypicalReplyFreshRecord);

// The control: a parameter text that does not fit allocates once per record.
void BM_ParseLongReplyFreshRecord(benchmark::State& state) {
  RunCountingAllocations(state, [] {
    TTezoraPacket packet;
    ParsePacket(LongReply, true, packet);
    benchmark::DoNotOptimize(packet);
  });
}
BENCHMARK(BM_ParseLongReplyFreshRecord);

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
