#include <gtest/gtest.h>

#include <asio.hpp>

#include "uSimMeter.h"

namespace tezora::sim {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A plain client with a deadline on every read.
class TProbe {
 public:
  explicit TProbe(std::uint16_t port) : FSocket(FIo) {
    FSocket.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(std::string_view bytes) { asio::write(FSocket, asio::buffer(bytes)); }

  // Everything received until `until` is in it, the peer closes, or the
  // deadline passes.
  std::string Receive(std::string_view until, std::chrono::milliseconds deadline = 2000ms) {
    std::string text;
    std::array<char, 4096> chunk{};
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (text.find(until) == std::string::npos && !closed &&
           std::chrono::steady_clock::now() < end) {
      FSocket.async_read_some(asio::buffer(chunk), [&](std::error_code ec, std::size_t n) {
        text.append(chunk.data(), n);
        closed = static_cast<bool>(ec);
        FError = ec;
      });
      FIo.restart();
      FIo.run_until(end);
      if (!FIo.stopped()) {
        FSocket.cancel();
        FIo.restart();
        FIo.run();
      }
    }
    return text;
  }

  std::error_code FError;

 private:
  asio::io_context FIo;
  tcp::socket FSocket;
};

TSimConfig Steady() {
  TSimConfig config;
  config.Drift = false;
  return config;
}

TEST(TSimMeterTest, AnswersEachReadCommand) {
  TSimMeter meter(Steady());
  TProbe probe(meter.Port());
  const std::pair<std::string, std::string> cases[] = {
      {"#R??U*07\r\n", "#A??U,E6,E5,E7*49\r\n"},
  };
  for (const auto& [request, reply] : cases) {
    probe.Send(request);
    EXPECT_EQ(probe.Receive("\n"), reply) << request;
  }
}

}  // namespace
}  // namespace tezora::sim
