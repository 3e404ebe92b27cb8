#pragma once

// The TCP link to a meter for the length of one reading cycle: opening
// (two connection attempts, first line discarded), Transact (one request, one
// validated reply, one resend) and closing. No window system involved.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "uTezoraClient.h"
#include "uTezoraPacket.h"

namespace tezora {

// The quiet cancellation error: marks a failed exchange attempt; the error box
// shows nothing for it. Its message says why the attempt failed.
class EAbort : public Exception {
 public:
  explicit EAbort(std::string reason = "Operation aborted") : Exception(std::move(reason)) {}
};

// Raised when the link's owner ends the cycle early (the window closing). It
// ends the whole cycle: the readers let it through instead of dropping it.
class ECancelled : public Exception {
 public:
  ECancelled() : Exception("The reading was cancelled") {}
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
  explicit TMeterLink(TLinkTimeouts timeouts = {});
  virtual ~TMeterLink();

  // Opening sequence: creates FClient, makes up to two connection attempts to
  // the address and port texts, then discards one line. A port text that is
  // not a port (ParsePortText) fails each attempt, quoted. Raises the client's
  // error when that read fails (no connection was made).
  void OpenLink(std::string_view addrText, std::string_view portText);

  // Sends a framed request and returns its validated reply in `reply`; raises
  // the last attempt's error (a packet error, EAbort or a client error). A
  // request that does not parse raises at once and is not sent. Input that
  // arrived unasked is discarded before each write.
  void Transact(std::string_view request, TTezoraPacket& reply);

  // Closing sequence: disconnects if connected and releases FClient. Never raises.
  void CloseLink() noexcept;

  [[nodiscard]] bool Connected() const;
  void SetObserver(TLinkObserver observer) { FObserver = std::move(observer); }
  // Called between the slices of every wait of the link's client.
  void SetWaitHook(TWaitHook hook) { FWaitHook = std::move(hook); }
  // From now until CloseLink, OpenLink, Transact and every wait of the client
  // raise ECancelled (a wait also closes the connection); nothing more is
  // written. Safe to call from the wait hook.
  void Cancel() noexcept { FCancelled = true; }
  [[nodiscard]] const TLinkTimeouts& Timeouts() const noexcept { return FTimeouts; }
  // Whether the link holds a client: from OpenLink until CloseLink.
  [[nodiscard]] bool HoldsClient() const noexcept { return FClient != nullptr; }

 private:
  // One attempt: discard stale input, write, read and check the reply.
  void Exchange(std::string_view request, char command, TTezoraPacket& received);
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
  // Shared by the clients of successive cycles.
  std::shared_ptr<TEventLoop> FLoop = MakeEventLoop();
};

}  // namespace tezora
