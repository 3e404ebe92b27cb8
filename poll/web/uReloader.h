#pragma once

// The reloads of tezora-poll's configuration, one at a time: SIGHUP queues a
// reload (several while one runs make one more after it), and POST /-/reload
// runs one now or is told that one runs. A reload that fails is logged and
// keeps the configuration in use; it never ends the daemon.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "link/uEventLoop.h"

namespace tezora {

enum class TReloadResult {
  Reloaded,
  Failed,    // the configuration in use is kept; the log says why
  Busy,      // another reload runs
  Stopping,  // the daemon began to stop; nothing changed
};

struct TReloadOutcome {
  TReloadResult Result = TReloadResult::Failed;
  std::size_t Meters = 0;  // when reloaded
};

class TReloader {
 public:
  // One reload: the meters taken, or none when the daemon began to stop.
  // Raises, having changed nothing, when the configuration cannot be taken.
  using TStep = std::function<TTask<std::optional<std::size_t>>()>;

  // `log` takes a line for the daemon's log. Must outlive the loop's run.
  TReloader(TEventLoop& loop, TStep step, std::function<void(std::string_view)> log);

  // A reload now (POST); Busy while another runs.
  [[nodiscard]] TTask<TReloadOutcome> AsyncReload();
  // A reload now or after the one that runs (SIGHUP); on the loop's thread.
  void Queue();
  [[nodiscard]] bool Running() const noexcept { return FRunning; }

 private:
  TTask<TReloadOutcome> AsyncStep();
  TTask<> AsyncQueued();
  void Done();

  TEventLoop& FLoop;
  TStep FStep;
  std::function<void(std::string_view)> FLog;
  bool FRunning = false;
  bool FQueued = false;
};

}  // namespace tezora
