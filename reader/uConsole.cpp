#include "reader/uConsole.h"

#include <csignal>
#include <cstdio>

// ---- Portable wrappers: the only platform-specific calls of tezora-read. ----
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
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

#ifdef _WIN32

// The console's time to close: Windows ends the process once the handler of a
// closing console returns, or after about five seconds.
constexpr DWORD ClosingWaitMs = 10000;

// Runs on a thread of its own, which Windows starts for each event. Ctrl-C
// and Ctrl-Break ask for the stop; a second one falls through to the default
// handler, which ends the process at once. A console that closes (its window,
// the user's logoff, a shutdown) ends the process as soon as this returns:
// the handler holds it while the readings under way end and the summary is
// written, and main's return ends the process first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const bool closing =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (GStop.exchange(true) && !closing) return FALSE;
  if (closing) Sleep(ClosingWaitMs);
  return TRUE;
}

#else

extern "C" void OnStopSignal(int signal) {
  GStop.store(true);
  std::signal(signal, SIG_DFL);
}

#endif

}  // namespace

bool StderrIsTerminal() {
  return TEZORA_ISATTY(TEZORA_FILENO(stderr)) != 0;
}

void ReserveClosedStandardStreams() {
  // On Windows sockets are handles and never take a C runtime descriptor, so
  // a closed stdout stays closed and its writes fail as they should.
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
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#endif
}

const std::atomic<bool>& StopFlag() {
  return GStop;
}

}  // namespace tezora
