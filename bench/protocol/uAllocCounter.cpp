// Replaces the global operator new to count allocations. Kept in its own
// source file so the compiler does not inline the pair into callers.

#include "bench/protocol/uAllocCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> Allocations{0};

}  // namespace

std::size_t tezora::bench::AllocationCount() noexcept {
  return Allocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) {
  Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
