#include "uBrokenPipe.h"

#include <csignal>

namespace tezora {

void IgnoreBrokenPipe() {
  // ---- Platform-specific: SIGPIPE exists on POSIX systems only. ----
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace tezora
