#include "uCancellableReading.h"

#include <utility>

namespace tezora {

TCancellableReading::TCancellableReading(const TLinkTimeouts& timeouts,
                                         std::shared_ptr<TEventLoop> loop)
    : FLink(timeouts, std::move(loop)) {
  FLink.SetObserver([this](const TLinkEvent& event) {
    FConnected = FConnected || event.Kind == TLinkEvent::TKind::Connected;
  });
}

TTask<TMeterReading> TCancellableReading::Run(TMeterTarget target) {
  TMeterReading reading;
  TReadingWatcher unwatched;
  try {
    co_await AsyncReadMeter(FLink, target, reading, unwatched);
  } catch (const ECancelled&) {
    FCancelled = true;
  }
  co_return reading;
}

}  // namespace tezora
