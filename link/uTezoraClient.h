#pragma once

// A TCP client with deadlines, on Boost.Asio, which may instead talk over a
// serial device (SetSerial): the same reads, writes and deadlines, opened
// without a connect.
//
// Every operation is a coroutine (AsyncConnect, AsyncWrite, AsyncReadLn) that
// many clients may run at the same time on one event loop; the blocking calls
// (Connect, Write, ReadLn) run the same coroutine with RunBlocking. A deadline
// is a timer raced against the pending operation (co_await (operation ||
// deadline)): the one that ends first cancels the other, and whether the call
// timed out is the race's result. What arrived by the deadline counts even
// when the loop gets to it later (a read with a time-out of 0 ms, a wait hook
// that took long): a read that lost the race still takes a line already
// received. A read that times out cancels only the read: the
// connection stays open, since the caller may resend over it. A connect that
// times out closes the socket. A write first hands the bytes straight to the
// socket and uses the loop only for what the socket does not take at once.
// With a wait hook set, every blocking wait (name resolution included) runs in
// slices of at most WaitSlice and calls the hook between them.
//
// Received bytes are kept in one buffer between reads, so bytes after a
// terminator belong to the next read. The buffer is capped: a line longer than
// MaxLineLength fails its read instead of growing memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uEndpointText.h"
#include "link/uEventLoop.h"
#include "link/uSerialSettings.h"
#include "protocol/uTezoraException.h"

namespace tezora {

// Every failure of the client: a connection that could not be made or was
// lost, a read on a client without a connection, an over-long line.
class ETzClient : public Exception {
 public:
  using Exception::Exception;
};

// Raised when this process turns a connection down before trying it, for
// want of its own means (too many name lookups in flight, no thread to run
// one): the failure says nothing of the meter.
class ETzOverloaded : public ETzClient {
 public:
  using ETzClient::ETzClient;
};

// Raised when the owner of an operation ends it early (the window closing, a
// fleet stopping). It ends the whole reading: the readers let it through
// instead of dropping it.
class ETzCancelled : public Exception {
 public:
  ETzCancelled() : Exception("The reading was cancelled") {}
};

inline constexpr std::size_t MaxLineLength = 4096;

// A port as typed: a whole decimal number from 1 to 65535, blanks around it
// allowed; nothing for any other text ("abc", "70000", "4001x", "0", "").
[[nodiscard]] std::optional<std::uint16_t> ParsePortText(std::string_view text);

// Turns a host name into its addresses as texts ("10.0.0.5", "::1"), or raises
// an exception whose what() says why it did not resolve. It runs on a thread of
// the lookup pool (uNameLookups.h) and may block for as long as it likes:
// Connect does not wait past its time-out. It is held by value: the client and
// each queued lookup keep copies, so what it refers to must be copied or shared
// into it.
using TNameResolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system's resolver.
[[nodiscard]] std::vector<std::string> ResolveHostName(const std::string& host);

// The time-outs a client and a link start with.
inline constexpr std::chrono::milliseconds DefaultConnectTimeout{2000};
inline constexpr std::chrono::milliseconds DefaultReadTimeout{1000};

class TTezoraClient {
 public:
  // A client on its own event loop, or on a shared one.
  TTezoraClient();
  explicit TTezoraClient(std::shared_ptr<TEventLoop> loop);
  ~TTezoraClient();
  TTezoraClient(const TTezoraClient&) = delete;
  TTezoraClient& operator=(const TTezoraClient&) = delete;

  // Time-outs must not be negative; they start at DefaultConnectTimeout and
  // DefaultReadTimeout.
  // ReadTimeout applies to reads that do not name their own.
  [[nodiscard]] std::chrono::milliseconds ConnectTimeout() const noexcept;
  void SetConnectTimeout(std::chrono::milliseconds timeout);
  [[nodiscard]] std::chrono::milliseconds ReadTimeout() const noexcept;
  void SetReadTimeout(std::chrono::milliseconds timeout);

  // A host name, an IPv4 address or an IPv6 address (without brackets).
  [[nodiscard]] const std::string& Host() const noexcept;
  void SetHost(std::string host);
  [[nodiscard]] std::uint16_t Port() const noexcept;
  void SetPort(std::uint16_t port);
  // The port from a typed text (ParsePortText); a text that is not a port
  // makes Connect fail quoting it.
  void SetPortText(std::string_view text);
  // Talks over the serial device at `path` (which Host then returns) with
  // these settings instead of TCP. Connect opens and locks it (see
  // uSerialDevice.h) at once, or raises ETzClient saying why.
  void SetSerial(std::string path, const TSerialSettings& settings);
  // "10.0.0.5:4001", "[::1]:4001" or "serial:/dev/ttyUSB0".
  [[nodiscard]] std::string EndpointText() const;
  // Resolves host names that are not address literals; ResolveHostName at first.
  void SetResolver(TNameResolver resolver);
  // Called between the slices of the blocking calls' waits. What it raises
  // ends the wait: the connection is closed and the exception leaves the call.
  void SetWaitHook(TWaitHook hook);

  // Opens the connection within ConnectTimeout, name resolution included, or
  // raises ETzClient saying why (refused, timed out, no such host, not a
  // port, empty host, already connected), ETzOverloaded when the loop's
  // lookups cannot take the host name. Input left from an earlier connection
  // is dropped.
  void Connect();
  [[nodiscard]] bool Connected() const noexcept;
  // Closes the connection and drops the buffered input. Never raises.
  void Disconnect() noexcept;

  // Sends the bytes unchanged, within ReadTimeout; raises ETzClient when not
  // connected or when the write fails (the connection is then closed).
  void Write(std::string_view bytes);

  // The bytes up to the terminator, which is removed from the input. An empty
  // terminator means LF; with LF a CR just before it is removed too. Returns
  // an empty text when the time-out passes first (the connection stays open
  // and what arrived stays buffered). Raises ETzClient when the terminator is
  // not buffered and the connection is not open, or when the line grows past
  // MaxLineLength (the buffered input is then dropped).
  [[nodiscard]] std::string ReadLn(std::string_view terminator = {});
  [[nodiscard]] std::string ReadLn(std::string_view terminator, std::chrono::milliseconds timeout);
  // Whether the last ReadLn ended by its time-out.
  [[nodiscard]] bool ReadLnTimedOut() const noexcept;

  // Drops the buffered input and whatever the connection has received so far,
  // without waiting. Never raises.
  void DiscardInput() noexcept;

  // The same operations as coroutines on the client's loop.
  [[nodiscard]] TTask<> AsyncConnect();
  [[nodiscard]] TTask<> AsyncWrite(std::string bytes);
  [[nodiscard]] TTask<std::string> AsyncReadLn(std::string terminator,
                                               std::chrono::milliseconds timeout);

  // Ends the pending operation at once: the connection is closed and the
  // operation raises ETzCancelled, as does every later one. A blocking call
  // whose wait hook raised clears this again before it returns.
  void Interrupt() noexcept;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace tezora
