#include "uNameLookups.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "uThreadName.h"

namespace tezora {

namespace {

struct TLookupJob {
  std::string Host;
  TNameResolver Resolver;
  std::promise<std::vector<std::string>> Answer;
};

// The threads that run every lookup of the process, and their queue.
class TLookupPool {
 public:
  // Never destroyed: a thread may hang in the resolver past the end of main,
  // and the process must end without waiting for it or freeing what it uses.
  static TLookupPool& Instance() {
    static auto* const pool = new TLookupPool;
    return *pool;
  }

  // Queues `job`, starting a thread when none is idle and the pool is not
  // full. Raises ETzOverloaded when the pool has no thread and cannot start
  // one; while it has one, a thread that cannot be started is done without.
  void Post(TLookupJob job) {
    const std::lock_guard lock(FMutex);
    if (FQueue.size() + 1 > FIdle && FThreads < LookupThreads) {
      try {
        std::thread([this] {
          NameThisThread("name-lookup");
          Serve();
        }).detach();
        ++FThreads;
      } catch (const std::system_error& e) {
        if (FThreads == 0) {
          throw ETzOverloaded("no thread for name lookups could be started (" + e.code().message() +
                              ")");
        }
      }
    }
    FQueue.push_back(std::move(job));
    FReady.notify_one();
  }

 private:
  TLookupPool() = default;

  [[noreturn]] void Serve() {
    std::unique_lock lock(FMutex);
    for (;;) {
      ++FIdle;
      FReady.wait(lock, [this] { return !FQueue.empty(); });
      --FIdle;
      TLookupJob job = std::move(FQueue.front());
      FQueue.pop_front();
      lock.unlock();
      Run(std::move(job));
      lock.lock();
    }
  }

  // The job, and with it its copy of the resolver, is gone when this returns.
  static void Run(TLookupJob job) noexcept {
    try {
      job.Answer.set_value(job.Resolver(job.Host));
    } catch (...) {
      job.Answer.set_exception(std::current_exception());
    }
  }

  std::mutex FMutex;
  std::condition_variable FReady;
  std::deque<TLookupJob> FQueue;
  std::size_t FThreads = 0;
  std::size_t FIdle = 0;  // threads waiting for a job
};

[[nodiscard]] bool Answered(const TLookup& lookup) {
  return lookup.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
}

}  // namespace

TLookup TNameLookups::Start(const std::string& host, const TNameResolver& resolver) {
  if (const auto running = FLookups.find(host);
      running != FLookups.end() && !Answered(running->second))
    return running->second;
  if (InFlight() >= FMaxInFlight)
    throw ETzOverloaded("too many name lookups in flight (" + std::to_string(FMaxInFlight) + ")");
  TLookupJob job{host, resolver, {}};
  TLookup answer = job.Answer.get_future().share();
  TLookupPool::Instance().Post(std::move(job));
  FLookups.insert_or_assign(host, answer);
  return answer;
}

std::size_t TNameLookups::InFlight() {
  std::erase_if(FLookups, [](const auto& entry) { return Answered(entry.second); });
  return FLookups.size();
}

}  // namespace tezora
