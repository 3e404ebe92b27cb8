/*
 * Ties the history's interfaces to their implementations, a file lock and SQLite classes, so that
 * callers hold only interface pointers and need no SQLite header.
 */
#include "poll/history/uHistoryStores.h"

#include <utility>

#include "poll/history/uHistoryLock.h"
#include "poll/history/uHistoryReader.h"
#include "poll/history/uHistoryWriter.h"

namespace tezora {

std::unique_ptr<THistoryLock> LockHistory(const std::filesystem::path& path) {
  return std::make_unique<THistoryFileLock>(path);
}

std::unique_ptr<THistoryStore> OpenHistoryStore(const std::string& path, THistoryOptions options) {
  // TSqliteHistory checks the options itself, before it opens the file.
  return std::make_unique<TSqliteHistory>(path, std::move(options));
}

std::unique_ptr<THistoryReader> OpenHistoryReader(const std::string& path,
                                                  std::chrono::milliseconds busyTimeout) {
  return std::make_unique<TSqliteHistoryReader>(path, busyTimeout);
}

}  // namespace tezora
