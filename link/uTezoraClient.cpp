#include "uTezoraClient.h"

#include <algorithm>
#include <array>

#include <asio.hpp>

namespace tezora {

namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

std::string Milliseconds(milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

void RequireNotNegative(milliseconds timeout, std::string_view what) {
  if (timeout < milliseconds::zero())
    throw ETzClient("The " + std::string(what) + " must not be negative");
}

}  // namespace

class TEventLoop {
 public:
  asio::io_context Context;
};

std::shared_ptr<TEventLoop> MakeEventLoop() {
  return std::make_shared<TEventLoop>();
}

struct TTezoraClient::TImpl {
  explicit TImpl(std::shared_ptr<TEventLoop> loop) : Loop(std::move(loop)) {}

  std::shared_ptr<TEventLoop> Loop;
  asio::io_context& Context = Loop->Context;
  tcp::socket Socket{Context};
  tcp::resolver Resolver{Context};
  milliseconds ConnectTimeout{2000};
  milliseconds ReadTimeout{1000};
  std::string Host;
  std::uint16_t Port = 0;
  std::string Input;
  std::string NotConnectedReason = "no connection was made";
  bool TimedOut = false;

  // Runs the pending operation for at most `timeout`; when the deadline passes
  // first, `cancel` is called and the cancelled operation collected. Returns
  // whether the operation finished in time.
  template <typename TCancel>
  bool Run(milliseconds timeout, TCancel cancel) {
    Context.restart();
    Context.run_for(timeout);
    if (Context.stopped()) return true;
    cancel();
    Context.run();
    return false;
  }

  [[nodiscard]] std::string Where() const {
    const bool v6 = Host.find(':') != std::string::npos;
    return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
  }

  [[nodiscard]] std::string Lost(const asio::error_code& ec) const {
    if (ec == asio::error::eof) return "the connection to " + Where() + " was closed by the meter";
    if (ec == asio::error::connection_reset) return "the connection to " + Where() + " was reset";
    return "the connection to " + Where() + " failed: " + ec.message();
  }

  void Close(std::string reason) noexcept {
    asio::error_code ignored;
    Socket.shutdown(tcp::socket::shutdown_both, ignored);
    Socket.close(ignored);
    NotConnectedReason = std::move(reason);
  }

  [[noreturn]] void FailConnect(std::string reason) {
    Close(std::move(reason));
    throw ETzClient("Cannot connect: " + NotConnectedReason);
  }

  [[noreturn]] void Lose(std::string reason) {
    Close(std::move(reason));
    throw ETzClient("Connection lost: " + NotConnectedReason);
  }

  void RequireConnection() const {
    if (!Socket.is_open()) throw ETzClient("Not connected: " + NotConnectedReason);
  }
};

TTezoraClient::TTezoraClient() : TTezoraClient(MakeEventLoop()) {}

TTezoraClient::TTezoraClient(std::shared_ptr<TEventLoop> loop)
    : FImpl(std::make_unique<TImpl>(std::move(loop))) {}

TTezoraClient::~TTezoraClient() = default;

milliseconds TTezoraClient::ConnectTimeout() const noexcept {
  return FImpl->ConnectTimeout;
}

void TTezoraClient::SetConnectTimeout(milliseconds timeout) {
  RequireNotNegative(timeout, "connect time-out");
  FImpl->ConnectTimeout = timeout;
}

milliseconds TTezoraClient::ReadTimeout() const noexcept {
  return FImpl->ReadTimeout;
}

void TTezoraClient::SetReadTimeout(milliseconds timeout) {
  RequireNotNegative(timeout, "read time-out");
  FImpl->ReadTimeout = timeout;
}

const std::string& TTezoraClient::Host() const noexcept {
  return FImpl->Host;
}

void TTezoraClient::SetHost(std::string host) {
  FImpl->Host = std::move(host);
}

std::uint16_t TTezoraClient::Port() const noexcept {
  return FImpl->Port;
}

void TTezoraClient::SetPort(std::uint16_t port) noexcept {
  FImpl->Port = port;
}

void TTezoraClient::Connect() {
  TImpl& d = *FImpl;
  if (d.Socket.is_open()) throw ETzClient("Cannot connect: already connected to " + d.Where());
  d.Input.clear();
  if (d.Host.empty()) d.FailConnect("no host name was given");
  if (d.Port == 0) d.FailConnect("port 0 of " + d.Host + " is not a valid port");

  // An address literal needs no resolver; a name is resolved inside the same
  // deadline as the connection.
  asio::error_code ec = asio::error::would_block;
  bool resolveFailed = false;
  const auto onConnect = [&ec](const asio::error_code& e, auto&&...) { ec = e; };
  asio::error_code notAnAddress;
  const auto address = asio::ip::make_address(d.Host, notAnAddress);
  if (!notAnAddress) {
    d.Socket.async_connect(tcp::endpoint(address, d.Port), onConnect);
  } else {
    d.Resolver.async_resolve(d.Host, std::to_string(d.Port), tcp::resolver::numeric_service,
                             [&](const asio::error_code& e, const tcp::resolver::results_type& r) {
                               if (e) {
                                 ec = e;
                                 resolveFailed = true;
                               } else {
                                 asio::async_connect(d.Socket, r, onConnect);
                               }
                             });
  }
  const bool finished = d.Run(d.ConnectTimeout, [&d] {
    d.Resolver.cancel();
    asio::error_code ignored;
    d.Socket.close(ignored);
  });

  if (!finished)
    d.FailConnect("the connection to " + d.Where() + " timed out after " +
                  Milliseconds(d.ConnectTimeout));
  if (resolveFailed)
    d.FailConnect("the host name \"" + d.Host + "\" did not resolve (" + ec.message() + ")");
  if (ec == asio::error::connection_refused)
    d.FailConnect("the connection to " + d.Where() + " was refused");
  // Writes go straight to the socket (see Write), so it must never block.
  if (!ec) d.Socket.non_blocking(true, ec);
  if (ec) d.FailConnect("the connection to " + d.Where() + " failed: " + ec.message());
  asio::error_code ignored;
  d.Socket.set_option(tcp::no_delay(true), ignored);
}

bool TTezoraClient::Connected() const noexcept {
  return FImpl->Socket.is_open();
}

void TTezoraClient::Disconnect() noexcept {
  TImpl& d = *FImpl;
  d.Input.clear();
  if (d.Socket.is_open()) d.Close("the connection to " + d.Where() + " was closed");
}

void TTezoraClient::Write(std::string_view bytes) {
  TImpl& d = *FImpl;
  d.RequireConnection();
  // A request is short and the socket nearly always takes all of it at once;
  // only the rest, if any, needs the event loop and its deadline.
  asio::error_code ec;
  bytes.remove_prefix(d.Socket.write_some(asio::buffer(bytes), ec));
  if (ec && ec != asio::error::would_block) d.Lose(d.Lost(ec));
  if (bytes.empty()) return;
  ec = asio::error::would_block;
  asio::async_write(d.Socket, asio::buffer(bytes),
                    [&ec](const asio::error_code& e, std::size_t) { ec = e; });
  // A half-written request would corrupt the stream, so a stuck write ends the
  // connection.
  if (!d.Run(d.ReadTimeout, [&d] { d.Socket.cancel(); }))
    d.Lose("writing to " + d.Where() + " timed out after " + Milliseconds(d.ReadTimeout));
  if (ec) d.Lose(d.Lost(ec));
}

std::string TTezoraClient::ReadLn(std::string_view terminator) {
  return ReadLn(terminator, FImpl->ReadTimeout);
}

std::string TTezoraClient::ReadLn(std::string_view terminator, milliseconds timeout) {
  TImpl& d = *FImpl;
  d.TimedOut = false;
  const bool lf = terminator.empty() || terminator == "\n";
  if (terminator.empty()) terminator = "\n";

  auto at = d.Input.find(terminator);
  if (at == std::string::npos) {
    d.RequireConnection();
    const std::size_t cap = MaxLineLength + terminator.size();
    asio::error_code ec = asio::error::not_found;
    if (d.Input.size() < cap) {
      ec = asio::error::would_block;
      asio::async_read_until(d.Socket, asio::dynamic_buffer(d.Input, cap), terminator,
                             [&ec](const asio::error_code& e, std::size_t) { ec = e; });
      if (!d.Run(timeout, [&d] { d.Socket.cancel(); })) {
        d.TimedOut = true;
        return {};
      }
    }
    if (ec == asio::error::not_found) {
      d.Input.clear();
      throw ETzClient("Line too long: more than " + std::to_string(MaxLineLength) +
                      " bytes arrived from " + d.Where() + " without a line end");
    }
    if (ec) d.Lose(d.Lost(ec));
    at = d.Input.find(terminator);
  }

  std::string line = d.Input.substr(0, at);
  d.Input.erase(0, at + terminator.size());
  if (lf && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool TTezoraClient::ReadLnTimedOut() const noexcept {
  return FImpl->TimedOut;
}

void TTezoraClient::DiscardInput() noexcept {
  TImpl& d = *FImpl;
  d.Input.clear();
  if (!d.Socket.is_open()) return;
  // Only what has arrived by now: a meter that streams without end must not
  // keep this loop going.
  asio::error_code ec;
  std::size_t left = d.Socket.available(ec);
  if (left == 0 || ec) return;
  std::array<char, 4096> scratch{};
  while (left > 0 && !ec) {
    const std::size_t n =
        d.Socket.read_some(asio::buffer(scratch, std::min(left, scratch.size())), ec);
    left -= std::min(n, left);
  }
  if (ec && ec != asio::error::would_block) d.Close(d.Lost(ec));
}

}  // namespace tezora
