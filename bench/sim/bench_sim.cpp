// One pass over a fleet of simulated meters, as a reader of a whole fleet
// makes it: every meter connected once, at most a thousand at a time, eight
// exchanges each (voltages, currents, power factors, five energy registers).
// The client runs on the benchmark's thread and the fleet on its own, so
// sim_us_per_exchange, the process's CPU time less the client's, is what the
// fleet spends on one exchange.

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/uOpenFiles.h"
#include "sim/uSimFleet.h"

// ---- Platform-specific: the CPU time of one thread is a POSIX clock. ----
#include <time.h>

namespace {
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
}  // namespace
// --------------------------------------------------------------------------

namespace tezora::sim {
namespace {

using boost::asio::ip::tcp;

constexpr std::size_t Concurrency = 1000;

const std::vector<std::string> Requests = [] {
  std::vector<std::string> requests;
  for (const char command : {'U', 'I', 'F'}) {
    requests.push_back(FramePacket(BuildPacket("R", BroadcastNetAddress, command, "")));
  }
  for (const char* reg : {"06", "07", "08", "09", "0A"}) {
    requests.push_back(FramePacket(BuildPacket("R", BroadcastNetAddress, 'N', reg)));
  }
  return requests;
}();

// Connects to the meters in turn, keeping `Concurrency` connections busy;
// counts the replies that are type A.
class TPass {
 public:
  TPass(boost::asio::io_context& io, const std::vector<std::uint16_t>& ports)
      : FIo(io), FPorts(ports) {}

  std::size_t Run() {
    for (std::size_t i = 0; i < Concurrency; ++i) Next();
    FIo.run();
    FIo.restart();
    return FAnswered;
  }

 private:
  struct TConnection {
    explicit TConnection(boost::asio::io_context& io) : Socket(io) {}
    tcp::socket Socket;
    std::string In;
    std::size_t Sent = 0;
  };

  void Next() {
    if (FNext == FPorts.size()) return;
    auto connection = std::make_shared<TConnection>(FIo);
    const tcp::endpoint meter(boost::asio::ip::address_v4::loopback(), FPorts[FNext++]);
    connection->Socket.async_connect(meter, [this, connection](std::error_code ec) {
      if (ec) return Next();
      connection->Socket.set_option(tcp::no_delay(true));
      Exchange(connection);
    });
  }

  void Exchange(const std::shared_ptr<TConnection>& connection) {
    if (connection->Sent == Requests.size()) {
      connection->Socket.close();
      return Next();
    }
    boost::asio::async_write(connection->Socket, boost::asio::buffer(Requests[connection->Sent++]),
                             [this, connection](std::error_code ec, std::size_t) {
                               if (ec) return Next();
                               boost::asio::async_read_until(
                                   connection->Socket, boost::asio::dynamic_buffer(connection->In),
                                   '\n',
                                   [this, connection](std::error_code readError, std::size_t n) {
                                     if (readError) return Next();
                                     if (connection->In.starts_with("#A")) ++FAnswered;
                                     connection->In.erase(0, n);
                                     Exchange(connection);
                                   });
                             });
  }

  boost::asio::io_context& FIo;
  const std::vector<std::uint16_t>& FPorts;
  std::size_t FNext = 0;
  std::size_t FAnswered = 0;
};

void BM_FleetPass(benchmark::State& state) {
  const auto meters = static_cast<std::size_t>(state.range(0));
  // A listener per meter and both ends of each connection.
  if (RaiseOpenFileLimit(meters + 2 * Concurrency + 64) < meters + 2 * Concurrency + 64) {
    return state.SkipWithError("the open-file limit is too low");
  }
  TSimConfig config;
  config.KeptRequests = 0;
  TSimFleet fleet(std::vector<TSimConfig>(meters, config));
  boost::asio::io_context io;
  double simCpu = 0;
  std::size_t exchanges = 0;
  for (auto _ : state) {
    const double processBefore = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    const double clientBefore = ThreadCpuSeconds();
    const std::size_t answered = TPass(io, fleet.Ports()).Run();
    const double client = ThreadCpuSeconds() - clientBefore;
    simCpu += static_cast<double>(std::clock()) / CLOCKS_PER_SEC - processBefore - client;
    exchanges += answered;
    if (answered != meters * Requests.size()) state.SkipWithError("a meter did not answer");
  }
  state.counters["exchanges"] = static_cast<double>(meters * Requests.size());
  state.counters["sim_us_per_exchange"] = simCpu * 1e6 / static_cast<double>(exchanges);
}
BENCHMARK(BM_FleetPass)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tezora::sim
