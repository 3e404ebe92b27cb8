#pragma once

// One writer per history. SQLite locks the file only for the length of a
// transaction, so two daemons on one history would both write every reading.
// The daemon holds an advisory lock on a side file, "<history>.lock", for as
// long as it runs; a second one stops at start. Readers (the export) never
// take it. The file stays after the stop: removing it would race with a
// daemon that is opening it.

#include <filesystem>

#include "poll/history/uHistoryStore.h"

namespace tezora {

class THistoryFileLock final : public THistoryLock {
 public:
  // Takes the lock of the history at `history`, making its file (mode 0600)
  // when there is none. Raises ETzHistory "the history PATH is in use by
  // another tezora-poll (pid N); its lock file is PATH.lock" when another process holds it, or when
  // the file cannot be made.
  explicit THistoryFileLock(const std::filesystem::path& history);
  ~THistoryFileLock() override;

  // The lock file of the history at `history`.
  [[nodiscard]] static std::filesystem::path FileOf(const std::filesystem::path& history);

 private:
  int FFile = -1;
};

}  // namespace tezora
