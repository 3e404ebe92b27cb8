#include "uHistory.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include <sqlite3.h>

#include "uPacketText.h"
#include "uSqlite.h"
#include "uThreadName.h"

namespace tezora {

namespace {

// Marks the file as ours in SQLite's header ("TzPH"), so that another
// program's database is told apart before anything is written to it.
constexpr std::int64_t ApplicationId = 0x547A5048;

// The SQL is built once from the table of values, so that a new value is a
// new column. Only the program's own names go into it.
std::string ValueColumns(std::string_view suffix) {
  std::string columns;
  for (const TValueRow& row : MeterValues) columns.append(", ").append(row.Key).append(suffix);
  return columns;
}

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

// The columns of a record, in the order of the insert's parameters and the
// select's columns; a file of version 1 has no held.
std::string RecordColumns(std::int64_t version = HistoryVersion) {
  return "meter, time_ms, address, port, net" + ValueColumns("") + ", error, duration_ms" +
         (version >= 2 ? ", held" : ", NULL");
}
constexpr int FirstValueColumn = 5;
constexpr int ErrorColumn = FirstValueColumn + PanelCount;
constexpr int DurationColumn = ErrorColumn + 1;
constexpr int HeldColumn = DurationColumn + 1;

const std::string& InsertSql() {
  static const std::string sql = [] {
    std::string text = "INSERT INTO reading (" + RecordColumns() + ") VALUES (?";
    for (int i = 1; i <= HeldColumn; ++i) text += ", ?";
    return text + ")";
  }();
  return sql;
}

// A later reading's value wins, and of two at the same time the one added last,
// as ids order them.
constexpr const char* UpsertLastSql =
    "INSERT INTO last_value (meter, key, value, time_ms) VALUES (?, ?, ?, ?)"
    " ON CONFLICT (meter, key) DO UPDATE SET value = excluded.value, time_ms = excluded.time_ms"
    " WHERE excluded.time_ms >= last_value.time_ms";

// A last value goes with the rows of its time, as a search of the readings
// would no longer find it.
constexpr const char* PruneLastSql =
    "DELETE FROM last_value WHERE time_ms < ? AND NOT EXISTS (SELECT 1 FROM reading"
    " WHERE reading.meter = last_value.meter AND reading.time_ms = last_value.time_ms)";

std::int64_t UnixMs(TWallClock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The wall clock's range in milliseconds, so that a damaged time cannot overflow it.
constexpr std::int64_t MaxUnixMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(TWallClock::duration::max()).count();

TWallClock::time_point WallTime(std::int64_t ms) {
  return TWallClock::time_point(
      std::chrono::duration_cast<TWallClock::duration>(std::chrono::milliseconds(ms)));
}

std::int64_t ScalarInt(TSqliteDb& db, const char* sql) {
  TSqliteStatement statement(db, sql);
  return statement.Step() && !statement.IsNull(0) ? statement.Int(0) : 0;
}

bool IsEmpty(TSqliteDb& db) {
  return ScalarInt(db, "PRAGMA application_id") == 0 &&
         ScalarInt(db, "SELECT count(*) FROM sqlite_master") == 0;
}

// The latest value of each key of each meter among readings met in the order
// they were added, written to the table of last values in one go.
class TLatestValues {
 public:
  void Note(std::string_view meter, std::int64_t timeMs, std::size_t key, std::int64_t raw) {
    auto found = FMeters.find(meter);
    if (found == FMeters.end()) found = FMeters.emplace(std::string(meter), TKeys{}).first;
    auto& latest = found->second[key];
    if (!latest || timeMs >= latest->TimeMs) latest = TLatest{raw, timeMs};
  }

  // Raises ESqlite.
  void Store(TSqliteDb& db) const {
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

 private:
  struct TLatest {
    std::int64_t Raw;
    std::int64_t TimeMs;
  };
  using TKeys = std::array<std::optional<TLatest>, PanelCount>;
  std::map<std::string, TKeys, std::less<>> FMeters;
};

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

// The file's version; raises EHistory when it is not a history this program reads.
std::int64_t CheckHistory(TSqliteDb& db, const std::string& path) {
  if (ScalarInt(db, "PRAGMA application_id") != ApplicationId)
    throw EHistory(path + " is another program's database, not a tezora-poll history");
  const std::int64_t found = SchemaVersion(db);
  if (found > HistoryVersion)
    throw EHistory(path + " is a history of version " + std::to_string(found) +
                   ", newer than this tezora-poll reads (up to " + std::to_string(HistoryVersion) +
                   ")");
  if (found < 1) throw EHistory(path + " is a damaged history: it has no schema version");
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

// Checks that `db` is a history this program reads and, when `create` (the
// writer), makes an empty file one and migrates an older one. Returns the
// version the file had. Raises EHistory.
std::int64_t OpenHistory(TSqliteDb& db, const std::string& path, bool create) {
  try {
    if (IsEmpty(db)) {
      if (!create) throw EHistory(path + " holds no history");
      TSqliteTransaction transaction(db);
      // Another process may have made it meanwhile.
      if (IsEmpty(db)) db.Execute(CreateSql().c_str());
      transaction.Commit();
    }
    const std::int64_t found = CheckHistory(db, path);
    if (create && found < HistoryVersion) Migrate(db);
    return found;
  } catch (const ESqlite& e) {
    if (e.PrimaryCode() == SQLITE_NOTADB) throw EHistory(path + " is not a SQLite database");
    throw EHistory(path + ": " + e.Message());
  }
}

THistoryRow ReadRecord(const TSqliteStatement& row, const std::string& path) {
  THistoryRow stored;
  TMeterReading& record = stored.Reading;
  const std::int64_t time = row.Int(1);
  const std::int64_t port = row.Int(3);
  const bool broadcast = row.IsNull(4);
  const std::int64_t net = broadcast ? 0 : row.Int(4);
  if (time < -MaxUnixMs || time > MaxUnixMs || port < 0 ||
      port > std::numeric_limits<std::uint16_t>::max() || net < 0 ||
      net > std::numeric_limits<std::uint8_t>::max() || row.Int(DurationColumn) < 0)
    throw EHistory(path + ": a damaged reading of " + EscapePacketText(row.Text(0), true) + " at " +
                   std::to_string(time) + " ms");
  record.Target.Name = row.Text(0);
  record.Time = WallTime(time);
  record.Target.Endpoint.Host = row.Text(2);
  record.Target.Endpoint.Port = static_cast<std::uint16_t>(port);
  if (!broadcast) record.Target.Net = static_cast<std::uint8_t>(net);
  for (std::size_t i = 0; i < PanelCount; ++i) {
    const int column = FirstValueColumn + static_cast<int>(i);
    if (!row.IsNull(column))
      record.Values[i] = TMeterValue{row.Int(column), MeterValues[i].Decimals};
  }
  if (!row.IsNull(ErrorColumn)) record.Failures.push_back({{}, std::string(row.Text(ErrorColumn))});
  record.Duration = std::chrono::milliseconds(row.Int(DurationColumn));
  if (!row.IsNull(HeldColumn)) stored.Held = std::string(row.Text(HeldColumn));
  return stored;
}

}  // namespace

// --- THistoryReader ---

struct THistoryReader::TImpl {
  TImpl(const std::string& path, std::chrono::milliseconds busyTimeout)
      : Path(path), Db(path, TSqliteMode::ReadOnly) {
    Db.SetBusyTimeout(busyTimeout);
    Version = OpenHistory(Db, path, false);
  }

  TLastValues LookUpLast(std::string_view meter);
  TLastValues SearchLast(std::string_view meter);

  // Raises the error of a failed read: EHistoryTimeout for one stopped at
  // the deadline, else EHistory.
  [[noreturn]] void Fail(const ESqlite& e) const {
    // A damaged page stays in the connection's cache until another
    // connection writes; dropped, a file mended meanwhile is read again.
    if (e.PrimaryCode() == SQLITE_CORRUPT || e.PrimaryCode() == SQLITE_NOTADB)
      sqlite3_db_release_memory(Db.Handle());
    if (e.PrimaryCode() == SQLITE_INTERRUPT && Deadline)
      throw EHistoryTimeout(Path + ": the read was stopped at its deadline");
    throw EHistory(Path + ": " + e.Message());
  }

  // SQLite's progress handler: non-zero stops the statement.
  static int PastDeadline(void* impl) {
    const auto& deadline = static_cast<const TImpl*>(impl)->Deadline;
    return deadline && std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
  }

  std::string Path;
  TSqliteDb Db;
  std::int64_t Version = 0;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // Prepared at the first use.
  std::unique_ptr<TSqliteStatement> Lookup;
  std::array<std::unique_ptr<TSqliteStatement>, PanelCount> Search;  // one per key
};

TLastValues THistoryReader::TImpl::LookUpLast(std::string_view meter) {
  if (!Lookup)
    Lookup = std::make_unique<TSqliteStatement>(
        Db, "SELECT key, value, time_ms FROM last_value WHERE meter = ?");
  TLastValues values;
  Lookup->Reset();
  Lookup->Bind(1, meter);
  while (Lookup->Step()) {
    const auto key = std::ranges::find(MeterValues, Lookup->Text(0), &TValueRow::Key);
    if (key == MeterValues.end()) continue;  // none: this program writes only its keys
    values[static_cast<std::size_t>(key - MeterValues.begin())] =
        TLastValue{{Lookup->Int(1), key->Decimals},
                   WallTime(std::clamp(Lookup->Int(2), -MaxUnixMs, MaxUnixMs))};
  }
  Lookup->Reset();
  return values;
}

// A file of version 1 has no table of last values: the latest reading of each key.
TLastValues THistoryReader::TImpl::SearchLast(std::string_view meter) {
  TLastValues values;
  for (std::size_t i = 0; i < PanelCount; ++i) {
    auto& statement = Search[i];
    if (!statement) {
      const std::string key(MeterValues[i].Key);
      statement = std::make_unique<TSqliteStatement>(
          Db, "SELECT " + key + ", time_ms FROM reading WHERE meter = ? AND " + key +
                  " IS NOT NULL ORDER BY time_ms DESC, id DESC LIMIT 1");
    }
    statement->Reset();
    statement->Bind(1, meter);
    if (statement->Step()) {
      values[i] = TLastValue{{statement->Int(0), MeterValues[i].Decimals},
                             WallTime(std::clamp(statement->Int(1), -MaxUnixMs, MaxUnixMs))};
    }
    statement->Reset();
  }
  return values;
}

THistoryReader::THistoryReader(const std::string& path, std::chrono::milliseconds busyTimeout) {
  try {
    F = std::make_unique<TImpl>(path, busyTimeout);
  } catch (const ESqlite& e) {
    throw EHistory(e.Message());
  }
}

THistoryReader::~THistoryReader() = default;

TLastValues THistoryReader::LastValues(std::string_view meter) {
  try {
    return F->Version >= 2 ? F->LookUpLast(meter) : F->SearchLast(meter);
  } catch (const ESqlite& e) {
    // None is left mid-way, holding the read open.
    if (F->Lookup) F->Lookup->Reset();
    for (const auto& statement : F->Search)
      if (statement) statement->Reset();
    F->Fail(e);
  }
}

void THistoryReader::ForEach(const THistoryFilter& filter,
                             const std::function<bool(const TMeterReading&)>& each) {
  ForEachRow(filter, [&each](const THistoryRow& row) { return each(row.Reading); });
}

void THistoryReader::ForEachRow(const THistoryFilter& filter,
                                const std::function<bool(const THistoryRow&)>& each) {
  // Two statements rather than "meter = ? OR ? IS NULL", which no index serves.
  const std::string select = "SELECT " + RecordColumns(F->Version) + " FROM reading WHERE " +
                             (filter.Meter ? "meter = ? AND " : "") +
                             "time_ms >= ? AND time_ms < ? ORDER BY time_ms, id";
  try {
    TSqliteStatement statement(F->Db, select);
    int parameter = 1;
    if (filter.Meter) statement.Bind(parameter++, std::string_view(*filter.Meter));
    statement.Bind(parameter++,
                   filter.Since ? UnixMs(*filter.Since) : std::numeric_limits<std::int64_t>::min());
    statement.Bind(parameter,
                   filter.Until ? UnixMs(*filter.Until) : std::numeric_limits<std::int64_t>::max());
    while (statement.Step()) {
      if (!each(ReadRecord(statement, F->Path))) break;
    }
  } catch (const ESqlite& e) {
    F->Fail(e);
  }
}

void THistoryReader::ForEachValues(std::string_view meter, TWallClock::time_point since,
                                   TWallClock::time_point until,
                                   const std::function<void(const THistoryValues&)>& each) {
  const std::string select = "SELECT time_ms" + ValueColumns("") + ", error, " +
                             (F->Version >= 2 ? "held" : "NULL") +
                             " FROM reading WHERE meter = ? AND time_ms >= ? AND time_ms < ?"
                             " ORDER BY time_ms, id";
  constexpr int Error = 1 + PanelCount;
  constexpr int Held = Error + 1;
  try {
    TSqliteStatement statement(F->Db, select);
    statement.Bind(1, meter);
    statement.Bind(2, UnixMs(since));
    statement.Bind(3, UnixMs(until));
    THistoryValues row;
    while (statement.Step()) {
      row.Time = WallTime(std::clamp(statement.Int(0), -MaxUnixMs, MaxUnixMs));
      for (std::size_t i = 0; i < PanelCount; ++i) {
        const int column = 1 + static_cast<int>(i);
        row.Values[i] =
            statement.IsNull(column)
                ? std::nullopt
                : std::optional(TMeterValue{statement.Int(column), MeterValues[i].Decimals});
      }
      row.Error = statement.IsNull(Error) ? std::string_view() : statement.Text(Error);
      row.Held = statement.IsNull(Held) ? std::string_view() : statement.Text(Held);
      each(row);
    }
  } catch (const ESqlite& e) {
    F->Fail(e);
  }
}

const std::string& THistoryReader::Path() const noexcept {
  return F->Path;
}

void THistoryReader::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  F->Deadline = deadline;
  // Every thousand steps of SQLite's machine: a check costs far less than they do.
  constexpr int Steps = 1000;
  if (deadline) {
    sqlite3_progress_handler(F->Db.Handle(), Steps, &TImpl::PastDeadline, F.get());
  } else {
    sqlite3_progress_handler(F->Db.Handle(), 0, nullptr, nullptr);
  }
}

namespace {

// The energy columns, and a condition that a row holds one of them.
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

}  // namespace

std::vector<std::string> THistoryReader::Meters() {
  // A walk of the index from name to name, rather than over every row. The
  // first name in SQLite's order shows a NULL or a number, sorted before any
  // text, and the walk meets a BLOB, sorted after it; each name must follow
  // the one before, which a damaged index may not keep to.
  std::vector<std::string> meters;
  try {
    TSqliteStatement first(F->Db, "SELECT meter FROM reading ORDER BY meter LIMIT 1");
    if (!first.Step()) return meters;
    std::string after(first.Text(0));
    meters.push_back(after);
    TSqliteStatement next(F->Db, "SELECT min(meter) AS meter FROM reading WHERE meter > ?");
    for (;;) {
      next.Reset();
      next.Bind(1, std::string_view(after));
      if (!next.Step() || next.IsNull(0)) break;
      const std::string_view name = next.Text(0);
      if (name <= after)
        throw EHistory(F->Path + ": a damaged index: the meter " + EscapePacketText(name, true) +
                       " follows " + EscapePacketText(after, true));
      after = name;
      meters.push_back(after);
    }
    next.Reset();
  } catch (const ESqlite& e) {
    F->Fail(e);
  }
  return meters;
}

std::optional<std::pair<TWallClock::time_point, TWallClock::time_point>> THistoryReader::TimeSpan(
    std::string_view meter) {
  try {
    TSqliteStatement span(F->Db, "SELECT min(time_ms), max(time_ms) FROM reading WHERE meter = ?");
    span.Bind(1, meter);
    if (!span.Step() || span.IsNull(0)) return std::nullopt;
    return std::pair(WallTime(std::clamp(span.Int(0), -MaxUnixMs, MaxUnixMs)),
                     WallTime(std::clamp(span.Int(1), -MaxUnixMs, MaxUnixMs)));
  } catch (const ESqlite& e) {
    F->Fail(e);
  }
}

void THistoryReader::ForEachEnergy(std::string_view meter, TWallClock::time_point since,
                                   TWallClock::time_point until,
                                   const std::function<bool(const THistoryEnergy&)>& each) {
  // Each neighbour is one step of the index (meter, time_ms) from an end.
  static const std::string select =
      "SELECT time_ms" + EnergyColumns() +
      " FROM reading WHERE meter = ?1"
      " AND time_ms >= coalesce((SELECT time_ms FROM reading WHERE meter = ?1 AND time_ms < ?2"
      " AND " +
      HoldsEnergy() +
      " ORDER BY time_ms DESC LIMIT 1), ?2)"
      " AND time_ms <= coalesce((SELECT time_ms FROM reading WHERE meter = ?1 AND time_ms >= ?3"
      " AND " +
      HoldsEnergy() + " ORDER BY time_ms LIMIT 1), ?3 - 1) ORDER BY time_ms, id";
  try {
    TSqliteStatement statement(F->Db, select);
    statement.Bind(1, meter);
    statement.Bind(2, UnixMs(since));
    statement.Bind(3, UnixMs(until));
    THistoryEnergy energy;
    while (statement.Step()) {
      const std::int64_t time = statement.Int(0);
      if (time < -MaxUnixMs || time > MaxUnixMs)
        throw EHistory(F->Path + ": a damaged reading of " + EscapePacketText(meter, true) +
                       " at " + std::to_string(time) + " ms");
      energy.Time = WallTime(time);
      for (std::size_t i = 0; i < EnergyRegisters; ++i) {
        const int column = 1 + static_cast<int>(i);
        energy.Raw[i] =
            statement.IsNull(column) ? std::nullopt : std::optional(statement.Int(column));
      }
      if (!each(energy)) break;
    }
  } catch (const ESqlite& e) {
    F->Fail(e);
  }
}

void THistoryReader::ForEachFleetEnergy(
    TWallClock::time_point since, TWallClock::time_point until,
    const std::function<bool(std::string_view, const THistoryEnergy&)>& each) {
  // The index of times walks the table nearly in its order, each page once.
  static const std::string select = "SELECT time_ms" + EnergyColumns() +
                                    ", meter FROM reading WHERE time_ms >= ? AND time_ms <= ?"
                                    " ORDER BY time_ms, id";
  constexpr int MeterColumn = 1 + static_cast<int>(EnergyRegisters);
  try {
    TSqliteStatement statement(F->Db, select);
    statement.Bind(1, UnixMs(since));
    statement.Bind(2, UnixMs(until));
    THistoryEnergy energy;
    while (statement.Step()) {
      const std::int64_t time = statement.Int(0);
      if (time < -MaxUnixMs || time > MaxUnixMs)
        throw EHistory(F->Path + ": a damaged reading of " +
                       EscapePacketText(statement.Text(MeterColumn), true) + " at " +
                       std::to_string(time) + " ms");
      energy.Time = WallTime(time);
      for (std::size_t i = 0; i < EnergyRegisters; ++i) {
        const int column = 1 + static_cast<int>(i);
        energy.Raw[i] =
            statement.IsNull(column) ? std::nullopt : std::optional(statement.Int(column));
      }
      if (!each(statement.Text(MeterColumn), energy)) break;
    }
  } catch (const ESqlite& e) {
    F->Fail(e);
  }
}

// --- THistory ---

// The writer thread's connection and statements.
class THistory::TWriter {
 public:
  TWriter(const std::string& path, const THistoryOptions& options)
      : FDb(path, TSqliteMode::ReadWriteCreate) {
    FDb.SetBusyTimeout(options.BusyTimeout);
    if (FDb.ReadOnly()) throw EHistory(path + " cannot be written: the file is read-only");
    FOpenedVersion = OpenHistory(FDb, path, true);
    try {
      FDb.Execute("PRAGMA journal_mode = WAL");
      FDb.Execute("PRAGMA synchronous = NORMAL");
      if (options.MaxBytes > 0) {
        const auto pageSize = static_cast<std::uint64_t>(ScalarInt(FDb, "PRAGMA page_size"));
        const std::string pages =
            std::to_string(std::max<std::uint64_t>(1, options.MaxBytes / pageSize));
        FDb.Execute(("PRAGMA max_page_count = " + pages).c_str());
      }
      FInsert = std::make_unique<TSqliteStatement>(FDb, InsertSql());
      FPrune = std::make_unique<TSqliteStatement>(
          FDb,
          "DELETE FROM reading WHERE id IN"
          " (SELECT id FROM reading WHERE time_ms < ? ORDER BY time_ms LIMIT ?)");
      FPruneLast = std::make_unique<TSqliteStatement>(FDb, PruneLastSql);
    } catch (const ESqlite& e) {
      throw EHistory(path + ": " + e.Message());
    }
  }

  // Raises ESqlite; the transaction is rolled back then.
  void Write(const std::vector<TQueued>& batch) {
    TSqliteTransaction transaction(FDb);
    TLatestValues latest;
    for (const auto& [record, held] : batch) {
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
        insert.Bind(FirstValueColumn + 1 + static_cast<int>(i),
                    value ? std::optional<std::int64_t>(value->Raw) : std::nullopt);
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
    FInsert->Reset();
    latest.Store(FDb);
    transaction.Commit();
  }

  // Deletes up to `chunk` rows older than `cutoff`; returns how many.
  std::int64_t Prune(TWallClock::time_point cutoff, std::size_t chunk) {
    TSqliteTransaction transaction(FDb);
    FPrune->Reset();
    FPrune->Bind(1, UnixMs(cutoff));
    FPrune->Bind(2, static_cast<std::int64_t>(chunk));
    FPrune->Step();
    FPrune->Reset();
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

  void ResetStatements() noexcept {
    FInsert->Reset();
    FPrune->Reset();
    FPruneLast->Reset();
  }

  [[nodiscard]] std::int64_t OpenedVersion() const noexcept { return FOpenedVersion; }

 private:
  TSqliteDb FDb;
  std::int64_t FOpenedVersion = 0;
  std::unique_ptr<TSqliteStatement> FInsert;
  std::unique_ptr<TSqliteStatement> FPrune;
  std::unique_ptr<TSqliteStatement> FPruneLast;
};

namespace {

THistoryOptions Checked(THistoryOptions options) {
  if (options.BatchRows == 0 || options.QueueLimit < options.BatchRows ||
      options.RetentionChunk == 0 || options.BatchInterval <= std::chrono::milliseconds::zero() ||
      options.RetentionInterval <= std::chrono::milliseconds::zero())
    throw EHistory(
        "history options: BatchRows and RetentionChunk must be 1 or more, QueueLimit at least "
        "BatchRows, the intervals above zero");
  return options;
}

}  // namespace

THistory::THistory(const std::string& path, THistoryOptions options)
    : FOptions(Checked(std::move(options))) {
  try {
    FWriter = std::make_unique<TWriter>(path, FOptions);
  } catch (const ESqlite& e) {
    throw EHistory(e.Message());
  }
  FReader = std::make_unique<THistoryReader>(path, FOptions.BusyTimeout);
  FThread = std::thread([this] {
    NameThisThread("poll-history");
    WriterLoop();
  });
}

THistory::~THistory() {
  {
    const std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWake.notify_one();
  FThread.join();
}

void THistory::Add(TMeterReading record, THeldValues held) {
  for (std::size_t i = 0; i < PanelCount; ++i) {
    if (record.Values[i] && record.Values[i]->Decimals != MeterValues[i].Decimals)
      throw EHistory(std::string(MeterValues[i].Key) + " has " +
                     std::to_string(record.Values[i]->Decimals) + " decimals, not " +
                     std::to_string(MeterValues[i].Decimals));
  }
  bool wake = false;
  {
    const std::lock_guard lock(FMutex);
    FQueue.push_back({std::move(record), std::move(held)});
    ++FStats.Added;
    if (FQueue.size() > FOptions.QueueLimit) {
      FQueue.pop_front();
      ++FStats.Dropped;
    }
    wake = FQueue.size() == FOptions.BatchRows;
  }
  if (wake) FWake.notify_one();
}

bool THistory::Flush() {
  std::unique_lock lock(FMutex);
  const std::uint64_t ticket = ++FFlushWanted;
  FWake.notify_one();
  FFlushed.wait(lock, [&] { return FFlushServed >= ticket; });
  return FFlushOk;
}

void THistory::SetRetention(std::chrono::milliseconds keep) {
  {
    const std::lock_guard lock(FMutex);
    FRetention = std::max(keep, std::chrono::milliseconds::zero());
    FPruneDue = FRetention > std::chrono::milliseconds::zero();
  }
  FWake.notify_one();
}

TLastValues THistory::LastValues(std::string_view meter) {
  const std::lock_guard lock(FReaderMutex);
  return FReader->LastValues(meter);
}

std::optional<std::int64_t> THistory::MigratedFrom() const {
  const std::int64_t opened = FWriter->OpenedVersion();
  return opened < HistoryVersion ? std::optional(opened) : std::nullopt;
}

THistoryStats THistory::Stats() const {
  const std::lock_guard lock(FMutex);
  THistoryStats stats = FStats;
  stats.Queued = FQueue.size();
  return stats;
}

void THistory::Failed(const std::string& error, std::unique_lock<std::mutex>& lock) {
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

bool THistory::WriteQueued(std::size_t count, std::unique_lock<std::mutex>& lock) {
  std::vector<TQueued> batch;
  while (count > 0 && !FQueue.empty()) {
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
      FWriter->ResetStatements();
      error = ErrorText(e);
    }
    lock.lock();
    if (error.empty()) {
      FStats.Committed += size;
      ++FStats.Transactions;
      continue;
    }
    // Back to the queue's front for the next attempt, within its limit.
    FQueue.insert(FQueue.begin(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
    while (FQueue.size() > FOptions.QueueLimit) {
      FQueue.pop_front();
      ++FStats.Dropped;
    }
    Failed(error, lock);
    return false;
  }
  return true;
}

void THistory::PruneChunk(std::unique_lock<std::mutex>& lock) {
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

void THistory::WriterLoop() {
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
    const bool stopping = FStopping;
    const std::uint64_t flush = FFlushWanted;
    const auto now = TClock::now();
    if (stopping || flush != FFlushServed) {
      // Everything queued by now: the readings of the flush, or of the close.
      FFlushOk = WriteQueued(FQueue.size(), lock);
      FFlushServed = flush;
      FFlushed.notify_all();
      backingOff = !FFlushOk;
      nextBatch = now + FOptions.BatchInterval;
    } else if (now >= nextBatch || (!backingOff && FQueue.size() >= FOptions.BatchRows)) {
      backingOff = !WriteQueued(FOptions.BatchRows, lock);
      // A backlog goes on at once.
      if (backingOff || FQueue.size() < FOptions.BatchRows)
        nextBatch = now + FOptions.BatchInterval;
    }
    if (stopping) break;
    // The time moves on with no retention too: a time left behind would
    // end every wait at once.
    if (now >= nextPrune) {
      if (FRetention > std::chrono::milliseconds::zero()) FPruneDue = true;
      nextPrune = now + FOptions.RetentionInterval;
    }
    if (FPruneDue) PruneChunk(lock);
  }
  if (!FQueue.empty()) {
    const std::string error = std::to_string(FQueue.size()) + " readings not written at close";
    FStats.Dropped += FQueue.size();
    FQueue.clear();
    Failed(error, lock);
  }
}

}  // namespace tezora
