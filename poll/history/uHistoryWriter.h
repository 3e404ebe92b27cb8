#pragma once

// The SQLite history's writer: the daemon's store. One thread commits the
// queue in one transaction every BatchInterval, or as soon as BatchRows wait,
// in WAL mode, so that readers do not hold it up; the retention deletes old
// rows in chunks between the batches.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "poll/history/uHistoryReader.h"
#include "poll/history/uHistoryStore.h"

namespace tezora {

class TSqliteHistory final : public THistoryStore {
 public:
  // Opens the history at `path`, creating it when the file is missing or
  // empty, migrating one of an earlier version, and starts the writer. Raises
  // ETzHistory as TSqliteHistoryReader does, and when the file cannot be
  // created or written.
  explicit TSqliteHistory(const std::string& path, THistoryOptions options = {});
  ~TSqliteHistory() override;

  using THistoryStore::Add;
  void Add(TMeterReading reading, THeldValues held) override;
  bool Flush() override;
  void SetRetention(std::chrono::milliseconds keep) override;
  [[nodiscard]] TLastValues LastValues(std::string_view meter) override;
  [[nodiscard]] std::optional<std::int64_t> MigratedFrom() const override;
  [[nodiscard]] THistoryStats Stats() const override;

 private:
  class TConnection;
  struct TQueued {
    TMeterReading Reading;
    THeldValues Held;
  };

  void WriterLoop();
  // Commits the queue's first `count` readings in batches; false at the
  // first failure, whose readings go back to the queue.
  bool WriteQueued(std::size_t count, std::unique_lock<std::mutex>& lock);
  // Puts a batch that failed back at the queue's front, within its limit.
  void Requeue(std::vector<TQueued>& batch);
  void PruneChunk(std::unique_lock<std::mutex>& lock);
  void Failed(const std::string& error, std::unique_lock<std::mutex>& lock);

  const THistoryOptions FOptions;
  std::unique_ptr<TConnection> FWriter;
  std::unique_ptr<TSqliteHistoryReader> FReader;
  std::mutex FReaderMutex;

  mutable std::mutex FMutex;
  std::condition_variable FWake;
  std::condition_variable FFlushed;
  std::deque<TQueued> FQueue;
  THistoryStats FStats;
  std::uint64_t FFlushWanted = 0;
  std::uint64_t FFlushServed = 0;
  bool FFlushOk = true;
  std::chrono::milliseconds FRetention{0};
  bool FPruneDue = false;
  bool FStopping = false;
  std::thread FThread;
};

}  // namespace tezora
