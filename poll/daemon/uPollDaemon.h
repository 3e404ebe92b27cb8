#pragma once

// The polling side of tezora-poll: each meter of the configuration a job of
// the reading scheduler on one event loop, first at its start offset, then
// every interval, or after the back-off while it is down (uPollSchedule).
// Each finished reading passes the acceptance step, updates the fleet's state
// (which /metrics, /probe and the JSON API show) and goes to every output (the
// history and MQTT when configured).

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "link/uEventLoop.h"
#include "poll/config/uPollConfig.h"
#include "poll/daemon/uStopSignal.h"
#include "poll/fleet/uFleet.h"
#include "poll/outputs/uMetricsWriter.h"
#include "reading/uScheduler.h"

namespace tezora {

// A line for the daemon's log (stderr, or the journal under systemd).
using TPollLog = std::function<void(std::string_view line)>;

class TPollDaemon {
 public:
  // Opens the outputs: the history (raises ETzHistory when it cannot), whose
  // last energy of each meter the acceptance starts from, so that a counter
  // never goes backwards across a restart; the MQTT output (raises ETzMqtt
  // when its TLS settings cannot be used). Nothing is read before Start.
  TPollDaemon(TEventLoop& loop, TPollConfig config, TPollLog log);
  ~TPollDaemon();
  TPollDaemon(const TPollDaemon&) = delete;
  TPollDaemon& operator=(const TPollDaemon&) = delete;

  // Starts the schedules on the loop.
  void Start();
  // Takes a new configuration (parsed and sharded by the caller): meters
  // added start on their offsets, removed ones stop after a reading in
  // flight and leave the fleet and the outputs, and a meter kept by name
  // keeps its state. A meter added back while its old reading runs waits on
  // its line for that reading. What takes effect only at restart (listen,
  // TLS, http, history, MQTT: KeepRestartOnly) is logged and ignored. All or
  // nothing: the fleet and the outputs check the meters and the added ones'
  // last energies are read from the history, on a thread of its own, before
  // anything changes; raises, having changed nothing, when that fails
  // (ETzMetricLabel, ETzHistory, or what an output raises). False, with nothing
  // changed, when the daemon began to stop meanwhile. One at a time.
  [[nodiscard]] TTask<bool> AsyncReload(TPollConfig config);
  // No reading starts after this; the readings in flight end, what is
  // queued for the history is written, and the MQTT output says "offline"
  // and disconnects. Call once.
  [[nodiscard]] TTask<> AsyncStop();

  // The meters' states, with the readings in flight as of this call.
  [[nodiscard]] const TFleet& Fleet() const noexcept;
  // The outputs, in the order their families follow the daemon's in /metrics.
  [[nodiscard]] std::span<const TFiguresSource* const> Outputs() const noexcept;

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
