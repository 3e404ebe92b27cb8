#include "uTezoraClient.h"

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <thread>

#include <asio.hpp>

namespace tezora {

namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string Milliseconds(milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

void RequireNotNegative(milliseconds timeout, std::string_view what) {
  if (timeout < milliseconds::zero())
    throw ETzClient("The " + std::string(what) + " must not be negative");
}

// Resolves on a thread of its own, left to finish alone: the system's
// resolver cannot be cancelled, and Connect must return by its deadline
// whatever the resolver does. The promise and future share their state, so
// a resolver that returns after the client is gone touches nothing freed.
std::future<std::vector<std::string>> ResolveDetached(const TNameResolver& resolver,
                                                      const std::string& host) {
  std::promise<std::vector<std::string>> promise;
  auto addresses = promise.get_future();
  std::thread([resolver, host, promise = std::move(promise)]() mutable {
    try {
      promise.set_value(resolver(host));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return addresses;
}

}  // namespace

std::vector<std::string> ResolveHostName(const std::string& host) {
  asio::io_context context;
  tcp::resolver resolver(context);
  asio::error_code ec;
  const auto results = resolver.resolve(host, {}, ec);
  if (ec) throw ETzClient(ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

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
  TNameResolver Resolver = ResolveHostName;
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

  [[nodiscard]] std::string Where() const { return EndpointText(Host, Port); }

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

  // Host and Port as endpoints: an address literal as it stands, a name
  // through the resolver, which fails the connection when it has not answered
  // by the deadline.
  std::vector<tcp::endpoint> Endpoints(steady_clock::time_point deadline) {
    asio::error_code notAnAddress;
    const auto literal = asio::ip::make_address(Host, notAnAddress);
    if (!notAnAddress) return {tcp::endpoint(literal, Port)};

    const std::string didNotResolve = "the host name \"" + Host + "\" did not resolve";
    std::optional<std::vector<std::string>> addresses;
    try {
      auto resolved = ResolveDetached(Resolver, Host);
      if (resolved.wait_until(deadline) == std::future_status::ready) addresses = resolved.get();
    } catch (const std::exception& e) {
      FailConnect(didNotResolve + " (" + e.what() + ")");
    } catch (...) {
      FailConnect(didNotResolve + " (unknown error)");
    }
    if (!addresses) FailConnect(didNotResolve + " within " + Milliseconds(ConnectTimeout));

    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : *addresses) {
      asio::error_code notUsable;
      const auto address = asio::ip::make_address(text, notUsable);
      if (!notUsable) endpoints.emplace_back(address, Port);
    }
    if (endpoints.empty()) FailConnect(didNotResolve + " (no address)");
    return endpoints;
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

void TTezoraClient::SetResolver(TNameResolver resolver) {
  FImpl->Resolver = std::move(resolver);
}

void TTezoraClient::Connect() {
  TImpl& d = *FImpl;
  if (d.Socket.is_open()) throw ETzClient("Cannot connect: already connected to " + d.Where());
  d.Input.clear();
  if (d.Host.empty()) d.FailConnect("no host name was given");
  if (d.Port == 0) d.FailConnect("port 0 of " + d.Host + " is not a valid port");

  // Name resolution and connection share one deadline.
  const auto deadline = steady_clock::now() + d.ConnectTimeout;
  const std::vector<tcp::endpoint> endpoints = d.Endpoints(deadline);
  asio::error_code ec = asio::error::would_block;
  asio::async_connect(d.Socket, endpoints,
                      [&ec](const asio::error_code& e, const tcp::endpoint&) { ec = e; });
  const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
  if (!d.Run(std::max(left, milliseconds::zero()), [&d] {
        asio::error_code ignored;
        d.Socket.close(ignored);
      }))
    d.FailConnect("the connection to " + d.Where() + " timed out after " +
                  Milliseconds(d.ConnectTimeout));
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
