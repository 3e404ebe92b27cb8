#include <benchmark/benchmark.h>

#include "link/uMeterLink.h"
#include "sim/uSimMeter.h"

namespace tezora {
namespace {

// One request and its validated reply against a healthy simulated meter on
// loopback, over a connection opened once.
void BM_Transact(benchmark::State& state) {
  sim::TSimMeter meter(sim::TSimConfig{});
  TMeterLink link;
  link.OpenLink("127.0.0.1", std::to_string(meter.Port()));
  const std::string request = FramePacket(BuildReadVoltage(BroadcastNetAddress));
  TTezoraPacket reply;
  for (auto _ : state) {
    link.Transact(request, reply);
    benchmark::DoNotOptimize(reply);
  }
  link.CloseLink();
}
BENCHMARK(BM_Transact)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tezora
