#pragma once

// One reading of a meter as a coroutine: connect, read the five groups of
// values, close. Every program reads through it: the window and tezora-read
// watch it as it runs, tezora-poll takes the finished reading.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/uMeterLink.h"
#include "reading/uMeterReading.h"

namespace tezora {

// Watches a reading while it runs: its progress steps and each value as its
// reply is decoded. Every call does nothing unless overridden.
class TReadingWatcher {
 public:
  virtual ~TReadingWatcher() = default;

  virtual void ShowProgress(std::string_view /*message*/, int /*max*/) {}
  virtual void StepProgress(int /*position*/, std::string_view /*message*/) {}
  virtual void HideProgress() {}
  // The values of one reply come together, after all of them were decoded.
  virtual void ValueRead(TPanel /*panel*/, TMeterValue /*value*/) {}
};

// The reading group of a row as its failure names it: "voltage", "energy 7".
[[nodiscard]] std::string GroupName(const TValueRow& row);

// The progress message of a reading before it connects.
inline constexpr std::string_view ConnectingMessage = "Connecting...";

// Hides the progress of a reading as it ends; while an error leaves
// (`leaving`), an error of hiding it is dropped so that the caller sees the
// first. Nothing without a watcher.
void EndProgress(TReadingWatcher* watcher, bool leaving);

// A reading as it ended: a cancelled one (ETzCancelled from the link) holds
// what was read by then.
struct TReadResult {
  TMeterReading Reading;
  bool Cancelled = false;
};

// The exchange whose rows of MeterValues start at `first`, asking network
// number `net` over the open link: its values into reading.Values, or why not
// into reading.Failures; `watcher`, when there is one, sees each value. Returns the row after its
// rows. The machine running short (std::bad_alloc, a system error) fails the exchange too. Only a
// cancellation (ETzCancelled) or another error from outside the project's
// family leaves.
[[nodiscard]] TTask<std::size_t> AsyncReadExchange(TMeterLink& link, std::uint8_t net,
                                                   std::size_t first, TMeterReading& reading,
                                                   TReadingWatcher* watcher);

// Every exchange in turn, each announced by a progress step; a last step
// with an empty message fills the bar. Leaves as AsyncReadExchange does.
[[nodiscard]] TTask<> AsyncReadGroups(TMeterLink& link, std::uint8_t net, TMeterReading& reading,
                                      TReadingWatcher* watcher);

// One reading of `target` over `link`, whose time-outs, loop and observer are
// the caller's, watched by `watcher` unless it is null: a failure to connect,
// or the machine running short while connecting, is its ConnectError. The
// link is closed and the progress hidden however it ends; a cancellation
// returns what was read by then, marked cancelled.
[[nodiscard]] TTask<TReadResult> AsyncReadMeter(TMeterLink& link, const TMeterTarget& target,
                                                TReadingWatcher* watcher);

// The link of one line for the length of a pass.
struct TLinePass {
  TLinePass(const TLinkTimeouts& timeouts, std::shared_ptr<TEventLoop> loop)
      : Link(timeouts, std::move(loop)) {}

  TMeterLink Link;
  // Why the pass's connection could not be made, once it could not.
  std::optional<std::string> ConnectError;
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  std::size_t Readings = 0;
};

// One reading of `target` in `pass`: connects unless the link is connected,
// reads the five groups, and leaves the link open. A failure to connect is
// the reading's ConnectError and the pass's. Ends as AsyncReadMeter does; the
// link is closed when the reading was cancelled or an error leaves.
[[nodiscard]] TTask<TReadResult> AsyncReadInPass(TLinePass& pass, const TMeterTarget& target,
                                                 TReadingWatcher* watcher);

}  // namespace tezora
