#pragma once

// A blocking TCP client with deadlines, on standalone Asio.
//
// Every blocking call starts an asynchronous operation and runs the event loop
// until the operation completes or the call's deadline passes. Then the loop
// takes what is ready at once, and only an operation still pending is
// cancelled and collected; whether the call timed out is the operation's own
// result, so what arrived by the deadline counts even when the loop gets to it
// later (a read with a time-out of 0 ms, a wait hook that took long). A read
// that times out cancels only the read: the connection stays open, since the
// caller may resend over it. A connect that times out closes the socket. A
// write first hands the bytes straight to the socket and uses the loop only
// for what the socket does not take at once. With a wait hook set, every wait
// (name resolution included) runs in slices of at most WaitSlice and calls the
// hook between them.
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

#include "uEndpointText.h"
#include "uTezoraException.h"

namespace tezora {

// Every failure of the client: a connection that could not be made or was
// lost, a read on a client without a connection, an over-long line.
class ETzClient : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr std::size_t MaxLineLength = 4096;
inline constexpr std::chrono::milliseconds WaitSlice{20};

// A port as typed: a whole decimal number from 1 to 65535, blanks around it
// allowed; nothing for any other text ("abc", "70000", "4001x", "0", "").
[[nodiscard]] std::optional<std::uint16_t> ParsePortText(std::string_view text);

// Called between the slices of a client's waits. What it raises ends the wait:
// the connection is closed and the exception leaves the client's call.
using TWaitHook = std::function<void()>;

// Turns a host name into its addresses as texts ("10.0.0.5", "::1"), or raises
// an exception whose what() says why it did not resolve. It runs on a thread of
// its own and may block for as long as it likes: Connect does not wait past its
// time-out. It is held by value: the client and each lookup's thread keep
// copies, so what it refers to must be copied or shared into it.
using TNameResolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system's resolver.
[[nodiscard]] std::vector<std::string> ResolveHostName(const std::string& host);

// The event loop that runs a client's operations. Clients used from one thread
// may share one, as a link does for the clients it makes one after another:
// setting a loop up costs as many system calls as a short exchange. It also
// keeps the lookups of host names that are still running: a Connect to a
// host whose lookup has not ended waits on that lookup, whichever client on
// the loop started it, instead of starting another thread, so a name that
// never resolves holds at most one thread per loop however often it is tried.
class TEventLoop;
[[nodiscard]] std::shared_ptr<TEventLoop> MakeEventLoop();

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
  // Resolves host names that are not address literals; ResolveHostName at first.
  void SetResolver(TNameResolver resolver);
  void SetWaitHook(TWaitHook hook);

  // Opens the connection within ConnectTimeout, name resolution included, or
  // raises ETzClient saying why (refused, timed out, no such host, not a
  // port, empty host, already connected). Input left from an earlier
  // connection is dropped.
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

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace tezora
