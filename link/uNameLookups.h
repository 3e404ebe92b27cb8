#pragma once

// Name lookups for the clients of an event loop, on a small pool of threads.
//
// The system's resolver (getaddrinfo, which knows /etc/hosts and mDNS .local
// names) blocks, and a thread stuck in it cannot be cancelled. So lookups run
// on at most LookupThreads threads that the whole process shares, started as
// they are first needed and never joined: the process may end while one of
// them still hangs in the resolver. A client stops waiting at its connect
// deadline and the lookup runs on regardless, so a name service that never
// answers pins the pool's threads and no more; the cap on lookups in flight
// bounds the queue behind them, and past it a connect fails at once. A lookup
// that has answered posts its answer to the loop that started it, which wakes
// every client waiting on it.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/uTezoraClient.h"

namespace tezora {

// A lookup that is not stuck answers within milliseconds (/etc/hosts, a
// caching name server), so a few threads serve any fleet; four let a few slow
// names (a missing mDNS name, a name server that retries) run without holding
// up every other, and pin at most four stacks when the name service hangs.
inline constexpr std::size_t LookupThreads = 4;
// Lookups queued or running per loop. Behind four threads stuck for the
// resolver's usual 5 to 10 s, 64 lookups are minutes of backlog, far past any
// connect deadline: more would only wait to fail.
inline constexpr std::size_t DefaultMaxLookups = 64;

struct TLookupState;

// A host name's lookup in flight or answered.
class TLookup {
 public:
  // The addresses as texts once the lookup has answered on the loop, or what
  // the resolver raised. Waits without polling and honours per-operation
  // cancellation, so that a deadline may race it.
  [[nodiscard]] TTask<std::vector<std::string>> Answer() const;
  // Whether the resolver has returned.
  [[nodiscard]] bool Answered() const;

 private:
  friend class TNameLookups;
  std::shared_ptr<TLookupState> FState;
};

struct TLoopGate;

// The lookups of one loop by host name, kept while they are in flight (queued
// or running), so that every client of the loop that connects to a host whose
// lookup hangs waits on that one lookup instead of queueing another.
class TNameLookups {
 public:
  // Answers are posted to `context`, until this is destroyed.
  explicit TNameLookups(boost::asio::io_context& context,
                        std::size_t maxInFlight = DefaultMaxLookups);
  ~TNameLookups();
  TNameLookups(const TNameLookups&) = delete;
  TNameLookups& operator=(const TNameLookups&) = delete;

  // The lookup of `host` in flight, or a new one by `resolver` queued for the
  // pool (the pool keeps its own copy of the resolver until it has run).
  // Raises ETzOverloaded, saying why, when MaxInFlight lookups are in flight
  // already or when the pool has no thread and cannot start one.
  [[nodiscard]] TLookup Start(const std::string& host, const TNameResolver& resolver);

  // Lookups queued or running: one counts until its resolver has returned.
  [[nodiscard]] std::size_t InFlight();
  [[nodiscard]] std::size_t MaxInFlight() const noexcept { return FMaxInFlight; }
  void SetMaxInFlight(std::size_t count) noexcept { FMaxInFlight = count; }

 private:
  std::map<std::string, TLookup> FLookups;
  std::shared_ptr<TLoopGate> FGate;
  std::size_t FMaxInFlight;
};

}  // namespace tezora
