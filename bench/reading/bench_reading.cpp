// One full reading cycle against the simulated meter, beside the floor: a
// plain blocking socket client making the same connect, greeting read and
// eight exchanges without deadlines, parsing or retries. The meter runs in
// this process, so CPU time counts both ends: on a busy machine it is the
// steadier figure, while real time includes waiting for the scheduler.

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>
#include <vector>

#include "reading/uReadingCycle.h"
#include "sim/uSimMeter.h"

namespace tezora {
namespace {

class TQuietHolder : public TReadingHolder {
 public:
  std::string Port;

  [[nodiscard]] std::string AddressText() const override { return "127.0.0.1"; }
  [[nodiscard]] std::string PortText() const override { return Port; }
  [[nodiscard]] std::string DecimalSeparator() const override { return "."; }
  void SetValue(TPanel, const std::string&, std::optional<TMeterValue>) override {}
  void ShowProgress(std::string_view, int) override {}
  void StepProgress(int, std::string_view) override {}
  void HideProgress() override {}
};

sim::TSimConfig GreetingMeter() {
  sim::TSimConfig config;
  config.Drift = false;
  config.Greeting = "TEZORA K2";
  return config;
}

void BM_ReadingCycle(benchmark::State& state) {
  sim::TSimMeter meter(GreetingMeter());
  TQuietHolder holder;
  holder.Port = std::to_string(meter.Port());
  TReadingCycle cycle(holder);
  for (auto _ : state) cycle.ReadAll();
}
BENCHMARK(BM_ReadingCycle)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// Many cycles at once on one loop, all against the one simulated meter: the
// reading core's own cost per meter when it reads a fleet.
void BM_CyclesAtOnce(benchmark::State& state) {
  sim::TSimMeter meter(GreetingMeter());
  const auto loop = MakeEventLoop();
  std::vector<TQuietHolder> holders(static_cast<std::size_t>(state.range(0)));
  std::vector<std::unique_ptr<TReadingCycle>> cycles;
  for (auto& holder : holders) {
    holder.Port = std::to_string(meter.Port());
    cycles.push_back(std::make_unique<TReadingCycle>(holder, TLinkTimeouts{}, loop));
  }
  for (auto _ : state) {
    for (auto& cycle : cycles)
      boost::asio::co_spawn(loop->Context, cycle->AsyncReadAll(), boost::asio::detached);
    loop->Context.restart();
    loop->Context.run();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CyclesAtOnce)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_PlainSocketFloor(benchmark::State& state) {
  sim::TSimMeter meter(GreetingMeter());
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                meter.Port());
  // The floor sends exactly what one cycle sends.
  TQuietHolder holder;
  holder.Port = std::to_string(meter.Port());
  TReadingCycle(holder).ReadAll();
  std::vector<std::string> requests;
  for (const auto& line : meter.Requests()) requests.push_back(line + std::string(LineEnd));
  if (requests.size() != 8) state.SkipWithError("the cycle did not make eight exchanges");

  boost::asio::io_context io;
  std::string input;
  for (auto _ : state) {
    boost::asio::ip::tcp::socket socket(io);
    socket.connect(endpoint);
    input.clear();
    input.erase(0, boost::asio::read_until(socket, boost::asio::dynamic_buffer(input), "\r\n"));
    for (const auto& request : requests) {
      boost::asio::write(socket, boost::asio::buffer(request));
      // The reply ends with CR LF; the LF stays for the next line as it does in the link.
      input.erase(0, boost::asio::read_until(socket, boost::asio::dynamic_buffer(input), '\r'));
    }
    socket.close();
  }
}
BENCHMARK(BM_PlainSocketFloor)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace tezora

BENCHMARK_MAIN();
