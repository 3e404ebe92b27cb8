#pragma once

// A simulated meter's listening socket, opened the same way by a single
// meter, a fleet and a bus.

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

}  // namespace tezora::sim
