#include "poll/api/uHistoryQueries.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/uScopedCount.h"
#include "poll/history/uHistoryStores.h"

namespace tezora {

THistoryQueries::THistoryQueries(std::string path, THistoryQueryLimits limits)
    : FPath(std::move(path)), FLimits(limits), FThreads(limits.Threads) {}

THistoryQueries::~THistoryQueries() {
  // The queries running end before their readers go.
  FThreads.join();
}

std::unique_ptr<THistoryReader> THistoryQueries::TakeReader() {
  {
    const std::lock_guard lock(FMutex);
    if (!FIdle.empty()) {
      auto reader = std::move(FIdle.back());
      FIdle.pop_back();
      return reader;
    }
  }
  return OpenHistoryReader(FPath);
}

void THistoryQueries::ReturnReader(std::unique_ptr<THistoryReader> reader) {
  reader->SetDeadline(std::nullopt);
  const std::lock_guard lock(FMutex);
  FIdle.push_back(std::move(reader));
}

TTask<> THistoryQueries::RunOnPool(const std::function<void(THistoryReader&)>* query) {
  std::unique_ptr<THistoryReader> reader = TakeReader();
  reader->SetDeadline(std::chrono::steady_clock::now() + FLimits.TimeLimit);
  try {
    (*query)(*reader);
  } catch (const ETzHistoryTimeout&) {
    ReturnReader(std::move(reader));
    throw;
  }
  // A reader that failed otherwise is closed: a damaged file is opened again.
  ReturnReader(std::move(reader));
  co_return;
}

TTask<> THistoryQueries::AsyncRun(const std::function<void(THistoryReader&)>& query) {
  if (FUnderWay >= FLimits.MaxQueries)
    throw ETzHistoryBusy(std::to_string(FLimits.MaxQueries) +
                         " history queries are under way; try again in a second");
  const TScopedCount count(FUnderWay);
  co_await boost::asio::co_spawn(FThreads, RunOnPool(&query), boost::asio::use_awaitable);
}

}  // namespace tezora
