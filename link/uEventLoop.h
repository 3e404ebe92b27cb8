#pragma once

// The event loop that runs the operations of clients, links and reading
// cycles. Every operation is written once, as a C++20 coroutine on Asio, so
// that any number of meters can be read at the same time on one loop; the
// blocking calls of the window and of a single reading run the same coroutine
// with RunBlocking.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace tezora {

// An operation that runs on an event loop (co_await it, or co_spawn it on
// TEventLoop::Context).
template <typename T = void>
using TTask = boost::asio::awaitable<T>;

// The longest a blocking call runs the loop between two calls of its wait hook.
inline constexpr std::chrono::milliseconds WaitSlice{20};

// Called between the slices of a blocking call's wait. What it raises ends
// the wait: the operation is interrupted and the exception leaves the call.
using TWaitHook = std::function<void()>;

class TNameLookups;

class TEventLoop {
 public:
  TEventLoop();
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  boost::asio::io_context Context;
  // The name lookups of every client of the loop (see uNameLookups.h), made
  // when first asked for.
  [[nodiscard]] TNameLookups& Lookups();

 private:
  std::unique_ptr<TNameLookups> FLookups;
};

[[nodiscard]] std::shared_ptr<TEventLoop> MakeEventLoop();

// Runs `task` on the loop until it ends; raises what it raised. With a hook,
// the loop runs in slices of at most WaitSlice and the hook is called between
// them (deadlines are the task's own and do not move). When the hook raises,
// `interrupt` is called, which must make the task end soon; the task is run to
// its end and the hook's exception leaves.
void RunBlocking(TEventLoop& loop, TTask<> task, const TWaitHook& hook,
                 const std::function<void()>& interrupt);

template <typename T>
T RunBlocking(TEventLoop& loop, TTask<T> task, const TWaitHook& hook,
              const std::function<void()>& interrupt) {
  std::optional<T> result;
  auto keep = [](TTask<T> inner, std::optional<T>& into) -> TTask<> {
    into.emplace(co_await std::move(inner));
  };
  RunBlocking(loop, keep(std::move(task), result), hook, interrupt);
  return std::move(*result);
}

}  // namespace tezora
