#include "poll/web/uReloader.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "protocol/uTezoraException.h"

namespace tezora {

TReloader::TReloader(TEventLoop& loop, TStep step, std::function<void(std::string_view)> log)
    : FLoop(loop), FStep(std::move(step)), FLog(std::move(log)) {}

TTask<TReloadOutcome> TReloader::AsyncReload() {
  if (FRunning) co_return TReloadOutcome{TReloadResult::Busy};
  FRunning = true;
  const TReloadOutcome outcome = co_await AsyncStep();
  Done();
  co_return outcome;
}

void TReloader::Queue() {
  if (FRunning) {
    FQueued = true;
    return;
  }
  // Running from now, so that a POST meanwhile is told so.
  FRunning = true;
  boost::asio::co_spawn(FLoop.Context, AsyncQueued(), [](const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
  });
}

TTask<> TReloader::AsyncQueued() {
  (void)co_await AsyncStep();
  Done();
}

void TReloader::Done() {
  FRunning = false;
  if (std::exchange(FQueued, false)) Queue();
}

// Whatever the preparation raises is a failed reload: the daemon runs on.
TTask<TReloadOutcome> TReloader::AsyncStep() {
  std::string error;
  try {
    const std::optional<std::size_t> meters = co_await FStep();
    co_return meters ? TReloadOutcome{TReloadResult::Reloaded, *meters}
                     : TReloadOutcome{TReloadResult::Stopping};
  } catch (const std::exception& e) {
    error = ErrorText(e);
  } catch (...) {
    error = "unknown error";
  }
  if (FLog) FLog("keeping the configuration in use: " + error);
  co_return TReloadOutcome{TReloadResult::Failed};
}

}  // namespace tezora
