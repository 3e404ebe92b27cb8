#include "link/uTezoraClient.h"

#include <charconv>
#include <exception>
#include <optional>

#include <boost/asio.hpp>

#include "link/uLine.h"
#include "link/uNameLookups.h"
#include "link/uSerialDevice.h"

namespace tezora {

namespace {

using boost::asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string Milliseconds(milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

void RequireNotNegative(milliseconds timeout, std::string_view what) {
  if (timeout < milliseconds::zero())
    throw ETzClient("The " + std::string(what) + " must not be negative");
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
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, {}, ec);
  if (ec) throw ETzClient(ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

struct TTezoraClient::TImpl {
  explicit TImpl(std::shared_ptr<TEventLoop> loop) : Loop(std::move(loop)) {}

  std::shared_ptr<TEventLoop> Loop;
  boost::asio::io_context& Context = Loop->Context;
  // The open line, or none; the connection made by the last Connect.
  std::unique_ptr<TLine> Line;
  std::optional<TSerialSettings> SerialSettings;
  // The deadline of the pending operation; Interrupt cancels it.
  boost::asio::steady_timer Timer{Context};
  TNameResolver Resolver = ResolveHostName;
  milliseconds ConnectTimeout = DefaultConnectTimeout;
  milliseconds ReadTimeout = DefaultReadTimeout;
  std::string Host;
  std::uint16_t Port = 0;
  std::string PortText = "0";  // as given, for the error when it is no port
  std::string Input;
  std::string NotConnectedReason = "no connection was made";
  bool TimedOut = false;
  bool Interrupted = false;
  TWaitHook WaitHook;

  // Runs a blocking call's coroutine; a wait hook that raises interrupts it.
  template <typename T>
  T Block(TTask<T> task) {
    const auto resume = [this] { Interrupted = false; };
    try {
      if constexpr (std::is_void_v<T>) {
        RunBlocking(*Loop, std::move(task), WaitHook, [this] { Interrupt(); });
        resume();
      } else {
        T result = RunBlocking(*Loop, std::move(task), WaitHook, [this] { Interrupt(); });
        resume();
        return result;
      }
    } catch (...) {
      resume();
      throw;
    }
  }

  // Cancelling the deadline ends the race the pending operation is in;
  // closing the line ends the line's own operation.
  void Interrupt() noexcept {
    Interrupted = true;
    Timer.cancel();
    if (IsOpen()) Close("waiting for " + Where() + " was interrupted");
  }

  [[nodiscard]] bool IsOpen() const { return Line && Line->IsOpen(); }

  void ThrowIfInterrupted() const {
    if (Interrupted) throw ETzCancelled();
  }

  [[nodiscard]] std::string Where() const {
    return SerialSettings ? SerialDeviceText(Host) : tezora::EndpointText(Host, Port);
  }

  [[nodiscard]] std::string Lost(const boost::system::error_code& ec) const {
    if (SerialSettings) return Where() + " failed: " + ec.message();
    if (ec == boost::asio::error::eof)
      return "the connection to " + Where() + " was closed by the meter";
    if (ec == boost::asio::error::connection_reset)
      return "the connection to " + Where() + " was reset";
    return "the connection to " + Where() + " failed: " + ec.message();
  }

  void Close(std::string reason) noexcept {
    if (Line) Line->Close();
    NotConnectedReason = std::move(reason);
  }

  template <typename TError = ETzClient>
  [[noreturn]] void FailConnect(std::string reason) {
    Close(std::move(reason));
    throw TError("Cannot connect: " + NotConnectedReason);
  }

  // Host and Port as endpoints: an address literal as it stands, a name
  // through the loop's lookups, which fails the connection when it has not
  // answered by the deadline.
  TTask<std::vector<tcp::endpoint>> Endpoints(steady_clock::time_point deadline) {
    boost::system::error_code notAnAddress;
    const auto literal = boost::asio::ip::make_address(Host, notAnAddress);
    if (!notAnAddress) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, Port)};

    const std::string didNotResolve = "the host name \"" + Host + "\" did not resolve";
    TLookup lookup;
    try {
      lookup = Loop->Lookups().Start(Host, Resolver);
    } catch (const ETzOverloaded& e) {
      FailConnect<ETzOverloaded>(e.Message());
    }
    std::optional<std::vector<std::string>> addresses;
    try {
      addresses = co_await WithDeadline(lookup.Answer(), Timer, deadline);
    } catch (const std::exception& e) {
      // Whatever the resolver raised: it says why the name did not resolve.
      ThrowIfInterrupted();
      FailConnect(didNotResolve + " (" + e.what() + ")");
    } catch (...) {
      ThrowIfInterrupted();
      FailConnect(didNotResolve + " (unknown error)");
    }
    ThrowIfInterrupted();
    if (!addresses) FailConnect(didNotResolve + " within " + Milliseconds(ConnectTimeout));

    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : *addresses) {
      boost::system::error_code notUsable;
      const auto address = boost::asio::ip::make_address(text, notUsable);
      if (!notUsable) endpoints.emplace_back(address, Port);
    }
    if (endpoints.empty()) FailConnect(didNotResolve + " (no address)");
    co_return endpoints;
  }

  [[noreturn]] void Lose(std::string reason) {
    Close(std::move(reason));
    throw ETzClient("Connection lost: " + NotConnectedReason);
  }

  void RequireConnection() const {
    if (!IsOpen()) throw ETzClient("Not connected: " + NotConnectedReason);
  }

  TTask<> Connect() {
    ThrowIfInterrupted();
    if (IsOpen()) throw ETzClient("Cannot connect: already connected to " + Where());
    Input.clear();
    if (SerialSettings) {
      OpenSerial();
      co_return;
    }
    if (Host.empty()) FailConnect("no host name was given");
    if (Port == 0)
      FailConnect("the port \"" + PortText + "\" is not a whole number from 1 to 65535");

    // Name resolution and connection share one deadline.
    const auto deadline = steady_clock::now() + ConnectTimeout;
    std::vector<tcp::endpoint> endpoints = co_await Endpoints(deadline);
    auto line = std::make_unique<TTcpLine>(Context);
    tcp::socket& socket = line->Socket;
    Line = std::move(line);
    std::optional<boost::system::error_code> connected;
    // Two statements: GCC 12 mishandles co_await inside a conditional.
    if (endpoints.size() == 1) {
      connected = co_await RaceDeadline(
          socket.async_connect(endpoints.front(), boost::asio::deferred), Timer, deadline);
    } else {
      connected = co_await RaceDeadline(
          boost::asio::async_connect(socket, endpoints, boost::asio::deferred), Timer, deadline);
    }
    ThrowIfInterrupted();
    if (!connected)
      FailConnect("the connection to " + Where() + " timed out after " +
                  Milliseconds(ConnectTimeout));
    boost::system::error_code ec = *connected;
    if (ec == boost::asio::error::connection_refused)
      FailConnect("the connection to " + Where() + " was refused");
    // Writes go straight to the socket (see Write), so it must never block.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) FailConnect("the connection to " + Where() + " failed: " + ec.message());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }

  // Opening a device neither blocks nor waits on the meter: no deadline.
  void OpenSerial() {
    try {
      Line = std::make_unique<TSerialLine>(Context, Host, *SerialSettings);
    } catch (const ETzClient& e) {
      Line.reset();
      NotConnectedReason = e.Message();
      throw;
    }
  }

  TTask<> Write(std::string bytes) {
    ThrowIfInterrupted();
    RequireConnection();
    // A request is short and a socket nearly always takes all of it at once;
    // only the rest, if any, needs the event loop and its deadline.
    boost::system::error_code ec;
    std::string_view rest = bytes;
    rest.remove_prefix(Line->WriteNow(rest, ec));
    if (ec) Lose(Lost(ec));
    if (rest.empty()) co_return;
    // A half-written request would corrupt the stream, so a stuck write ends
    // the connection.
    const std::optional<boost::system::error_code> written =
        co_await Line->WriteAll(rest, Timer, steady_clock::now() + ReadTimeout);
    ThrowIfInterrupted();
    if (!written) Lose("writing to " + Where() + " timed out after " + Milliseconds(ReadTimeout));
    if (*written) Lose(Lost(*written));
  }

  TTask<std::string> ReadLn(std::string terminator, milliseconds timeout) {
    ThrowIfInterrupted();
    TimedOut = false;
    const bool lf = terminator.empty() || terminator == "\n";
    if (terminator.empty()) terminator = "\n";

    auto at = Input.find(terminator);
    if (at == std::string::npos) {
      RequireConnection();
      const std::size_t cap = MaxLineLength + terminator.size();
      boost::system::error_code ec = boost::asio::error::not_found;
      if (Input.size() < cap) {
        const std::optional<boost::system::error_code> read =
            co_await Line->ReadUntil(Input, terminator, cap, Timer, steady_clock::now() + timeout);
        ThrowIfInterrupted();
        if (read) {
          ec = *read;
        } else {
          // The read lost the race, but what had arrived by then counts: a
          // time-out of 0 ms still takes a line already received.
          Line->ReadNow(Input, cap, ec);
          if (!ec && Input.find(terminator) == std::string::npos) {
            TimedOut = true;
            co_return std::string();
          }
        }
      }
      if (ec == boost::asio::error::not_found) {
        Input.clear();
        throw ETzClient("Line too long: more than " + std::to_string(MaxLineLength) +
                        " bytes arrived from " + Where() + " without a line end");
      }
      if (ec) Lose(Lost(ec));
      at = Input.find(terminator);
    }

    std::string line = Input.substr(0, at);
    Input.erase(0, at + terminator.size());
    if (lf && !line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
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

void TTezoraClient::SetSerial(std::string path, const TSerialSettings& settings) {
  FImpl->Host = std::move(path);
  FImpl->Port = 0;
  FImpl->SerialSettings = settings;
}

std::string TTezoraClient::EndpointText() const {
  return FImpl->Where();
}

void TTezoraClient::SetResolver(TNameResolver resolver) {
  FImpl->Resolver = std::move(resolver);
}

void TTezoraClient::SetWaitHook(TWaitHook hook) {
  FImpl->WaitHook = std::move(hook);
}

void TTezoraClient::Connect() {
  FImpl->Block(FImpl->Connect());
}

bool TTezoraClient::Connected() const noexcept {
  return FImpl->IsOpen();
}

void TTezoraClient::Disconnect() noexcept {
  TImpl& d = *FImpl;
  d.Input.clear();
  if (d.IsOpen()) d.Close("the connection to " + d.Where() + " was closed");
}

void TTezoraClient::Write(std::string_view bytes) {
  FImpl->Block(FImpl->Write(std::string(bytes)));
}

std::string TTezoraClient::ReadLn(std::string_view terminator) {
  return ReadLn(terminator, FImpl->ReadTimeout);
}

std::string TTezoraClient::ReadLn(std::string_view terminator, milliseconds timeout) {
  return FImpl->Block(FImpl->ReadLn(std::string(terminator), timeout));
}

bool TTezoraClient::ReadLnTimedOut() const noexcept {
  return FImpl->TimedOut;
}

void TTezoraClient::DiscardInput() noexcept {
  TImpl& d = *FImpl;
  d.Input.clear();
  if (!d.IsOpen()) return;
  boost::system::error_code ec;
  d.Line->Discard(ec);
  if (ec) d.Close(d.Lost(ec));
}

TTask<> TTezoraClient::AsyncConnect() {
  return FImpl->Connect();
}

TTask<> TTezoraClient::AsyncWrite(std::string bytes) {
  return FImpl->Write(std::move(bytes));
}

TTask<std::string> TTezoraClient::AsyncReadLn(std::string terminator, milliseconds timeout) {
  return FImpl->ReadLn(std::move(terminator), timeout);
}

void TTezoraClient::Interrupt() noexcept {
  FImpl->Interrupt();
}

}  // namespace tezora
