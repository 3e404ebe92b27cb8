#include "common/uBrokenPipe.h"

#include <csignal>

namespace tezora {

void IgnoreBrokenPipe() {
  // ---- Platform-specific: SIGPIPE exists on POSIX systems only; on Windows
  // such a write fails by itself. ----
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace tezora
