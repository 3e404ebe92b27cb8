#include "sim/uListener.h"

// ---- Platform-specific: the socket option that keeps a port to itself. ----
#ifdef _WIN32
#include <winsock2.h>
#include <boost/asio/detail/socket_option.hpp>
#endif
// ---------------------------------------------------------------------------

namespace tezora::sim {

namespace {

using boost::asio::ip::tcp;

// Windows lets a socket with SO_REUSEADDR bind a port another program
// listens on; SO_EXCLUSIVEADDRUSE refuses that, and a fixed port is free again
// at once after a restart there anyway. POSIX systems refuse a live listener's
// port in any case, and need SO_REUSEADDR to take a fixed port again while
// the last run's connections wait out their TIME_WAIT.
void KeepPortToItself(tcp::acceptor& acceptor, bool fixedPort, boost::system::error_code& ec) {
#ifdef _WIN32
  (void)fixedPort;
  using TExclusiveAddressUse =
      boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(TExclusiveAddressUse(true), ec);
#else
  // A free port needs no reuse, and the kernel finds one much faster without
  // it (seconds for thousands).
  if (fixedPort) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
}

}  // namespace

void OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                  boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) KeepPortToItself(acceptor, endpoint.port() != 0, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
}

TRefusingPort::TRefusingPort() : TRefusingPort(0) {}

TRefusingPort::TRefusingPort(std::uint16_t port) {
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
  FSocket.open(endpoint.protocol());
  boost::system::error_code ec;
  KeepPortToItself(FSocket, port != 0, ec);
  boost::asio::detail::throw_error(ec, "socket option");
  FSocket.bind(endpoint);
}

std::uint16_t TRefusingPort::Port() const {
  return FSocket.local_endpoint().port();
}

}  // namespace tezora::sim
