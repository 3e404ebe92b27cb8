#include "link/uEventLoop.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "link/uNameLookups.h"

namespace tezora {

TEventLoop::TEventLoop() = default;

TEventLoop::~TEventLoop() = default;

TNameLookups& TEventLoop::Lookups() {
  if (!FLookups) FLookups = std::make_unique<TNameLookups>(Context);
  return *FLookups;
}

std::shared_ptr<TEventLoop> MakeEventLoop() {
  return std::make_shared<TEventLoop>();
}

void RunBlocking(TEventLoop& loop, TTask<> task, const TWaitHook& hook,
                 const std::function<void()>& interrupt) {
  using std::chrono::steady_clock;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(loop.Context, std::move(task), [&](std::exception_ptr e) {
    error = std::move(e);
    done = true;
  });
  std::exception_ptr interruption;
  loop.Context.restart();
  // `done` is set by the task's completion handler, which run_one calls.
  auto sliceEnd = steady_clock::now() + WaitSlice;
  while (!done) {
    if (!hook || interruption) {
      loop.Context.run_one();
      continue;
    }
    if (steady_clock::now() < sliceEnd) {
      loop.Context.run_one_until(sliceEnd);
      continue;
    }
    try {
      hook();
    } catch (...) {
      interruption = std::current_exception();
      interrupt();
    }
    sliceEnd = steady_clock::now() + WaitSlice;
  }
  if (interruption) std::rethrow_exception(interruption);
  if (error) std::rethrow_exception(error);
}

}  // namespace tezora
