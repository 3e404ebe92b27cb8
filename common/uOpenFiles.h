#pragma once

// How many files and sockets this process may hold open at once. A fleet of
// meters needs one socket per meter in flight, far above the usual soft limit
// of 1024.

#include <cstdint>

namespace tezora {

// Raises the process's soft limit on open descriptors towards `wanted`, up to
// its hard limit, and returns the limit then in force (never lowered). Where
// the system has no such limit it returns `wanted`.
std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted);

}  // namespace tezora
