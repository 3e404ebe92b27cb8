#pragma once

namespace tezora {

// Names the calling thread as `top -H` and /proc/PID/task/*/comm show it (at
// most 15 bytes are kept), so that a thread that costs CPU can be told apart.
void NameThisThread(const char* name) noexcept;

}  // namespace tezora
