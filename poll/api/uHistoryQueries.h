#pragma once

// The reads of the history that HTTP requests ask for, off the event loop: a
// few threads of their own, each query on a read-only connection (the
// history is in WAL mode, so readers do not hold up its writer), a bound on
// the queries queued or running, and a time limit for each.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "link/uEventLoop.h"
#include "poll/history/uHistoryStore.h"
#include "protocol/uTezoraException.h"

namespace tezora {

// MaxQueries are under way already: the caller may try again soon.
class ETzHistoryBusy : public Exception {
 public:
  using Exception::Exception;
};

struct THistoryQueryLimits {
  std::size_t Threads = 2;
  std::size_t MaxQueries = 8;  // queued or running
  std::chrono::milliseconds TimeLimit{10000};
};

inline constexpr THistoryQueryLimits DefaultHistoryQueryLimits{};

class THistoryQueries {
 public:
  // Opens nothing yet: each thread opens the history at `path` when it first needs it.
  explicit THistoryQueries(std::string path, THistoryQueryLimits limits = {});
  ~THistoryQueries();
  THistoryQueries(const THistoryQueries&) = delete;
  THistoryQueries& operator=(const THistoryQueries&) = delete;

  // Runs `query` on a thread of the pool with a reader whose reads stop at
  // the time limit, and resumes on the caller's loop. Call on the loop's
  // thread; `query` must live until this ends. Raises ETzHistoryBusy when
  // MaxQueries are under way, and what the query raises: ETzHistoryTimeout for
  // one stopped at the limit, ETzHistory.
  [[nodiscard]] TTask<> AsyncRun(const std::function<void(THistoryReader&)>& query);

  [[nodiscard]] const THistoryQueryLimits& Limits() const noexcept { return FLimits; }

 private:
  [[nodiscard]] std::unique_ptr<THistoryReader> TakeReader();
  void ReturnReader(std::unique_ptr<THistoryReader> reader);
  [[nodiscard]] TTask<> RunOnPool(const std::function<void(THistoryReader&)>* query);

  const std::string FPath;
  const THistoryQueryLimits FLimits;
  std::size_t FUnderWay = 0;  // of the loop's thread
  std::mutex FMutex;
  std::vector<std::unique_ptr<THistoryReader>> FIdle;  // at most one per thread
  boost::asio::thread_pool FThreads;
};

}  // namespace tezora
