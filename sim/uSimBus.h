#pragma once

// Simulated meters sharing one half-duplex line, reached as through a
// serial-to-Ethernet gateway (one TCP port for the whole line) or through a
// serial device. Only the meter a request names answers. The line carries
// one transaction at a time: a request that arrives while another request or
// its reply is still on the line garbles both replies, as two masters on a
// real line would. With a line speed set, each byte takes 10 bit times, so
// a transaction holds the line for (request + reply bytes) x 10 / baud.
// Runs on its own thread from construction until destruction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/uSimConfig.h"

namespace tezora::sim {

struct TSimBusConfig {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 0;  // 0 picks a free port
  // When not empty, the line is this serial device (one end of a
  // pseudo-terminal pair, say) instead of a TCP port.
  std::string SerialPath;
  // The meters on the line, each with its own NetAddress (0..99). Their
  // greetings, addresses and ports are not used: a gateway does not greet.
  std::vector<TSimConfig> Meters;
  std::size_t MaxClients = 0;  // gateway clients at once; 0: any number
  unsigned Baud = 0;           // 0: the line takes no time
};

class TSimBus {
 public:
  // Listening (or holding the device) when it returns; raises Exception when
  // it cannot, or when two meters share a network number.
  explicit TSimBus(TSimBusConfig config);
  ~TSimBus();
  TSimBus(const TSimBus&) = delete;
  TSimBus& operator=(const TSimBus&) = delete;

  // The gateway's TCP port; 0 on a serial device.
  [[nodiscard]] std::uint16_t Port() const;
  // The request lines meter `meter` (in the order of the configuration) took
  // as its own so far (the latest KeptRequests of its configuration), without
  // their line ends.
  [[nodiscard]] std::vector<std::string> Requests(std::size_t meter) const;
  // Gateway connections accepted so far, refused ones not counted.
  [[nodiscard]] std::size_t Connections() const;
  // Transactions garbled by a collision so far.
  [[nodiscard]] std::size_t Collisions() const;
  // Closes the gateway and every connection; later calls do nothing.
  void Stop();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace tezora::sim
