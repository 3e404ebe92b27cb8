// One pass over 32 meters behind one simulated gateway, as tezora-read and
// tezora-poll make it: the scheduler runs the meters of the line one after
// another and they share one connection. Beside the pass time stand what
// bounds it from below: without a line delay, the sum of the exchanges
// (request written to reply read) plus the one wait for a greeting the
// gateway never sends; at 9600 baud, the line's own limit, every byte of the
// requests and replies at 10 bits.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "reading/uLinePasses.h"
#include "sim/uSimBus.h"

namespace tezora {
namespace {

using TClock = std::chrono::steady_clock;

struct TBusFigures {
  TClock::duration Pass{};
  TClock::duration Exchanges{};  // from each request written to its reply read
  std::size_t Bytes = 0;         // of the requests and replies, line ends included
  std::size_t Read = 0;          // meters with every value
};

// With `shared` false, each meter over a connection of its own, as before
// meters of one gateway formed a bus: still one at a time on the line.
TBusFigures OnePass(const sim::TSimBus& bus, int meters, bool shared = true) {
  const auto loop = MakeEventLoop();
  TReadingScheduler scheduler(*loop, {.Concurrency = 1});
  TLinePasses passes(scheduler, loop);
  const std::string line = "127.0.0.1:" + std::to_string(bus.Port());
  std::vector<TMeterTarget> targets;
  for (int net = 1; net <= meters; ++net)
    targets.push_back({line, {"127.0.0.1", bus.Port()}, static_cast<std::uint8_t>(net)});
  TBusFigures figures;
  TClock::time_point sent;
  const auto start = TClock::now();
  for (const TMeterTarget& target : targets) {
    scheduler.Add(line, start, [&](TReadingStart turn) -> TTask<TNextDue> {
      TReadResult result;
      TLinkObserver observer = [&](const TLinkEvent& event) {
        if (event.Kind == TLinkEvent::TKind::Sent) {
          sent = TClock::now();
          figures.Bytes += event.Text.size();
        } else if (event.Kind == TLinkEvent::TKind::Received) {
          figures.Exchanges += TClock::now() - sent;
          figures.Bytes += event.Text.size() + 2;  // CR LF
        }
      };
      if (shared) {
        result = co_await passes.AsyncRead(line, turn, target, TLinkTimeouts{}, nullptr,
                                           std::move(observer));
      } else {
        TMeterLink link(TLinkTimeouts{}, loop);
        link.SetObserver(std::move(observer));
        result = co_await AsyncReadMeter(link, target, nullptr);
      }
      if (MissingValues(result.Reading) == 0) ++figures.Read;
      co_return std::nullopt;
    });
  }
  scheduler.Run();
  figures.Pass = TClock::now() - start;
  return figures;
}

sim::TSimBusConfig Gateway(int meters, unsigned baud) {
  sim::TSimBusConfig bus;
  bus.Baud = baud;
  bus.MaxClients = 1;
  for (int net = 1; net <= meters; ++net) {
    sim::TSimConfig meter;
    meter.NetAddress = static_cast<std::uint8_t>(net);
    bus.Meters.push_back(meter);
  }
  return bus;
}

double Seconds(TClock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Pass / (sum of exchanges + one greeting wait): at most 1.2 is the aim.
// Connections counts the gateway's per pass: one meter each used to mean 32.
void BM_BusPass(benchmark::State& state) {
  const int meters = static_cast<int>(state.range(0));
  const sim::TSimBus bus(Gateway(meters, 0));
  TBusFigures figures;
  for (auto _ : state) figures = OnePass(bus, meters);
  const auto floor = figures.Exchanges + TLinkTimeouts{}.FirstLine;
  state.counters["pass_s"] = Seconds(figures.Pass);
  state.counters["exchanges_s"] = Seconds(figures.Exchanges);
  state.counters["ratio"] = Seconds(figures.Pass) / Seconds(floor);
  state.counters["connections"] =
      static_cast<double>(bus.Connections()) / static_cast<double>(state.iterations());
  state.counters["read"] = static_cast<double>(figures.Read);
}
BENCHMARK(BM_BusPass)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same meters each over a connection of its own: a connect and a
// greeting wait per meter.
void BM_BusConnectionEach(benchmark::State& state) {
  const int meters = static_cast<int>(state.range(0));
  const sim::TSimBus bus(Gateway(meters, 0));
  TBusFigures figures;
  for (auto _ : state) figures = OnePass(bus, meters, false);
  state.counters["pass_s"] = Seconds(figures.Pass);
  state.counters["connections"] =
      static_cast<double>(bus.Connections()) / static_cast<double>(state.iterations());
  state.counters["read"] = static_cast<double>(figures.Read);
}
BENCHMARK(BM_BusConnectionEach)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Pass / the line's limit at 9600 baud (bytes x 10 bits / 9600).
void BM_BusPassAt9600(benchmark::State& state) {
  constexpr unsigned Baud = 9600;
  const int meters = static_cast<int>(state.range(0));
  const sim::TSimBus bus(Gateway(meters, Baud));
  TBusFigures figures;
  for (auto _ : state) figures = OnePass(bus, meters);
  const double limit = static_cast<double>(figures.Bytes) * 10.0 / Baud;
  state.counters["pass_s"] = Seconds(figures.Pass);
  state.counters["line_limit_s"] = limit;
  state.counters["ratio"] = Seconds(figures.Pass) / limit;
  state.counters["bytes"] = static_cast<double>(figures.Bytes);
  state.counters["read"] = static_cast<double>(figures.Read);
}
BENCHMARK(BM_BusPassAt9600)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tezora

BENCHMARK_MAIN();
