#include "reading/uCancellableReading.h"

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
  TReadResult result = co_await AsyncReadMeter(FLink, target, nullptr);
  FCancelled = result.Cancelled;
  co_return std::move(result.Reading);
}

}  // namespace tezora
