#include "poll/web/uProbe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reading/uCancellableReading.h"
#include "reading/uPacketText.h"
#include "reading/uTargets.h"

namespace tezora {

using std::chrono::milliseconds;

milliseconds ProbeDeadline(std::optional<std::string_view> header) {
  if (!header) return DefaultProbeDeadline;
  double seconds = 0;
  const auto* end = header->data() + header->size();
  const auto [stop, error] =
      std::from_chars(header->data(), end, seconds, std::chars_format::fixed);
  if (error != std::errc() || stop != end || !std::isfinite(seconds) || seconds <= 0) {
    throw ETzUsage(std::string(ScrapeTimeoutHeader) +
                   " takes a positive number of seconds, not \"" + EscapePacketText(*header, true) +
                   "\"");
  }
  const double capped = std::min(seconds * 1000.0, static_cast<double>(MaxProbeDeadline.count()));
  const milliseconds timeout{std::max<std::int64_t>(std::llround(capped), 1)};
  return timeout > 2 * ProbeMargin ? timeout - ProbeMargin : std::max(timeout / 2, milliseconds{1});
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using TSteadyClock = std::chrono::steady_clock;

// Waits until `timer` expires or is cancelled.
TTask<> Expiry(boost::asio::steady_timer& timer) {
  boost::system::error_code ignored;  // cancelled by the stop
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

std::string DeadlinePassed(milliseconds deadline) {
  return "the deadline of " + std::to_string(deadline.count()) + " ms passed";
}

// The meter's line for the probe, held in `hold`; none when the deadline
// passed or the daemon began to stop before it was free.
TTask<> AsyncTakeLine(TPollDaemon& daemon, const TMeterEndpoint& endpoint,
                      TSteadyClock::time_point end, std::optional<TLineHold>& hold) {
  boost::asio::steady_timer timer(daemon.Loop()->Context, end);
  const auto watch = daemon.StopSignal().Watch([&timer] { timer.cancel(); });
  auto taken = co_await (daemon.Scheduler().AsyncHoldLine(EndpointText(endpoint)) || Expiry(timer));
  if (taken.index() == 0) hold.emplace(std::move(std::get<0>(taken)));
}

// A probe whose deadline passed before the meter's line was free.
TMeterReading NotReached(TMeterTarget target, milliseconds deadline) {
  TMeterReading unread;
  unread.Target = std::move(target);
  unread.Time = TWallClock::now();
  unread.ConnectError = "Cannot connect: " + DeadlinePassed(deadline);
  return unread;
}

// The reading of `target`, its line held, ending by `end`.
TTask<TMeterReading> AsyncReadBy(TPollDaemon& daemon, TMeterTarget target, TLinkTimeouts timeouts,
                                 TSteadyClock::time_point end, milliseconds deadline) {
  const auto left =
      std::max(std::chrono::ceil<milliseconds>(end - TSteadyClock::now()), milliseconds{1});
  for (milliseconds* timeout :
       {&timeouts.Connect, &timeouts.Read, &timeouts.FirstLine, &timeouts.Drain})
    *timeout = std::min(*timeout, left);
  const auto reading = std::make_shared<TCancellableReading>(timeouts, daemon.Loop());
  boost::asio::steady_timer timer(daemon.Loop()->Context, left);
  timer.async_wait([reading](const boost::system::error_code& error) {
    if (!error) reading->Cancel();
  });
  // So that the stop does not wait out the deadline of an answer that the
  // endpoint no longer gives (503).
  const auto watch = daemon.StopSignal().Watch([reading] { reading->Cancel(); });
  TMeterReading result = co_await reading->Run(std::move(target));
  timer.cancel();
  if (reading->Overloaded()) throw ETzOverloaded(result.ConnectError.value_or("overloaded"));
  if (reading->Cancelled()) {
    if (!reading->Connected()) {
      result.ConnectError = "Cannot connect: " + DeadlinePassed(deadline);
    } else {
      result.Failures.push_back({"the rest", DeadlinePassed(deadline), TFailureStage::Timeout});
    }
  }
  co_return result;
}

}  // namespace

TTask<TMeterReading> AsyncProbe(TPollDaemon& daemon, TMeterTarget target, TLinkTimeouts timeouts,
                                milliseconds deadline) {
  const auto end = TSteadyClock::now() + deadline;
  // It takes its turn on the meter's line like a scheduled reading.
  std::optional<TLineHold> hold;
  co_await AsyncTakeLine(daemon, target.Endpoint, end, hold);
  if (!hold) co_return NotReached(std::move(target), deadline);
  co_return co_await AsyncReadBy(daemon, std::move(target), timeouts, end, deadline);
}

}  // namespace tezora
