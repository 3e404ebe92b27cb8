#include "poll/history/uHistoryLock.h"

#include <cerrno>
#include <string>
#include <system_error>

// ---- Platform-specific: the lock is a POSIX record lock (fcntl). The daemon
// runs on Linux; on Windows, LockFileEx would take its place. ----
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
// ---------------------------------------------------------------------------

namespace tezora {

namespace fs = std::filesystem;

std::filesystem::path THistoryFileLock::FileOf(const fs::path& history) {
  fs::path file = history;
  file += ".lock";
  return file;
}

#ifndef _WIN32

namespace {

// The whole file: a record lock of the process, which F_GETLK can name. It
// ends with the process, however that ends.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

THistoryFileLock::THistoryFileLock(const fs::path& history) {
  const fs::path path = FileOf(history);
  FFile = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FFile < 0) {
    throw ETzHistory("cannot open the history: its lock " + path.string() + ": " +
                     std::generic_category().message(errno));
  }
  struct flock lock = WholeFile(F_WRLCK);
  if (::fcntl(FFile, F_SETLK, &lock) == 0) return;
  const int error = errno;
  std::string holder = "another process";
  struct flock held = WholeFile(F_WRLCK);
  if ((error == EACCES || error == EAGAIN) && ::fcntl(FFile, F_GETLK, &held) == 0 &&
      held.l_type != F_UNLCK && held.l_pid > 0)
    holder = "another tezora-poll (pid " + std::to_string(held.l_pid) + ")";
  ::close(FFile);
  if (error != EACCES && error != EAGAIN) {
    throw ETzHistory("cannot open the history: its lock " + path.string() + ": " +
                     std::generic_category().message(error));
  }
  throw ETzHistory("the history " + history.string() + " is in use by " + holder +
                   "; its lock file is " + path.string());
}

THistoryFileLock::~THistoryFileLock() {
  ::close(FFile);
}

#else

THistoryFileLock::THistoryFileLock(const fs::path&) {}
THistoryFileLock::~THistoryFileLock() = default;

#endif

}  // namespace tezora
