#include "uConsole.h"

#include <csignal>
#include <cstdio>

// ---- Portable wrappers: the only platform-specific calls of tezora-read. ----
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#define TEZORA_ISATTY _isatty
#define TEZORA_FILENO _fileno
#define TEZORA_FSTAT _fstat64
using TFileStatus = struct _stat64;
#else
#include <unistd.h>
#define TEZORA_ISATTY isatty
#define TEZORA_FILENO fileno
#define TEZORA_FSTAT fstat
using TFileStatus = struct stat;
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

void ReserveClosedStandardStreams() {
#ifndef _WIN32
  // open() takes the lowest free descriptor, so this fills the gaps in order.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) (void)open("/dev/null", O_RDONLY);
  }
#endif
}

bool FileHasContent(std::FILE* file) {
  // The size, not the position: a stream opened for appending may stand at 0
  // until its first write. Pipes and terminals have no content to keep.
  TFileStatus status{};
  if (TEZORA_FSTAT(TEZORA_FILENO(file), &status) != 0) return false;
  return (status.st_mode & S_IFMT) == S_IFREG && status.st_size > 0;
}

void InstallStopHandlers() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

const std::atomic<bool>& StopFlag() {
  return GStop;
}

}  // namespace tezora
