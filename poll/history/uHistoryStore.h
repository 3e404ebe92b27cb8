#pragma once

// The reading history of tezora-poll, as the daemon and its readers see it,
// whatever keeps it: a row per reading, each meter's last value of each key,
// and the energy registers the report walks.
//
// THistoryStore is the daemon's side. Add only queues a reading; the store
// commits the queue in batches on a thread of its own, so that the event loop
// never waits on the disk and a thousand readings a second cost one commit.
// The queue is bounded: when the disk is slower than the readings come, the
// oldest queued readings are dropped and counted (newer ones are worth more,
// and the event loop must not block). A failed write (a full disk, a locked
// or read-only file) is counted, kept as the last error and passed to
// OnError; its readings stay queued for the next attempt, and the daemon goes
// on.
//
// THistoryReader is the read-only side: the export, the report and the JSON
// API, each reader used by one thread at a time.
//
// THistoryLock keeps a second daemon from writing the same history.
//
// Values are stored as their exact Raw integers at the table's decimals, and a
// missing value as nothing, never as 0: an energy that could not be read must
// not restart from 0 after a restart of the daemon. uHistoryStores.h opens
// them.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/uTezoraException.h"
#include "reading/uMeterReading.h"

namespace tezora {

class ETzHistory : public Exception {
 public:
  using Exception::Exception;
};

// A read of the history ran past the reader's deadline and was stopped.
class ETzHistoryTimeout : public ETzHistory {
 public:
  using ETzHistory::ETzHistory;
};

// The layout of the history this program writes; one of a later one is
// refused, one of an earlier one migrated by the writer (version 2 adds the
// table of each meter's last value of each key, and a reading's column held).
inline constexpr std::int64_t HistoryVersion = 2;

// The values of a reading that the outputs held back, and why: they are
// stored as read, with the reason, but are no last values.
struct THeldValues {
  std::array<bool, PanelCount> Keys{};
  std::optional<std::string> Reason;  // the row's held; none when nothing was held back
};

// A row as stored: the reading and why values of it were held back.
// A reading read back holds what a row keeps: the target, the time, the values
// (at the table's decimals), the duration to the millisecond, and why values
// are missing as one failure without a group, whose reason is the text the
// reading's MissingReason gave.
struct THistoryRow {
  TMeterReading Reading;
  std::optional<std::string> Held;
};

// The last value read of one key, and when.
struct TLastValue {
  TMeterValue Value;
  TWallClock::time_point Time;
};
using TLastValues = std::array<std::optional<TLastValue>, PanelCount>;

// A stored reading's time and values alone, as a walk over many of them
// wants it; the texts are valid during the call only.
struct THistoryValues {
  TWallClock::time_point Time;
  TMeterValues Values;     // at the table's decimals
  std::string_view Error;  // why values are missing; empty: all were read
  std::string_view Held;   // why values were held back from the outputs; empty: none
};

// Which readings to walk: of one meter or all, from Since (inclusive) to
// Until (exclusive).
struct THistoryFilter {
  std::optional<std::string> Meter;
  std::optional<TWallClock::time_point> Since;
  std::optional<TWallClock::time_point> Until;
};

// The time of a reading and its energy registers, each at its key's decimals
// (none when it was not read), in the order of EnergyPanels.
inline constexpr std::array<TPanel, EnergyRegisters> EnergyPanels = [] {
  std::array<TPanel, EnergyRegisters> panels{};
  std::size_t next = 0;
  for (const TValueRow& row : MeterValues)
    if (row.Quantity == TQuantity::Energy) panels.at(next++) = row.Panel;
  return panels;
}();
struct THistoryEnergy {
  TWallClock::time_point Time;
  std::array<std::optional<std::int64_t>, EnergyRegisters> Raw;
};

class THistoryReader {
 public:
  virtual ~THistoryReader() = default;
  THistoryReader(const THistoryReader&) = delete;
  THistoryReader& operator=(const THistoryReader&) = delete;

  // Calls `each` with the rows the filter selects, oldest first, one at a
  // time, until it returns false. Raises ETzHistory on a read error or a
  // damaged row.
  virtual void ForEachRow(const THistoryFilter& filter,
                          const std::function<bool(const THistoryRow&)>& each) = 0;
  // The same with the readings alone.
  void ForEach(const THistoryFilter& filter, const std::function<bool(const TMeterReading&)>& each);
  // The same with the times and values of one meter's rows alone, which
  // copies no text: the walk over a month of readings.
  virtual void ForEachValues(std::string_view meter, TWallClock::time_point since,
                             TWallClock::time_point until,
                             const std::function<void(const THistoryValues&)>& each) = 0;

  // The history's name (a file's path), as its errors name it.
  [[nodiscard]] virtual const std::string& Path() const noexcept = 0;

  // Reads from now on are stopped at `deadline` with ETzHistoryTimeout; none:
  // they run to their end.
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  // The names of the meters with readings, in byte order. Raises ETzHistory.
  [[nodiscard]] virtual std::vector<std::string> Meters() = 0;
  // The times of the first and the last reading of `meter`; none when it has
  // none. Raises ETzHistory.
  [[nodiscard]] virtual std::optional<std::pair<TWallClock::time_point, TWallClock::time_point>>
  TimeSpan(std::string_view meter) = 0;
  // Calls `each` with the energy registers of the readings of `meter` from
  // `since` (inclusive) to `until` (exclusive), oldest first, and of their
  // neighbours across both ends: the readings at the time of the last one
  // before `since` and of the first one from `until` on that hold an energy.
  // A lean walk for the energy report: nothing else of a row is read. Stops
  // when `each` returns false; raises ETzHistory.
  virtual void ForEachEnergy(std::string_view meter, TWallClock::time_point since,
                             TWallClock::time_point until,
                             const std::function<bool(const THistoryEnergy&)>& each) = 0;
  // Calls `each` with the meter and energy registers of every reading from
  // `since` to `until`, both inclusive, in time order: one walk for a fleet.
  // Stops when `each` returns false; raises ETzHistory.
  virtual void ForEachFleetEnergy(
      TWallClock::time_point since, TWallClock::time_point until,
      const std::function<bool(std::string_view, const THistoryEnergy&)>& each) = 0;

 protected:
  THistoryReader() = default;
};

struct THistoryOptions {
  std::chrono::milliseconds BatchInterval{1000};  // commit what is queued this often
  std::size_t BatchRows = 4000;                   // or as soon as this many wait
  std::size_t QueueLimit = 60000;                 // readings waiting at most (a minute of 1000/s)
  std::chrono::milliseconds BusyTimeout{5000};    // for a history locked by another program
  std::chrono::milliseconds RetentionInterval{60000};  // between two passes of the retention
  std::size_t RetentionChunk = 5000;                   // rows deleted per transaction
  std::uint64_t MaxBytes = 0;  // the history's largest size, beyond it writes fail; 0: no limit
  // A failed write, on the writer's thread, at most once a batch.
  std::function<void(const std::string&)> OnError;
};

struct THistoryStats {
  std::uint64_t Added = 0;
  std::uint64_t Committed = 0;
  std::uint64_t Dropped = 0;       // queued but never written: a full queue, or a failure at close
  std::uint64_t Transactions = 0;  // batches committed
  std::uint64_t Deleted = 0;       // by the retention
  std::uint64_t WriteErrors = 0;   // failed batches and retention chunks
  std::size_t Queued = 0;
  std::string LastError;
};

class THistoryStore {
 public:
  // Commits what is queued (one attempt) and closes the history.
  virtual ~THistoryStore() = default;
  THistoryStore(const THistoryStore&) = delete;
  THistoryStore& operator=(const THistoryStore&) = delete;

  // Queues the reading, its values as read; those `held` names are no last
  // values. Never waits on the disk. Raises ETzHistory when a value's decimals
  // are not its key's.
  virtual void Add(TMeterReading reading, THeldValues held) = 0;
  void Add(TMeterReading reading) { Add(std::move(reading), {}); }
  // Waits until the writer has tried to commit everything queued so far;
  // true when it all is.
  virtual bool Flush() = 0;
  // Rows older than `keep` are deleted from now on, in chunks, now and then;
  // zero keeps everything.
  virtual void SetRetention(std::chrono::milliseconds keep) = 0;

  // The latest committed value of each key of `meter`, each from the latest
  // reading that holds it and did not hold it back; none for a key never
  // read, or whose reading the retention deleted. Safe from any thread;
  // raises ETzHistory.
  [[nodiscard]] virtual TLastValues LastValues(std::string_view meter) = 0;
  // The energies among them, for the acceptance of the meter's next
  // readings. Safe from any thread; raises ETzHistory.
  [[nodiscard]] TMeterValues LastEnergies(std::string_view meter);
  // The version the history had when it was opened, when it was migrated then.
  [[nodiscard]] virtual std::optional<std::int64_t> MigratedFrom() const = 0;
  [[nodiscard]] virtual THistoryStats Stats() const = 0;

 protected:
  THistoryStore() = default;
};

// Held for as long as the daemon runs; released by its destructor.
class THistoryLock {
 public:
  virtual ~THistoryLock() = default;
  THistoryLock(const THistoryLock&) = delete;
  THistoryLock& operator=(const THistoryLock&) = delete;

 protected:
  THistoryLock() = default;
};

}  // namespace tezora
