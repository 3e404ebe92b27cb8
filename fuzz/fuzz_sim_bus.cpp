// libFuzzer target: the simulated bus's framing of what a gateway client
// sends. One bus of meters in several fault modes serves every input: each
// input is sent over a connection of its own, which is then shut for
// writing. The bus answers at most once per request line and closes the
// connection within a bound, however the bytes are split into lines.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/uSimBus.h"

namespace {

using tezora::sim::TSimFault;

// Far more than the bus needs for any input: past it, it hangs.
constexpr std::chrono::seconds Deadline{10};
// No reply, garbled or not, is longer.
constexpr std::size_t MaxReply = 256;

void Require(bool holds) {
  if (!holds) std::abort();
}

// A call to the system that must not fail: says which and why before aborting.
void Check(bool done, const char* what) {
  if (done) return;
  std::perror(what);
  std::abort();
}

tezora::sim::TSimBus& Bus() {
  static tezora::sim::TSimBus bus([] {
    tezora::sim::TSimBusConfig config;
    std::uint8_t net = 1;
    for (const TSimFault fault : {TSimFault::None, TSimFault::WrongCommand, TSimFault::TypeE,
                                  TSimFault::BadChecksum, TSimFault::Garbage, TSimFault::MissFirst,
                                  TSimFault::Silent, TSimFault::CloseAfterConnect}) {
      tezora::sim::TSimConfig meter;
      meter.NetAddress = net++;
      meter.Fault = fault;
      meter.KeptRequests = 16;
      config.Meters.push_back(meter);
    }
    return config;
  }());
  return bus;
}

// Connects to the bus on loopback. libFuzzer's timer signal may interrupt
// connect(), which then goes on by itself.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Check(errno == EINTR, "connect");
    pollfd wait{fd, POLLOUT, 0};
    while (::poll(&wait, 1, -1) < 0) Check(errno == EINTR, "poll");
    int error = 0;
    socklen_t length = sizeof error;
    Check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0, "getsockopt");
    errno = error;
    Check(error == 0, "connect");
  }
  return fd;
}

// What the bus sends back to a connection that sent `bytes`, up to its close.
std::string Exchange(std::uint16_t port, std::string_view bytes) {
  const int fd = Connect(port);
  // The bus may close early (a line too long): what it did not take is lost.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  const auto until = std::chrono::steady_clock::now() + Deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fputs("the bus neither answered nor closed the connection\n", stderr);
      std::abort();
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string replies = Exchange(Bus().Port(), bytes);
  const auto lines =
      static_cast<std::size_t>(std::ranges::count(bytes, '\r') + std::ranges::count(bytes, '\n'));
  Require(replies.size() <= lines * MaxReply);
  return 0;
}
