#include "common/uOpenFiles.h"

#include <algorithm>

// ---- Platform-specific: the descriptor limit exists on POSIX systems only. ----
#ifndef _WIN32
#include <sys/resource.h>
#endif
// -------------------------------------------------------------------------------

namespace tezora {

std::uint64_t RaiseOpenFileLimit(std::uint64_t wanted) {
#ifdef _WIN32
  // Windows limits sockets by memory alone; they are no C runtime files.
  return wanted;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  const rlim_t raised = limit.rlim_max == RLIM_INFINITY
                            ? static_cast<rlim_t>(wanted)
                            : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
  rlimit asked = limit;
  asked.rlim_cur = raised;
  if (setrlimit(RLIMIT_NOFILE, &asked) != 0) return limit.rlim_cur;
  return raised;
#endif
}

}  // namespace tezora
