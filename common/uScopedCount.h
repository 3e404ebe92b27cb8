#pragma once

#include <cstddef>

namespace tezora {

// Counts one more in `count` for as long as it lives: a request, a query or a
// job under way, counted against a limit however its coroutine ends.
class TScopedCount {
 public:
  explicit TScopedCount(std::size_t& count) : FCount(count) { ++FCount; }
  ~TScopedCount() { --FCount; }
  TScopedCount(const TScopedCount&) = delete;
  TScopedCount& operator=(const TScopedCount&) = delete;

 private:
  std::size_t& FCount;
};

}  // namespace tezora
