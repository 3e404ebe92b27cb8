#include "link/uNameLookups.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/uThreadName.h"
#include "link/uLine.h"

namespace tezora {

// One client waiting on the loop for an answer.
using TWake = boost::asio::experimental::channel<void(boost::system::error_code)>;

struct TLookupState {
  // Set once by the lookup's thread.
  std::mutex Mutex;
  bool Done = false;
  std::vector<std::string> Addresses;
  std::exception_ptr Error;
  // The loop's side: whether the answer was posted to it, and who waits.
  bool Delivered = false;
  std::vector<TWake*> Waiters;
};

// Where the lookups of a loop post their answers; closed before the loop ends,
// since a lookup may hang past it.
struct TLoopGate {
  std::mutex Mutex;
  boost::asio::io_context* Context;
};

namespace {

struct TLookupJob {
  std::string Host;
  TNameResolver Resolver;
  std::shared_ptr<TLookupState> State;
  std::shared_ptr<TLoopGate> Gate;
};

void Deliver(TLookupState& state) {
  state.Delivered = true;
  // A woken client removes itself from the waiters.
  const std::vector<TWake*> waiters = state.Waiters;
  for (TWake* wake : waiters) static_cast<void>(wake->try_send(boost::system::error_code{}));
}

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
    std::vector<std::string> addresses;
    std::exception_ptr error;
    try {
      addresses = job.Resolver(job.Host);
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard lock(job.State->Mutex);
      job.State->Addresses = std::move(addresses);
      job.State->Error = std::move(error);
      job.State->Done = true;
    }
    const std::lock_guard lock(job.Gate->Mutex);
    try {
      if (job.Gate->Context)
        boost::asio::post(*job.Gate->Context, [state = job.State] { Deliver(*state); });
    } catch (...) {
      // Out of memory: the waiting clients meet their deadlines instead.
    }
  }

  std::mutex FMutex;
  std::condition_variable FReady;
  std::deque<TLookupJob> FQueue;
  std::size_t FThreads = 0;
  std::size_t FIdle = 0;  // threads waiting for a job
};

}  // namespace

bool TLookup::Answered() const {
  const std::lock_guard lock(FState->Mutex);
  return FState->Done;
}

TTask<std::vector<std::string>> TLookup::Answer() const {
  const std::shared_ptr<TLookupState> state = FState;
  if (!state->Delivered) {
    const auto executor = co_await boost::asio::this_coro::executor;
    TWake wake(executor, 1);
    // Keeps the loop running while only the lookup's thread can wake it.
    const auto work = boost::asio::make_work_guard(executor);
    // Leaves the waiters however the wait ends, the loop's end included.
    struct TWaiting {
      TLookupState& State;
      TWake* Wake;
      ~TWaiting() { std::erase(State.Waiters, Wake); }
    } waiting{*state, &wake};
    state->Waiters.push_back(&wake);
    boost::system::error_code ec;
    co_await wake.async_receive(Outcome(ec));
    if (ec) throw boost::system::system_error(ec);
  }
  const std::lock_guard lock(state->Mutex);
  if (state->Error) std::rethrow_exception(state->Error);
  co_return state->Addresses;
}

TNameLookups::TNameLookups(boost::asio::io_context& context, std::size_t maxInFlight)
    : FGate(std::make_shared<TLoopGate>()), FMaxInFlight(maxInFlight) {
  FGate->Context = &context;
}

TNameLookups::~TNameLookups() {
  const std::lock_guard lock(FGate->Mutex);
  FGate->Context = nullptr;
}

TLookup TNameLookups::Start(const std::string& host, const TNameResolver& resolver) {
  if (const auto running = FLookups.find(host);
      running != FLookups.end() && !running->second.Answered())
    return running->second;
  if (InFlight() >= FMaxInFlight)
    throw ETzOverloaded("too many name lookups in flight (" + std::to_string(FMaxInFlight) + ")");
  TLookup lookup;
  lookup.FState = std::make_shared<TLookupState>();
  TLookupPool::Instance().Post(TLookupJob{host, resolver, lookup.FState, FGate});
  FLookups.insert_or_assign(host, lookup);
  return lookup;
}

std::size_t TNameLookups::InFlight() {
  std::erase_if(FLookups, [](const auto& entry) { return entry.second.Answered(); });
  return FLookups.size();
}

}  // namespace tezora
