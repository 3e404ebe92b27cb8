#pragma once

// A simulated meter's listening socket, opened the same way by a single
// meter, a fleet and a bus.

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tezora::sim {

// Opens, binds and listens `acceptor` at `endpoint`; `ec` says why not. A
// port another program holds is an error on every platform: a fixed port is
// taken again at once after a restart (POSIX address reuse), but never shared
// with a live listener (Windows' exclusive address use, without which any
// program could bind it too).
void OpenListener(boost::asio::ip::tcp::acceptor& acceptor,
                  const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);

// A loopback port held, bound but not listening, for as long as this lives:
// a connection to it is refused, as by a meter that is switched off, and no
// other program can take the port meanwhile (as it could a stopped meter's).
class TRefusingPort {
 public:
  TRefusingPort();
  // Takes over `port` on loopback, as a meter's that has just stopped; raises
  // when another program was quicker.
  explicit TRefusingPort(std::uint16_t port);
  [[nodiscard]] std::uint16_t Port() const;

 private:
  boost::asio::io_context FContext;
  boost::asio::ip::tcp::acceptor FSocket{FContext};
};

}  // namespace tezora::sim
