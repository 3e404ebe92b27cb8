#pragma once

// The readings of one pass of a line share one link. Meters that share an
// endpoint (a gateway's HOST:PORT) form a bus: the scheduler runs the
// readings of a line that are due one after another (a pass, uScheduler.h),
// and here the first of them connects (and waits for a greeting), the next
// ones read over the same connection, and the last one closes it. A pass
// whose connection could not be made costs one failed connection: every
// later meter of the pass gets the same reason without trying. A connection
// lost in the middle of a pass is made again for the next meter. A meter
// alone on its line reads exactly as on its own: connect, read, close. Shared
// by tezora-read and the monitoring daemon.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "reading/uMeterReader.h"
#include "reading/uScheduler.h"

namespace tezora {

// What a pass took, told as it ends.
struct TPassFigures {
  std::string_view Line;
  std::chrono::steady_clock::duration Duration{};  // from its first reading's start to its end
  std::size_t Readings = 0;
};
using TPassObserver = std::function<void(const TPassFigures&)>;

class TLinePasses {
 public:
  // The passes of the lines of `scheduler`'s jobs, their links on `loop`.
  TLinePasses(const TReadingScheduler& scheduler, std::shared_ptr<TEventLoop> loop);
  TLinePasses(const TLinePasses&) = delete;
  TLinePasses& operator=(const TLinePasses&) = delete;

  // One reading of `target`, started by the scheduler as `start` on `line`,
  // watched by `watcher` unless it is null: in the line's pass when it
  // continues one, else in a new pass with `timeouts` (a pass keeps those it
  // began with). `observer` watches the link for the length of this reading.
  // The pass ends with the reading when no other of its line follows at once
  // (the link closes); a cancelled reading ends it too and returns what was
  // read by then, marked cancelled.
  [[nodiscard]] TTask<TReadResult> AsyncRead(std::string line, TReadingStart start,
                                             const TMeterTarget& target,
                                             const TLinkTimeouts& timeouts,
                                             TReadingWatcher* watcher, TLinkObserver observer);
  // For a reading of the scheduler that reads nothing after all: ends the
  // line's pass unless it goes on.
  void Skip(std::string_view line);

  // Every pass's link raises ETzCancelled from now until its pass ends.
  void CancelAll() noexcept;
  void SetPassObserver(TPassObserver observer) { FPassObserver = std::move(observer); }
  [[nodiscard]] std::size_t Passes() const noexcept { return FPasses.size(); }

 private:
  TLinePass& Join(const std::string& line, const TReadingStart& start,
                  const TLinkTimeouts& timeouts);
  void End(std::string_view line);

  const TReadingScheduler& FScheduler;
  std::shared_ptr<TEventLoop> FLoop;
  std::map<std::string, std::unique_ptr<TLinePass>, std::less<>> FPasses;
  TPassObserver FPassObserver;
};

}  // namespace tezora
