#pragma once

// The one place that knows which store keeps the history: a SQLite file at
// `path`. Each raises ETzHistory as the store's documentation says.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "poll/history/uHistoryStore.h"

namespace tezora {

// Keeps a second daemon from writing the history at `path` while it lives
// ("the history PATH is in use by another tezora-poll (pid N); its lock file
// is PATH.lock").
[[nodiscard]] std::unique_ptr<THistoryLock> LockHistory(const std::filesystem::path& path);

// The daemon's store, created when missing and migrated when older.
[[nodiscard]] std::unique_ptr<THistoryStore> OpenHistoryStore(const std::string& path,
                                                              THistoryOptions options = {});

// A reader of an existing history, which waits `busyTimeout` for one locked
// by another program.
[[nodiscard]] std::unique_ptr<THistoryReader> OpenHistoryReader(
    const std::string& path, std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));

}  // namespace tezora
