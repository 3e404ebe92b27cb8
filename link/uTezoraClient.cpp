#include "uTezoraClient.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <future>
#include <map>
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

using TLookup = std::shared_future<std::vector<std::string>>;

[[nodiscard]] bool Finished(const TLookup& lookup) {
  return lookup.wait_for(steady_clock::duration::zero()) == std::future_status::ready;
}

// The outcome of one asynchronous operation, set by its handler.
struct TCompletion {
  bool Done = false;
  asio::error_code Error;

  [[nodiscard]] auto Handler() {
    return [this](const asio::error_code& error, const auto&) {
      Error = error;
      Done = true;
    };
  }
};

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

std::optional<std::uint16_t> ParsePortText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || stop != end || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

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
  // Lookups by host name, kept while they run so that a Connect to a host
  // whose lookup hangs waits on it instead of starting one more thread.
  std::map<std::string, TLookup> Lookups;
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
  milliseconds ConnectTimeout = DefaultConnectTimeout;
  milliseconds ReadTimeout = DefaultReadTimeout;
  std::string Host;
  std::uint16_t Port = 0;
  std::string PortText = "0";  // as given, for the error when it is no port
  std::string Input;
  std::string NotConnectedReason = "no connection was made";
  bool TimedOut = false;
  TWaitHook WaitHook;
  std::exception_ptr Interruption;  // what the wait hook raised

  // When the next slice of a wait that ends at `deadline` ends.
  [[nodiscard]] steady_clock::time_point SliceEnd(steady_clock::time_point deadline) const {
    return WaitHook ? std::min(deadline, steady_clock::now() + WaitSlice) : deadline;
  }

  // Between two slices of a wait: false when the hook raised.
  bool CallWaitHook() {
    if (!WaitHook) return true;
    try {
      WaitHook();
      return true;
    } catch (...) {
      Interruption = std::current_exception();
      return false;
    }
  }

  // Ends a wait that the hook interrupted: closes the connection, collects
  // the pending operation, if any, and raises what the hook raised.
  [[noreturn]] void Interrupt(const TCompletion* pending = nullptr) {
    Close("waiting for " + Where() + " was interrupted");
    if (pending) Collect(*pending);
    std::rethrow_exception(std::exchange(Interruption, nullptr));
  }

  // Runs the loop until an operation that was cancelled or whose socket was
  // closed has called its handler.
  void Collect(const TCompletion& op) {
    Context.restart();
    while (!op.Done && Context.run_one() > 0) {
    }
  }

  // Runs the loop until `op` completes. What has not completed by the
  // deadline is cancelled by `cancel` and collected, so that its handler sees
  // operation_aborted: a time-out is the operation's own result. What is
  // ready by the deadline completes, also when the loop only gets to it after
  // the deadline (a wait hook that took long, a time-out of 0 ms).
  template <typename TCancel>
  void Run(const TCompletion& op, steady_clock::time_point deadline, TCancel cancel) {
    Context.restart();
    for (auto sliceEnd = SliceEnd(deadline); !op.Done;) {
      if (steady_clock::now() >= sliceEnd) {
        if (sliceEnd >= deadline) break;
        if (!CallWaitHook()) Interrupt(&op);
        sliceEnd = SliceEnd(deadline);
      }
      Context.run_one_until(sliceEnd);
    }
    if (!op.Done) Context.poll();
    if (op.Done) return;
    cancel();
    Collect(op);
  }

  // Waits for the resolver's answer until the deadline or until the wait
  // hook raises; true when the answer has come.
  bool Await(const TLookup& answer, steady_clock::time_point deadline) {
    for (auto sliceEnd = SliceEnd(deadline); steady_clock::now() < deadline;
         sliceEnd = SliceEnd(deadline)) {
      if (answer.wait_until(sliceEnd) == std::future_status::ready) return true;
      if (sliceEnd < deadline && !CallWaitHook()) return false;
    }
    return Finished(answer);
  }

  // The lookup of Host still running on this loop, or a new one.
  TLookup Lookup() {
    std::erase_if(Loop->Lookups, [](const auto& entry) { return Finished(entry.second); });
    auto running = Loop->Lookups.find(Host);
    if (running == Loop->Lookups.end())
      running = Loop->Lookups.emplace(Host, ResolveDetached(Resolver, Host).share()).first;
    return running->second;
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
    const TLookup lookup = Lookup();
    if (!Await(lookup, deadline)) {
      if (Interruption) Interrupt();
      FailConnect(didNotResolve + " within " + Milliseconds(ConnectTimeout));
    }
    std::vector<std::string> addresses;
    try {
      addresses = lookup.get();
    } catch (const std::exception& e) {
      // Whatever the resolver raised: it says why the name did not resolve.
      FailConnect(didNotResolve + " (" + e.what() + ")");
    } catch (...) {
      FailConnect(didNotResolve + " (unknown error)");
    }

    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : addresses) {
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

void TTezoraClient::SetPort(std::uint16_t port) {
  FImpl->Port = port;
  FImpl->PortText = std::to_string(port);
}

void TTezoraClient::SetPortText(std::string_view text) {
  FImpl->Port = ParsePortText(text).value_or(0);
  FImpl->PortText = text;
}

void TTezoraClient::SetResolver(TNameResolver resolver) {
  FImpl->Resolver = std::move(resolver);
}

void TTezoraClient::SetWaitHook(TWaitHook hook) {
  FImpl->WaitHook = std::move(hook);
}

void TTezoraClient::Connect() {
  TImpl& d = *FImpl;
  if (d.Socket.is_open()) throw ETzClient("Cannot connect: already connected to " + d.Where());
  d.Input.clear();
  if (d.Host.empty()) d.FailConnect("no host name was given");
  if (d.Port == 0)
    d.FailConnect("the port \"" + d.PortText + "\" is not a whole number from 1 to 65535");

  // Name resolution and connection share one deadline.
  const auto deadline = steady_clock::now() + d.ConnectTimeout;
  const std::vector<tcp::endpoint> endpoints = d.Endpoints(deadline);
  TCompletion connect;
  asio::async_connect(d.Socket, endpoints, connect.Handler());
  d.Run(connect, deadline, [&d] {
    asio::error_code ignored;
    d.Socket.close(ignored);
  });
  asio::error_code ec = connect.Error;
  if (ec == asio::error::operation_aborted)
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
  TCompletion write;
  asio::async_write(d.Socket, asio::buffer(bytes), write.Handler());
  // A half-written request would corrupt the stream, so a stuck write ends the
  // connection.
  d.Run(write, steady_clock::now() + d.ReadTimeout, [&d] { d.Socket.cancel(); });
  if (write.Error == asio::error::operation_aborted)
    d.Lose("writing to " + d.Where() + " timed out after " + Milliseconds(d.ReadTimeout));
  if (write.Error) d.Lose(d.Lost(write.Error));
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
      TCompletion read;
      asio::async_read_until(d.Socket, asio::dynamic_buffer(d.Input, cap), terminator,
                             read.Handler());
      d.Run(read, steady_clock::now() + timeout, [&d] { d.Socket.cancel(); });
      if (read.Error == asio::error::operation_aborted) {
        d.TimedOut = true;
        return {};
      }
      ec = read.Error;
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
