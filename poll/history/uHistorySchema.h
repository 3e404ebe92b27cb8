#pragma once

// The SQLite history's layout: its tables and the SQL over them, the check
// that a file is a history this program reads, and the migration of one of an
// earlier version. The reader and the writer share it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "poll/history/uHistoryStore.h"
#include "poll/history/uSqlite.h"

namespace tezora::sqlite_history {

// The columns of a record, in the order of the insert's parameters and the
// select's columns; a file of version 1 has no held.
[[nodiscard]] std::string RecordColumns(std::int64_t version = HistoryVersion);
inline constexpr int FirstValueColumn = 5;
inline constexpr int ErrorColumn = FirstValueColumn + PanelCount;
inline constexpr int DurationColumn = ErrorColumn + 1;
inline constexpr int HeldColumn = DurationColumn + 1;

// ", voltage_a, ..." with `suffix` after each key: the value columns.
[[nodiscard]] std::string ValueColumns(std::string_view suffix);
// The energy columns, and a condition that a row holds one of them.
[[nodiscard]] std::string EnergyColumns();
[[nodiscard]] std::string HoldsEnergy();

[[nodiscard]] const std::string& InsertSql();
// Deletes a chunk of the oldest rows: parameters the cutoff and the chunk.
extern const char* const PruneSql;
// Deletes the last values that went with the rows deleted before the cutoff.
extern const char* const PruneLastSql;

[[nodiscard]] std::int64_t UnixMs(TWallClock::time_point time);
// The wall clock's range in milliseconds, so that a damaged time cannot overflow it.
inline constexpr std::int64_t MaxUnixMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(TWallClock::duration::max()).count();
[[nodiscard]] TWallClock::time_point WallTime(std::int64_t ms);
// A time as stored, brought within the wall clock's range.
[[nodiscard]] TWallClock::time_point ClampedWallTime(std::int64_t ms);

// The first column of the first row of fixed SQL; 0 for none or NULL.
[[nodiscard]] std::int64_t ScalarInt(TSqliteDb& db, const char* sql);

// Checks that `db` is a history this program reads and, when `create` (the
// writer), makes an empty file one and migrates an older one. Returns the
// version the file had. Raises ETzHistory.
std::int64_t OpenHistory(TSqliteDb& db, const std::string& path, bool create);

// The latest value of each key of each meter among readings met in the order
// they were added, written to the table of last values in one go.
class TLatestValues {
 public:
  void Note(std::string_view meter, std::int64_t timeMs, std::size_t key, std::int64_t raw);
  // Raises ETzSqlite.
  void Store(TSqliteDb& db) const;

 private:
  struct TLatest {
    std::int64_t Raw;
    std::int64_t TimeMs;
  };
  using TKeys = std::array<std::optional<TLatest>, PanelCount>;
  std::map<std::string, TKeys, std::less<>> FMeters;
};

}  // namespace tezora::sqlite_history
