#include "uHistoryStores.h"

#include <utility>

#include "uHistoryLock.h"
#include "uHistoryReader.h"
#include "uHistoryWriter.h"

namespace tezora {

std::unique_ptr<THistoryLock> LockHistory(const std::filesystem::path& path) {
  return std::make_unique<THistoryFileLock>(path);
}

std::unique_ptr<THistoryStore> OpenHistoryStore(const std::string& path, THistoryOptions options) {
  return std::make_unique<TSqliteHistory>(path, std::move(options));
}

std::unique_ptr<THistoryReader> OpenHistoryReader(const std::string& path,
                                                  std::chrono::milliseconds busyTimeout) {
  return std::make_unique<TSqliteHistoryReader>(path, busyTimeout);
}

}  // namespace tezora
