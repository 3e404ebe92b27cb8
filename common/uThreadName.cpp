#include "common/uThreadName.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tezora {

void NameThisThread([[maybe_unused]] const char* name) noexcept {
  // ---- Platform-specific: thread names as Linux keeps them; elsewhere a
  // thread keeps its program's name, which costs nothing but the telling. ----
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace tezora
