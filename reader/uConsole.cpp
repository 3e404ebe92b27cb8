#include "uConsole.h"

#include <csignal>
#include <cstdio>

// ---- Portable wrappers: the only platform-specific calls of tezora-read. ----
#ifdef _WIN32
#include <io.h>
#define TEZORA_ISATTY _isatty
#define TEZORA_FILENO _fileno
#else
#include <unistd.h>
#define TEZORA_ISATTY isatty
#define TEZORA_FILENO fileno
#endif
// -----------------------------------------------------------------------------

namespace tezora {

namespace {

std::atomic<bool> GStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");

extern "C" void OnStopSignal(int signal) {
  GStop.store(true);
  std::signal(signal, SIG_DFL);
}

}  // namespace

bool StderrIsTerminal() {
  return TEZORA_ISATTY(TEZORA_FILENO(stderr)) != 0;
}

bool FileHasContent(std::FILE* file) {
  // The size, not the position: a stream opened for appending may stand at 0
  // until its first write. Seeking fails on a pipe or a terminal.
  const long position = std::ftell(file);
  if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file);
  std::fseek(file, position, SEEK_SET);
  return size > 0;
}

void InstallStopHandlers() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

const std::atomic<bool>& StopFlag() {
  return GStop;
}

}  // namespace tezora
