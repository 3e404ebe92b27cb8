#pragma once

#include <cstddef>

namespace tezora::bench {

// Heap allocations made through the global operator new since start-up.
[[nodiscard]] std::size_t AllocationCount() noexcept;

}  // namespace tezora::bench
