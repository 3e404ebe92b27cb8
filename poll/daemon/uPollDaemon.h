#pragma once

// The polling side of tezora-poll: every meter of the configuration read on
// its own schedule on one event loop, each reading put into the metrics
// registry, queued for the history and handed to the MQTT output when the
// configuration has one.
//
// Schedule: a meter's first reading starts at StartOffset(name, interval)
// into its interval, then one every interval from the start of the last.
// A meter whose poll was not up (no connection, or no group read) waits
// longer each time (doubling, with jitter, up to a cap) and is back on its
// interval after one poll that was up. At
// most Concurrency readings run at once, a meter is never read twice at once
// and a dead meter holds one reading slot only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "uEventLoop.h"
#include "uMetrics.h"
#include "uPollConfig.h"
#include "uScheduler.h"
#include "uStopSignal.h"

namespace tezora {

// A line for the daemon's log (stderr, or the journal under systemd).
using TPollLog = std::function<void(std::string_view line)>;

class TPollDaemon {
 public:
  // Opens the history (raises EHistory when it cannot) and restores from it
  // the last energy of each meter, so that a counter never goes backwards
  // across a restart; starts connecting to the MQTT broker (raises EMqtt when
  // its TLS settings cannot be used). Nothing is read before Start.
  TPollDaemon(TEventLoop& loop, TPollConfig config, TPollLog log);
  ~TPollDaemon();
  TPollDaemon(const TPollDaemon&) = delete;
  TPollDaemon& operator=(const TPollDaemon&) = delete;

  // Starts the schedules on the loop.
  void Start();
  // Takes a new configuration (parsed and sharded by the caller): meters
  // added start on their offsets, removed ones stop after a reading in
  // flight and leave the metrics, and a meter kept by name keeps its state.
  // A meter added back while its old reading runs waits for that reading.
  // Listen, TLS, history and MQTT changes need a restart; they are logged
  // and ignored.
  void Reload(TPollConfig config);
  // No reading starts after this; the readings in flight end, what is
  // queued for the history is written, and the MQTT output says "offline"
  // and disconnects. Call once.
  [[nodiscard]] TTask<> AsyncStop();

  // With the MQTT output's figures as of this call.
  [[nodiscard]] const TMetricsRegistry& Metrics() const noexcept;
  [[nodiscard]] const TPollConfig& Config() const noexcept;

  // Raised when the daemon begins to stop.
  [[nodiscard]] TStopSignal& StopSignal() noexcept;
  [[nodiscard]] bool Stopping() const noexcept;
  // The schedule, on whose lines a reading beside it takes its turn.
  [[nodiscard]] TReadingScheduler& Scheduler() noexcept;
  // The loop the daemon reads on, for readings beside the schedule.
  [[nodiscard]] std::shared_ptr<TEventLoop> Loop() const noexcept;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};

}  // namespace tezora
