#pragma once

// The link to a meter for the length of one reading cycle: opening (two
// connection attempts, first line discarded; or a serial device opened), Transact (one request, one
// validated reply, one resend) and closing. No window system involved. Each
// step is a coroutine, so that many links run at once on one event loop; the
// blocking calls run the same coroutines.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/uTezoraClient.h"
#include "protocol/uTezoraPacket.h"

namespace tezora {

// The quiet cancellation error: marks a failed exchange attempt; the error box
// shows nothing for it. Its message says why the attempt failed.
class EAbort : public Exception {
 public:
  explicit EAbort(std::string reason = "Operation aborted") : Exception(std::move(reason)) {}
};

// The silent abort of an attempt whose reply did not come within the read
// time-out.
class ETzTimedOut : public EAbort {
 public:
  using EAbort::EAbort;
};

struct TLinkTimeouts {
  std::chrono::milliseconds Connect = DefaultConnectTimeout;
  std::chrono::milliseconds Read = DefaultReadTimeout;
  std::chrono::milliseconds FirstLine{200};  // the greeting line after connecting
  std::chrono::milliseconds Drain{200};      // the line after a reply to another command
};

inline constexpr int ConnectAttempts = 2;
inline constexpr int ExchangeAttempts = 2;

// What the link did, for tracing and statistics; nothing depends on it.
struct TLinkEvent {
  enum class TKind {
    Sent,       // Text: the request as written
    Received,   // Text: a line as read (without its terminator)
    TimedOut,   // Text: no reply arrived within the read time-out; the attempt failed
    Failed,     // Text: why a connection or exchange attempt failed; one per attempt
    Resend,     // the request is about to be sent once more
    Connected,  // Text: the endpoint connected to ("127.0.0.1:4001")
    Closed,     // the link made by a connection is closed
  };
  TKind Kind;
  std::string Text;
};
using TLinkObserver = std::function<void(const TLinkEvent&)>;

class TMeterLink {
 public:
  // The link's clients run on `loop`; links that share one run together.
  explicit TMeterLink(TLinkTimeouts timeouts = {},
                      std::shared_ptr<TEventLoop> loop = MakeEventLoop());
  virtual ~TMeterLink();

  // Opening sequence: creates FClient, makes up to two connection attempts to
  // the address and port texts, then discards one line. A port text that is
  // not a port (ParsePortText) fails each attempt, quoted. Raises the client's
  // error when that read fails (no connection was made), and at once the
  // ETzOverloaded of an attempt that this process turned down.
  void OpenLink(std::string_view addrText, std::string_view portText);
  [[nodiscard]] TTask<> AsyncOpenLink(std::string addrText, std::string portText);
  // The same for an address and a port already parsed.
  [[nodiscard]] TTask<> AsyncOpenLink(std::string address, std::uint16_t port);
  // Opens the serial device at `path` with `settings` instead: one attempt,
  // whose ETzClient says why it failed (no such device, in use, not
  // permitted, settings not taken), and no greeting to wait for, as a meter
  // on a line speaks only when asked.
  [[nodiscard]] TTask<> AsyncOpenSerialLink(std::string path, TSerialSettings settings);

  // Sends a framed request and returns its validated reply in `reply`; raises
  // the last attempt's error (a packet error, EAbort or a client error). A
  // request that does not parse raises at once and is not sent. Input that
  // arrived unasked is discarded before each write.
  void Transact(std::string_view request, TTezoraPacket& reply);
  [[nodiscard]] TTask<TTezoraPacket> AsyncTransact(std::string request);

  // Waits up to the drain time-out for one more reply line and drops it:
  // called after a reply that answered an earlier request, whose own reply is
  // then still on its way and would be taken by the next request. A failure
  // of the connection is told to the observer only; the next request meets it.
  [[nodiscard]] TTask<> AsyncSettle();

  // Closing sequence: disconnects if connected and releases FClient. Never raises.
  void CloseLink() noexcept;

  [[nodiscard]] bool Connected() const;
  // Whether the last opening raised ETzOverloaded: the meter was not tried.
  [[nodiscard]] bool Overloaded() const noexcept { return FOverloaded; }
  void SetObserver(TLinkObserver observer) { FObserver = std::move(observer); }
  // Called between the slices of every wait of the blocking calls.
  void SetWaitHook(TWaitHook hook) { FWaitHook = std::move(hook); }
  // From now until CloseLink, OpenLink, Transact and every wait of the client
  // raise ETzCancelled (a pending wait closes the connection); nothing more is
  // written. Safe to call from the wait hook and from the loop's handlers.
  void Cancel() noexcept;
  [[nodiscard]] const TLinkTimeouts& Timeouts() const noexcept { return FTimeouts; }
  // Whether the link holds a client: from OpenLink until CloseLink.
  [[nodiscard]] bool HoldsClient() const noexcept { return FClient != nullptr; }
  [[nodiscard]] TEventLoop& Loop() const noexcept { return *FLoop; }

  // Runs a coroutine that uses the link to its end, as the blocking calls do:
  // with the wait hook between slices, and ended by Cancel from the hook.
  template <typename T>
  T Block(TTask<T> task) {
    const TWaitHook hook = [this] {
      if (FWaitHook) FWaitHook();
      ThrowIfCancelled();
    };
    return RunBlocking(*FLoop, std::move(task), hook, [this] {
      if (FClient) FClient->Interrupt();
    });
  }

 private:
  // The opening sequence to `host` and `port`, or to the port that
  // `portText` names when `port` is none.
  TTask<> AsyncOpen(std::string host, std::optional<std::uint16_t> port, std::string portText);
  // One attempt: discard stale input, write, read and check the reply.
  TTask<TTezoraPacket> Exchange(const std::string& request, char command);
  // Fails the attempt with a silent abort, telling the observer why.
  [[noreturn]] void Abort(std::string_view why);
  void Report(TLinkEvent::TKind kind, std::string_view text) const;
  void ThrowIfCancelled() const;

  std::unique_ptr<TTezoraClient> FClient;
  TLinkTimeouts FTimeouts;
  TLinkObserver FObserver;
  TWaitHook FWaitHook;
  bool FCancelled = false;
  bool FConnectionMade = false;  // since the last opening, for the Closed event
  bool FOverloaded = false;      // the last opening was turned down by this process
  // Shared by the clients of successive cycles.
  std::shared_ptr<TEventLoop> FLoop;
};

}  // namespace tezora
