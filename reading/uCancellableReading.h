#pragma once

// A reading of a meter that its owner may end early, as a daemon does at its
// stop or at a deadline: what was read by then is kept. Held by a shared
// pointer, so that a late Cancel (a timer's) finds it still there.

#include <memory>

#include "reading/uMeterReader.h"

namespace tezora {

class TCancellableReading {
 public:
  TCancellableReading(const TLinkTimeouts& timeouts, std::shared_ptr<TEventLoop> loop);
  TCancellableReading(const TCancellableReading&) = delete;
  TCancellableReading& operator=(const TCancellableReading&) = delete;

  // The reading of `target`; a cancelled one holds what was read by then.
  [[nodiscard]] TTask<TMeterReading> Run(TMeterTarget target);

  void Cancel() noexcept { FLink.Cancel(); }
  [[nodiscard]] bool Cancelled() const noexcept { return FCancelled; }
  // Whether a connection was made.
  [[nodiscard]] bool Connected() const noexcept { return FConnected; }
  // Whether this process turned the connection down before trying the meter
  // (ETzOverloaded, in the reading's ConnectError).
  [[nodiscard]] bool Overloaded() const noexcept { return FLink.Overloaded(); }

 private:
  TMeterLink FLink;
  bool FConnected = false;
  bool FCancelled = false;
};

}  // namespace tezora
