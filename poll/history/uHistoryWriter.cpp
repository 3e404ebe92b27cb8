/*
 * Queues readings in memory and lets one thread put them into SQLite, so that a caller of Add does
 * not wait for the disk. Add, Flush, SetRetention and the destructor change the shared state under
 * FMutex and wake WriterLoop, which writes batches, answers flushes and deletes old rows. The
 * methods that take the lock as a parameter expect it held, let go of it around database work or
 * the error callback, and return with it held. Lookups go through a separate reader under its own
 * mutex.
 */
#include "poll/history/uHistoryWriter.h"

#include <algorithm>
#include <vector>

#include "common/uThreadName.h"
#include "poll/history/uHistorySchema.h"
#include "poll/history/uSqlite.h"

namespace tezora {

using namespace sqlite_history;

// The writer thread's connection and statements.
class TSqliteHistory::TConnection {
 public:
  TConnection(const std::string& path, const THistoryOptions& options)
      : FDb(path, TSqliteMode::ReadWriteCreate) {
    // Set before the first access to the file, so that opening or migrating it also waits for
    // another program's lock.
    FDb.SetBusyTimeout(options.BusyTimeout);
    if (FDb.ReadOnly()) throw ETzHistory(path + " cannot be written: the file is read-only");
    FOpenedVersion = OpenHistory(FDb, path, true);
    try {
      SetUp(options.MaxBytes);
      FInsert = std::make_unique<TSqliteStatement>(FDb, InsertSql());
      FPrune = std::make_unique<TSqliteStatement>(FDb, PruneSql);
      FPruneLast = std::make_unique<TSqliteStatement>(FDb, PruneLastSql);
    } catch (const ETzSqlite& e) {
      throw ETzHistory(path + ": " + e.Message());
    }
  }

  // Raises ETzSqlite; the transaction is rolled back then.
  void Write(const std::vector<TQueued>& batch) {
    TSqliteTransaction transaction(FDb);
    TLatestValues latest;
    for (const auto& [record, held] : batch) Insert(record, held, latest);
    // The bindings point into the batch's strings; this drops the last reading's before the caller
    // moves or frees them.
    FInsert->Reset();
    latest.Store(FDb);
    transaction.Commit();
  }

  // Deletes up to `chunk` rows older than `cutoff`; returns how many.
  std::int64_t Prune(TWallClock::time_point cutoff, std::size_t chunk);

  void ResetStatements() noexcept {
    FInsert->Reset();
    FPrune->Reset();
    FPruneLast->Reset();
  }

  [[nodiscard]] std::int64_t OpenedVersion() const noexcept { return FOpenedVersion; }

 private:
  // WAL, so that readers do not wait for the writer nor it for them; the
  // file's size bounded by its pages.
  void SetUp(std::uint64_t maxBytes) {
    FDb.Execute("PRAGMA journal_mode = WAL");
    // In WAL mode NORMAL skips the sync at each commit: a power cut can lose the latest commits
    // but does not damage the file.
    FDb.Execute("PRAGMA synchronous = NORMAL");
    if (maxBytes > 0) {
      const auto pageSize = static_cast<std::uint64_t>(ScalarInt(FDb, "PRAGMA page_size"));
      // Rounded down to whole pages: 10,000,000 bytes at 4096 a page give 2441. At least 1, as
      // SQLite does not take 0 for a limit. The limit belongs to the connection, not the file, so
      // it is set at each open.
      const std::string pages = std::to_string(std::max<std::uint64_t>(1, maxBytes / pageSize));
      FDb.Execute(("PRAGMA max_page_count = " + pages).c_str());
    }
  }

  // Inserts one reading, noting its values that are last values.
  void Insert(const TMeterReading& record, const THeldValues& held, TLatestValues& latest) {
    const TMeterTarget& target = record.Target;
    TSqliteStatement& insert = *FInsert;
    insert.Reset();
    insert.Bind(1, std::string_view(target.Name));
    insert.Bind(2, UnixMs(record.Time));
    insert.Bind(3, std::string_view(target.Endpoint.Host));
    insert.Bind(4, std::int64_t{target.Endpoint.Port});
    insert.Bind(5, target.Net ? std::optional<std::int64_t>(*target.Net) : std::nullopt);
    for (std::size_t i = 0; i < PanelCount; ++i) {
      const auto& value = record.Values[i];
      // The column constants count from 0 and parameters from 1, hence the + 1 here and below. An
      // absent value becomes NULL.
      insert.Bind(FirstValueColumn + 1 + static_cast<int>(i),
                  value ? std::optional<std::int64_t>(value->Raw) : std::nullopt);
      // A held value is stored in the row like the others but is not noted as a last value.
      if (value && !held.Keys[i]) latest.Note(target.Name, UnixMs(record.Time), i, value->Raw);
    }
    const auto error = MissingReason(record);
    insert.Bind(ErrorColumn + 1, error ? std::optional<std::string_view>(*error) : std::nullopt);
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(record.Duration);
    insert.Bind(DurationColumn + 1, std::int64_t{duration.count()});
    insert.Bind(HeldColumn + 1,
                held.Reason ? std::optional<std::string_view>(*held.Reason) : std::nullopt);
    insert.Step();
  }

  TSqliteDb FDb;
  std::int64_t FOpenedVersion = 0;
  std::unique_ptr<TSqliteStatement> FInsert;
  std::unique_ptr<TSqliteStatement> FPrune;
  std::unique_ptr<TSqliteStatement> FPruneLast;
};

// Deletes one chunk and, if any row went, runs the last values' pruning with the same cutoff. Both
// share a transaction, so a failure in the second undoes the first.
std::int64_t TSqliteHistory::TConnection::Prune(TWallClock::time_point cutoff, std::size_t chunk) {
  TSqliteTransaction transaction(FDb);
  FPrune->Reset();
  FPrune->Bind(1, UnixMs(cutoff));
  FPrune->Bind(2, static_cast<std::int64_t>(chunk));
  FPrune->Step();
  FPrune->Reset();
  // Read before FPruneLast runs, since its deletion would replace the count.
  const std::int64_t deleted = FDb.Changes();
  if (deleted > 0) {
    FPruneLast->Reset();
    FPruneLast->Bind(1, UnixMs(cutoff));
    FPruneLast->Step();
    FPruneLast->Reset();
  }
  transaction.Commit();
  return deleted;
}

namespace {

// Raises before anything is opened. The loop relies on these bounds: a queue limited to 50 would
// never reach a batch of 100, a chunk of 0 rows would never come back short and so never end a
// retention pass, and an interval of zero would end every wait at once.
THistoryOptions Checked(THistoryOptions options) {
  if (options.BatchRows == 0 || options.QueueLimit < options.BatchRows ||
      options.RetentionChunk == 0 || options.BatchInterval <= std::chrono::milliseconds::zero() ||
      options.RetentionInterval <= std::chrono::milliseconds::zero())
    throw ETzHistory(
        "history options: BatchRows and RetentionChunk must be 1 or more, QueueLimit at least "
        "BatchRows, the intervals above zero");
  return options;
}

}  // namespace

TSqliteHistory::TSqliteHistory(const std::string& path, THistoryOptions options)
    : FOptions(Checked(std::move(options))) {
  // A failed open names the path in its message already, so only the exception's type changes
  // here.
  try {
    FWriter = std::make_unique<TConnection>(path, FOptions);
  } catch (const ETzSqlite& e) {
    throw ETzHistory(e.Message());
  }
  // After the writer, which has by then created or migrated the file that the reader opens. The
  // thread starts last: it uses FWriter, and a constructor that raised with it running would
  // destroy a joinable thread and end the program.
  FReader = std::make_unique<TSqliteHistoryReader>(path, FOptions.BusyTimeout);
  FThread = std::thread([this] {
    NameThisThread("poll-history");
    WriterLoop();
  });
}

TSqliteHistory::~TSqliteHistory() {
  {
    // Set under the mutex, so that the change cannot fall between the writer's check of its
    // condition and its sleep, where the wake-up would be lost. The join then waits for the final
    // write.
    const std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWake.notify_one();
  FThread.join();
}

void TSqliteHistory::Add(TMeterReading record, THeldValues held) {
  for (std::size_t i = 0; i < PanelCount; ++i) {
    // Only the raw number is stored, so its scale must be the table's: 123 is 12.3 with one
    // decimal but 1.23 with two. A mismatch raises before anything is queued.
    if (record.Values[i] && record.Values[i]->Decimals != MeterValues[i].Decimals)
      throw ETzHistory(std::string(MeterValues[i].Key) + " has " +
                       std::to_string(record.Values[i]->Decimals) + " decimals, not " +
                       std::to_string(MeterValues[i].Decimals));
  }
  bool wake = false;
  {
    const std::lock_guard lock(FMutex);
    FQueue.push_back({std::move(record), std::move(held)});
    ++FStats.Added;
    // A full queue gives up its oldest reading for the new one, which counts as both Added and,
    // for the old one, Dropped.
    if (FQueue.size() > FOptions.QueueLimit) {
      FQueue.pop_front();
      ++FStats.Dropped;
    }
    // Equality wakes the writer when the batch fills, not again for each reading beyond it; the
    // loop checks the size itself before it sleeps.
    wake = FQueue.size() == FOptions.BatchRows;
  }
  if (wake) FWake.notify_one();
}

bool TSqliteHistory::Flush() {
  std::unique_lock lock(FMutex);
  // Tickets let one write answer several callers: with 4 and 5 waiting, the writer sees 5 wanted,
  // writes the queue once and serves both.
  const std::uint64_t ticket = ++FFlushWanted;
  FWake.notify_one();
  FFlushed.wait(lock, [&] { return FFlushServed >= ticket; });
  return FFlushOk;
}

void TSqliteHistory::SetRetention(std::chrono::milliseconds keep) {
  {
    const std::lock_guard lock(FMutex);
    FRetention = std::max(keep, std::chrono::milliseconds::zero());
    // Pruning is due at once rather than at the next interval. Zero, or a negative time raised to
    // zero, keeps everything.
    FPruneDue = FRetention > std::chrono::milliseconds::zero();
  }
  FWake.notify_one();
}

TLastValues TSqliteHistory::LastValues(std::string_view meter) {
  // Not FMutex, so a slow lookup does not hold up Add. Readings still queued are not seen here.
  const std::lock_guard lock(FReaderMutex);
  return FReader->LastValues(meter);
}

std::optional<std::int64_t> TSqliteHistory::MigratedFrom() const {
  // Needs no lock: the version is set while the connection is constructed, before the thread
  // starts.
  const std::int64_t opened = FWriter->OpenedVersion();
  return opened < HistoryVersion ? std::optional(opened) : std::nullopt;
}

THistoryStats TSqliteHistory::Stats() const {
  const std::lock_guard lock(FMutex);
  THistoryStats stats = FStats;
  stats.Queued = FQueue.size();
  return stats;
}

// The callback runs without the lock, so it may call Add or Stats. It must not wait in Flush,
// which only this same thread can serve. The queue may have changed by the time this returns.
void TSqliteHistory::Failed(const std::string& error, std::unique_lock<std::mutex>& lock) {
  ++FStats.WriteErrors;
  FStats.LastError = error;
  if (!FOptions.OnError) return;
  lock.unlock();
  try {
    FOptions.OnError(error);
  } catch (...) {
    // A failing report must not stop the writer; the error stays counted.
  }
  lock.lock();
}

bool TSqliteHistory::WriteQueued(std::size_t count, std::unique_lock<std::mutex>& lock) {
  std::vector<TQueued> batch;
  while (count > 0 && !FQueue.empty()) {
    // With 250 readings asked for and batches of 100, the rounds take 100, 100 and 50. Readings
    // added meanwhile do not raise `count`, so a busy producer cannot keep the loop going.
    const std::size_t size = std::min({count, FOptions.BatchRows, FQueue.size()});
    batch.assign(std::make_move_iterator(FQueue.begin()),
                 std::make_move_iterator(FQueue.begin() + static_cast<std::ptrdiff_t>(size)));
    FQueue.erase(FQueue.begin(), FQueue.begin() + static_cast<std::ptrdiff_t>(size));
    count -= size;
    lock.unlock();
    std::string error;
    try {
      FWriter->Write(batch);
    } catch (const std::exception& e) {
      // Leaves the statements ready for the next attempt and drops their pointers into the batch
      // before Requeue moves its strings.
      FWriter->ResetStatements();
      error = ErrorText(e);
    }
    lock.lock();
    if (error.empty()) {
      FStats.Committed += size;
      ++FStats.Transactions;
      continue;
    }
    // Batches committed in earlier rounds stay committed; only this one returns to the queue.
    Requeue(batch);
    Failed(error, lock);
    return false;
  }
  return true;
}

// Order is kept, so what overflows is the oldest: 100 readings put back before 950 under a limit
// of 1000 lose the first 50 of the batch.
void TSqliteHistory::Requeue(std::vector<TQueued>& batch) {
  // Back to the queue's front for the next attempt, within its limit.
  FQueue.insert(FQueue.begin(), std::make_move_iterator(batch.begin()),
                std::make_move_iterator(batch.end()));
  while (FQueue.size() > FOptions.QueueLimit) {
    FQueue.pop_front();
    ++FStats.Dropped;
  }
}

void TSqliteHistory::PruneChunk(std::unique_lock<std::mutex>& lock) {
  // Wall-clock time, as readings carry it, and taken under the lock because SetRetention can
  // change FRetention.
  const auto cutoff = TWallClock::now() - FRetention;
  lock.unlock();
  std::int64_t deleted = 0;
  std::string error;
  try {
    deleted = FWriter->Prune(cutoff, FOptions.RetentionChunk);
  } catch (const std::exception& e) {
    FWriter->ResetStatements();
    error = ErrorText(e);
  }
  lock.lock();
  FStats.Deleted += static_cast<std::uint64_t>(deleted);
  // The pass ends when a chunk comes back short, or fails (to be tried at
  // the next pass rather than at every turn).
  if (!error.empty() || static_cast<std::uint64_t>(deleted) < FOptions.RetentionChunk)
    FPruneDue = false;
  if (!error.empty()) Failed(error, lock);
}

// Each turn waits, writes if a flush, a stop, the time or a full batch asks for it, then deletes
// at most one chunk, so that long retention passes leave room for batches. The steady clock keeps
// the intervals free of changes to the system time.
void TSqliteHistory::WriterLoop() {
  using TClock = std::chrono::steady_clock;
  auto nextBatch = TClock::now() + FOptions.BatchInterval;
  auto nextPrune = TClock::now() + FOptions.RetentionInterval;
  // After a failed write a full queue waits for the next batch time, so that
  // a broken disk is not hammered.
  bool backingOff = false;
  std::unique_lock lock(FMutex);
  for (;;) {
    const auto wakeAt = FPruneDue ? TClock::now() : std::min(nextBatch, nextPrune);
    FWake.wait_until(lock, wakeAt, [&] {
      return FStopping || FFlushWanted != FFlushServed || FPruneDue ||
             (!backingOff && FQueue.size() >= FOptions.BatchRows);
    });
    // Copied before WriteQueued lets go of the lock. A stop or flush that arrives during the write
    // is then met by the next turn, with a full write of its own.
    const bool stopping = FStopping;
    const std::uint64_t flush = FFlushWanted;
    const auto now = TClock::now();
    if (stopping || flush != FFlushServed) {
      // Everything queued by now: the readings of the flush, or of the close.
      FFlushOk = WriteQueued(FQueue.size(), lock);
      // The copy, not FFlushWanted: a ticket taken during the write may concern readings that were
      // not in it.
      FFlushServed = flush;
      FFlushed.notify_all();
      backingOff = !FFlushOk;
      nextBatch = now + FOptions.BatchInterval;
    } else if (now >= nextBatch || (!backingOff && FQueue.size() >= FOptions.BatchRows)) {
      // With 250 waiting and batches of 100, the first turn leaves 150 and nextBatch in the past,
      // so the next follows without a wait; it leaves 50, and nextBatch moves on.
      backingOff = !WriteQueued(FOptions.BatchRows, lock);
      // A backlog goes on at once.
      if (backingOff || FQueue.size() < FOptions.BatchRows)
        nextBatch = now + FOptions.BatchInterval;
    }
    // Leaves before the retention, so that closing does not wait for deletions.
    if (stopping) break;
    // The time moves on with no retention too: a time left behind would
    // end every wait at once.
    if (now >= nextPrune) {
      if (FRetention > std::chrono::milliseconds::zero()) FPruneDue = true;
      nextPrune = now + FOptions.RetentionInterval;
    }
    if (FPruneDue) PruneChunk(lock);
  }
  // Reached with readings left when the final write failed or more were added during it.
  if (!FQueue.empty()) {
    const std::string error = std::to_string(FQueue.size()) + " readings not written at close";
    FStats.Dropped += FQueue.size();
    FQueue.clear();
    Failed(error, lock);
  }
}

}  // namespace tezora
