#pragma once

// The platform-specific corner of tezora-read: is stderr a terminal, and
// Ctrl-C / SIGTERM as a request to stop after the current reading.

#include <atomic>

namespace tezora {

[[nodiscard]] bool StderrIsTerminal();

// After this, the first SIGINT or SIGTERM sets StopFlag(); the next one ends
// the program as usual.
void InstallStopHandlers();
[[nodiscard]] const std::atomic<bool>& StopFlag();

}  // namespace tezora
