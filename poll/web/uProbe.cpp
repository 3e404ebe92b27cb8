#include "uProbe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "uCancellableReading.h"
#include "uPacketText.h"
#include "uTargets.h"

namespace tezora {

using std::chrono::milliseconds;

milliseconds ProbeDeadline(std::optional<std::string_view> header) {
  if (!header) return DefaultProbeDeadline;
  double seconds = 0;
  const auto* end = header->data() + header->size();
  const auto [stop, error] =
      std::from_chars(header->data(), end, seconds, std::chars_format::fixed);
  if (error != std::errc() || stop != end || !std::isfinite(seconds) || seconds <= 0) {
    throw EUsage(std::string(ScrapeTimeoutHeader) + " takes a positive number of seconds, not \"" +
                 EscapePacketText(*header, true) + "\"");
  }
  const double capped = std::min(seconds * 1000.0, static_cast<double>(MaxProbeDeadline.count()));
  const milliseconds timeout{std::max<std::int64_t>(std::llround(capped), 1)};
  return timeout > 2 * ProbeMargin ? timeout - ProbeMargin : std::max(timeout / 2, milliseconds{1});
}

TTask<TMeterReading> AsyncProbe(TPollDaemon& daemon, TMeterTarget target, milliseconds deadline) {
  TLinkTimeouts timeouts = daemon.Config().Timeouts;
  for (milliseconds* timeout :
       {&timeouts.Connect, &timeouts.Read, &timeouts.FirstLine, &timeouts.Drain})
    *timeout = std::min(*timeout, deadline);
  const auto reading = std::make_shared<TCancellableReading>(timeouts, daemon.Loop());
  boost::asio::steady_timer timer(daemon.Loop()->Context, deadline);
  timer.async_wait([reading](const boost::system::error_code& error) {
    if (!error) reading->Cancel();
  });
  // So that the stop does not wait out the deadline of an answer that the
  // endpoint no longer gives (503).
  const auto watch = daemon.StopSignal().Watch([reading] { reading->Cancel(); });
  TMeterReading result = co_await reading->Run(std::move(target));
  timer.cancel();
  if (reading->Cancelled()) {
    const std::string why = "the deadline of " + std::to_string(deadline.count()) + " ms passed";
    if (!reading->Connected()) {
      result.ConnectError = "Cannot connect: " + why;
    } else {
      result.Failures.push_back({"the rest", why, TFailureStage::Timeout});
    }
  }
  co_return result;
}

}  // namespace tezora
