#include "poll/history/uHistorySchema.h"

#include <algorithm>

#include <sqlite3.h>

namespace tezora::sqlite_history {

namespace {

// Marks the file as ours in SQLite's header ("TzPH"), so that another
// program's database is told apart before anything is written to it.
constexpr std::int64_t ApplicationId = 0x547A5048;

// Each meter's last value of each key, kept by the writer with the readings,
// so that a restore is a lookup rather than a search of a year of rows.
constexpr const char* LastValueTableSql =
    "CREATE TABLE last_value (meter TEXT NOT NULL, key TEXT NOT NULL, value INTEGER NOT NULL,"
    " time_ms INTEGER NOT NULL, PRIMARY KEY (meter, key)) STRICT, WITHOUT ROWID;";

const std::string& CreateSql() {
  static const std::string sql =
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value ANY NOT NULL) STRICT;"
      "INSERT INTO meta VALUES ('schema_version', " +
      std::to_string(HistoryVersion) +
      ");"
      // net NULL: the broadcast number; a value NULL: not read; error NULL: all
      // read; held NULL: no value held back from the outputs (the values are
      // stored as read all the same).
      "CREATE TABLE reading (id INTEGER PRIMARY KEY, meter TEXT NOT NULL,"
      " time_ms INTEGER NOT NULL, address TEXT NOT NULL, port INTEGER NOT NULL, net INTEGER" +
      ValueColumns(" INTEGER") +
      ", error TEXT, duration_ms INTEGER NOT NULL, held TEXT) STRICT;"
      "CREATE INDEX reading_meter_time ON reading (meter, time_ms);"
      // For the retention; the times come in order, so it grows at its end.
      "CREATE INDEX reading_time ON reading (time_ms);" +
      std::string(LastValueTableSql) + "PRAGMA application_id = " + std::to_string(ApplicationId) +
      ";";
  return sql;
}

// A later reading's value wins, and of two at the same time the one added last,
// as ids order them.
constexpr const char* UpsertLastSql =
    "INSERT INTO last_value (meter, key, value, time_ms) VALUES (?, ?, ?, ?)"
    " ON CONFLICT (meter, key) DO UPDATE SET value = excluded.value, time_ms = excluded.time_ms"
    " WHERE excluded.time_ms >= last_value.time_ms";

bool IsEmpty(TSqliteDb& db) {
  return ScalarInt(db, "PRAGMA application_id") == 0 &&
         ScalarInt(db, "SELECT count(*) FROM sqlite_master") == 0;
}

// Version 1 to 2: the column held (NULL: 1.0.0 held nothing back from its
// history), and the table of last values, filled by one pass over the readings.
void AddLastValues(TSqliteDb& db) {
  db.Execute("ALTER TABLE reading ADD COLUMN held TEXT");
  db.Execute(LastValueTableSql);
  TLatestValues latest;
  TSqliteStatement rows(db,
                        "SELECT meter, time_ms" + ValueColumns("") + " FROM reading ORDER BY id");
  while (rows.Step()) {
    for (std::size_t i = 0; i < PanelCount; ++i) {
      const int column = 2 + static_cast<int>(i);
      if (!rows.IsNull(column)) latest.Note(rows.Text(0), rows.Int(1), i, rows.Int(column));
    }
  }
  latest.Store(db);
}

std::int64_t SchemaVersion(TSqliteDb& db) {
  TSqliteStatement version(db, "SELECT value FROM meta WHERE key = 'schema_version'");
  return version.Step() ? version.Int(0) : 0;
}

// The file's version; raises ETzHistory when it is not a history this program reads.
std::int64_t CheckHistory(TSqliteDb& db, const std::string& path) {
  if (ScalarInt(db, "PRAGMA application_id") != ApplicationId)
    throw ETzHistory(path + " is another program's database, not a tezora-poll history");
  const std::int64_t found = SchemaVersion(db);
  if (found > HistoryVersion)
    throw ETzHistory(path + " is a history of version " + std::to_string(found) +
                     ", newer than this tezora-poll reads (up to " +
                     std::to_string(HistoryVersion) + ")");
  if (found < 1) throw ETzHistory(path + " is a damaged history: it has no schema version");
  return found;
}

// Brings a file of an earlier version to this one, in one transaction, so
// that a failure leaves it as it was.
void Migrate(TSqliteDb& db) {
  TSqliteTransaction transaction(db);
  // Another process may have done it meanwhile.
  if (SchemaVersion(db) < 2) AddLastValues(db);
  db.Execute(("UPDATE meta SET value = " + std::to_string(HistoryVersion) +
              " WHERE key = 'schema_version'")
                 .c_str());
  transaction.Commit();
}

}  // namespace

// The SQL is built once from the table of values, so that a new value is a
// new column. Only the program's own names go into it.
std::string ValueColumns(std::string_view suffix) {
  std::string columns;
  for (const TValueRow& row : MeterValues) columns.append(", ").append(row.Key).append(suffix);
  return columns;
}

std::string RecordColumns(std::int64_t version) {
  return "meter, time_ms, address, port, net" + ValueColumns("") + ", error, duration_ms" +
         (version >= 2 ? ", held" : ", NULL");
}

std::string EnergyColumns() {
  std::string columns;
  for (const TPanel panel : EnergyPanels) columns.append(", ").append(ValueRow(panel).Key);
  return columns;
}

std::string HoldsEnergy() {
  std::string condition;
  for (const TPanel panel : EnergyPanels)
    condition.append(condition.empty() ? "(" : " OR ")
        .append(ValueRow(panel).Key)
        .append(" IS NOT NULL");
  return condition + ")";
}

const std::string& InsertSql() {
  static const std::string sql = [] {
    std::string text = "INSERT INTO reading (" + RecordColumns() + ") VALUES (?";
    for (int i = 1; i <= HeldColumn; ++i) text += ", ?";
    return text + ")";
  }();
  return sql;
}

const char* const PruneSql =
    "DELETE FROM reading WHERE id IN"
    " (SELECT id FROM reading WHERE time_ms < ? ORDER BY time_ms LIMIT ?)";

// A last value goes with the rows of its time, as a search of the readings
// would no longer find it.
const char* const PruneLastSql =
    "DELETE FROM last_value WHERE time_ms < ? AND NOT EXISTS (SELECT 1 FROM reading"
    " WHERE reading.meter = last_value.meter AND reading.time_ms = last_value.time_ms)";

std::int64_t UnixMs(TWallClock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

TWallClock::time_point WallTime(std::int64_t ms) {
  return TWallClock::time_point(
      std::chrono::duration_cast<TWallClock::duration>(std::chrono::milliseconds(ms)));
}

TWallClock::time_point ClampedWallTime(std::int64_t ms) {
  return WallTime(std::clamp(ms, -MaxUnixMs, MaxUnixMs));
}

std::int64_t ScalarInt(TSqliteDb& db, const char* sql) {
  TSqliteStatement statement(db, sql);
  return statement.Step() && !statement.IsNull(0) ? statement.Int(0) : 0;
}

std::int64_t OpenHistory(TSqliteDb& db, const std::string& path, bool create) {
  try {
    if (IsEmpty(db)) {
      if (!create) throw ETzHistory(path + " holds no history");
      TSqliteTransaction transaction(db);
      // Another process may have made it meanwhile.
      if (IsEmpty(db)) db.Execute(CreateSql().c_str());
      transaction.Commit();
    }
    const std::int64_t found = CheckHistory(db, path);
    if (create && found < HistoryVersion) Migrate(db);
    return found;
  } catch (const ETzSqlite& e) {
    if (e.PrimaryCode() == SQLITE_NOTADB) throw ETzHistory(path + " is not a SQLite database");
    throw ETzHistory(path + ": " + e.Message());
  }
}

void TLatestValues::Note(std::string_view meter, std::int64_t timeMs, std::size_t key,
                         std::int64_t raw) {
  auto found = FMeters.find(meter);
  if (found == FMeters.end()) found = FMeters.emplace(std::string(meter), TKeys{}).first;
  auto& latest = found->second[key];
  if (!latest || timeMs >= latest->TimeMs) latest = TLatest{raw, timeMs};
}

void TLatestValues::Store(TSqliteDb& db) const {
  TSqliteStatement upsert(db, UpsertLastSql);
  for (const auto& [meter, keys] : FMeters) {
    for (std::size_t i = 0; i < PanelCount; ++i) {
      if (!keys[i]) continue;
      upsert.Reset();
      upsert.Bind(1, std::string_view(meter));
      upsert.Bind(2, MeterValues[i].Key);
      upsert.Bind(3, keys[i]->Raw);
      upsert.Bind(4, keys[i]->TimeMs);
      upsert.Step();
    }
  }
  upsert.Reset();
}

}  // namespace tezora::sqlite_history
