#include "reading/uLinePasses.h"

#include <utility>

namespace tezora {

TLinePasses::TLinePasses(const TReadingScheduler& scheduler, std::shared_ptr<TEventLoop> loop)
    : FScheduler(scheduler), FLoop(std::move(loop)) {}

TLinePass& TLinePasses::Join(const std::string& line, const TReadingStart& start,
                             const TLinkTimeouts& timeouts) {
  const auto found = FPasses.find(line);
  if (found != FPasses.end() && start.ContinuesPass) return *found->second;
  // A pass left over (its reading ended without this object's knowledge)
  // belongs to an earlier turn of the line: its connection is not reused.
  if (found != FPasses.end()) End(line);
  auto pass = std::make_unique<TLinePass>(timeouts, FLoop);
  TLinePass& added = *pass;
  FPasses.emplace(line, std::move(pass));
  return added;
}

TTask<TReadResult> TLinePasses::AsyncRead(std::string line, TReadingStart start,
                                          const TMeterTarget& target, const TLinkTimeouts& timeouts,
                                          TReadingWatcher* watcher, TLinkObserver observer) {
  TLinePass& pass = Join(line, start, timeouts);
  pass.Link.SetObserver(std::move(observer));
  TReadResult result;
  try {
    result = co_await AsyncReadInPass(pass, target, watcher);
  } catch (...) {
    End(line);
    throw;
  }
  if (result.Cancelled) {
    End(line);
    co_return result;
  }
  Skip(line);
  // The reading's observer goes with it; the next reading of the pass sets its own.
  if (const auto kept = FPasses.find(line); kept != FPasses.end())
    kept->second->Link.SetObserver(nullptr);
  co_return result;
}

void TLinePasses::Skip(std::string_view line) {
  if (!FScheduler.PassGoesOn(line)) End(line);
}

void TLinePasses::End(std::string_view line) {
  const auto found = FPasses.find(line);
  if (found == FPasses.end()) return;
  const std::unique_ptr<TLinePass> pass = std::move(found->second);
  FPasses.erase(found);
  pass->Link.CloseLink();
  pass->Link.SetObserver(nullptr);
  if (FPassObserver && pass->Readings > 0)
    FPassObserver({line, std::chrono::steady_clock::now() - pass->Start, pass->Readings});
}

void TLinePasses::CancelAll() noexcept {
  for (const auto& [line, pass] : FPasses) pass->Link.Cancel();
}

}  // namespace tezora
