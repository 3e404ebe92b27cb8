/*
 * Answers reads of a stored history with selects on one read-only SQLite connection and turns the
 * columns back into readings, energies and last values. Opening finds the file's version, which
 * then decides which columns are asked for and how last values are found. The walks prepare a
 * statement per call, while the last-value reads keep theirs and reset them around each use.
 * SQLite's errors on an open history go through one function that turns them into the history's
 * own, and a deadline covers every statement on the connection.
 */
#include "poll/history/uHistoryReader.h"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "poll/history/uHistorySchema.h"
#include "reading/uPacketText.h"

namespace tezora {

using namespace sqlite_history;

namespace {

// Expects the columns in the order of RecordColumns. The ranges are checked before anything is
// narrowed or converted: a port of 65536 would otherwise be cast to 0 and pass for a real one, and
// a time beyond MaxUnixMs would overflow the wall clock.
THistoryRow ReadRecord(const TSqliteStatement& row, const std::string& path) {
  THistoryRow stored;
  TMeterReading& record = stored.Reading;
  const std::int64_t time = row.Int(1);
  const std::int64_t port = row.Int(3);
  const bool broadcast = row.IsNull(4);
  // The 0 only carries a NULL net through the range check; Target.Net is then left as it was made.
  const std::int64_t net = broadcast ? 0 : row.Int(4);
  if (time < -MaxUnixMs || time > MaxUnixMs || port < 0 ||
      port > std::numeric_limits<std::uint16_t>::max() || net < 0 ||
      net > std::numeric_limits<std::uint8_t>::max() || row.Int(DurationColumn) < 0)
    throw ETzHistory(path + ": a damaged reading of " + EscapePacketText(row.Text(0), true) +
                     " at " + std::to_string(time) + " ms");
  record.Target.Name = row.Text(0);
  record.Time = WallTime(time);
  record.Target.Endpoint.Host = row.Text(2);
  record.Target.Endpoint.Port = static_cast<std::uint16_t>(port);
  if (!broadcast) record.Target.Net = static_cast<std::uint8_t>(net);
  for (std::size_t i = 0; i < PanelCount; ++i) {
    const int column = FirstValueColumn + static_cast<int>(i);
    // A NULL leaves the value empty rather than 0. The row keeps only the raw integer, so the
    // decimals come from the table: a raw 2301 under a key of one decimal means 230.1.
    if (!row.IsNull(column))
      record.Values[i] = TMeterValue{row.Int(column), MeterValues[i].Decimals};
  }
  if (!row.IsNull(ErrorColumn)) record.Failures.push_back({{}, std::string(row.Text(ErrorColumn))});
  record.Duration = std::chrono::milliseconds(row.Int(DurationColumn));
  if (!row.IsNull(HeldColumn)) stored.Held = std::string(row.Text(HeldColumn));
  return stored;
}

// An energy walk's row: its time in column 0, then its energy registers.
// False, with `energy` unchanged, for a time beyond the wall clock's range.
bool ReadEnergy(const TSqliteStatement& row, THistoryEnergy& energy) {
  const std::int64_t time = row.Int(0);
  if (time < -MaxUnixMs || time > MaxUnixMs) return false;
  energy.Time = WallTime(time);
  for (std::size_t i = 0; i < EnergyRegisters; ++i) {
    const int column = 1 + static_cast<int>(i);
    // The walks reuse one THistoryEnergy for all their rows, so a NULL has to clear its slot, or
    // the register of the row before would show through.
    energy.Raw[i] = row.IsNull(column) ? std::nullopt : std::optional(row.Int(column));
  }
  return true;
}

}  // namespace

struct TSqliteHistoryReader::TImpl {
  TImpl(const std::string& path, std::chrono::milliseconds busyTimeout)
      : Path(path), Db(path, TSqliteMode::ReadOnly) {
    // Set before OpenHistory, whose checks are the first queries to meet a lock.
    Db.SetBusyTimeout(busyTimeout);
    // With false nothing is created or migrated: an empty file raises ETzHistory, and a file of
    // version 1 stays one and is read as such.
    Version = OpenHistory(Db, path, false);
  }

  TLastValues LookUpLast(std::string_view meter);
  TLastValues SearchLast(std::string_view meter);

  // Raises the error of a failed read: ETzHistoryTimeout for one stopped at
  // the deadline, else ETzHistory.
  [[noreturn]] void Fail(const ETzSqlite& e) const {
    // A damaged page stays in the connection's cache until another
    // connection writes; dropped, a file mended meanwhile is read again.
    if (e.PrimaryCode() == SQLITE_CORRUPT || e.PrimaryCode() == SQLITE_NOTADB)
      sqlite3_db_release_memory(Db.Handle());
    // An interrupt counts as a timeout only while a deadline is set; otherwise it is reported like
    // other errors.
    if (e.PrimaryCode() == SQLITE_INTERRUPT && Deadline)
      throw ETzHistoryTimeout(Path + ": the read was stopped at its deadline");
    throw ETzHistory(Path + ": " + e.Message());
  }

  // SQLite's progress handler: non-zero stops the statement.
  static int PastDeadline(void* impl) {
    // `impl` is the TImpl that SetDeadline registered. The clock is the steady one, so setting the
    // system time neither shortens nor extends a read.
    const auto& deadline = static_cast<const TImpl*>(impl)->Deadline;
    return deadline && std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
  }

  std::string Path;
  // Declared before the statements: members are destroyed in reverse order, so the statements go
  // before the connection they were prepared on.
  TSqliteDb Db;
  // Set once at opening; 1 or 2, as OpenHistory refuses the rest.
  std::int64_t Version = 0;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  // Prepared at the first use.
  std::unique_ptr<TSqliteStatement> Lookup;
  std::array<std::unique_ptr<TSqliteStatement>, PanelCount> Search;  // one per key
};

TLastValues TSqliteHistoryReader::TImpl::LookUpLast(std::string_view meter) {
  if (!Lookup)
    Lookup = std::make_unique<TSqliteStatement>(
        Db, "SELECT key, value, time_ms FROM last_value WHERE meter = ?");
  TLastValues values;
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  Lookup->Reset();
  Lookup->Bind(1, meter);
  while (Lookup->Step()) {
    const auto key = std::ranges::find(MeterValues, Lookup->Text(0), &TValueRow::Key);
    if (key == MeterValues.end()) continue;  // none: this program writes only its keys
    // The position in MeterValues is the slot in the result: the third key fills values[2].
    values[static_cast<std::size_t>(key - MeterValues.begin())] =
        TLastValue{{Lookup->Int(1), key->Decimals}, ClampedWallTime(Lookup->Int(2))};
  }
  // The statement outlives the call, and unless reset it could keep its read of the file open.
  Lookup->Reset();
  return values;
}

// A file of version 1 has no table of last values: the latest reading of each key.
TLastValues TSqliteHistoryReader::TImpl::SearchLast(std::string_view meter) {
  TLastValues values;
  // Each key is searched on its own, so the values may come from different readings. With a
  // voltage and an energy at 1000 ms and a voltage alone at 2000 ms, the voltage is that of 2000
  // and the energy that of 1000. Of two readings at one time the higher id wins, as in the table
  // of last values.
  for (std::size_t i = 0; i < PanelCount; ++i) {
    auto& statement = Search[i];
    if (!statement) {
      // A column name cannot be a bound parameter, so each key needs a statement of its own. The
      // text takes in only names from the program's table.
      const std::string key(MeterValues[i].Key);
      statement = std::make_unique<TSqliteStatement>(
          Db, "SELECT " + key + ", time_ms FROM reading WHERE meter = ? AND " + key +
                  " IS NOT NULL ORDER BY time_ms DESC, id DESC LIMIT 1");
    }
    statement->Reset();
    statement->Bind(1, meter);
    if (statement->Step()) {
      values[i] = TLastValue{{statement->Int(0), MeterValues[i].Decimals},
                             ClampedWallTime(statement->Int(1))};
    }
    statement->Reset();
  }
  return values;
}

TSqliteHistoryReader::TSqliteHistoryReader(const std::string& path,
                                           std::chrono::milliseconds busyTimeout) {
  try {
    F = std::make_unique<TImpl>(path, busyTimeout);
  } catch (const ETzSqlite& e) {
    // F is still empty here, so F->Fail cannot serve.
    throw ETzHistory(e.Message());
  }
}

// Defined here because unique_ptr needs the complete TImpl to delete it.
TSqliteHistoryReader::~TSqliteHistoryReader() = default;

TLastValues TSqliteHistoryReader::LastValues(std::string_view meter) {
  try {
    return F->Version >= 2 ? F->LookUpLast(meter) : F->SearchLast(meter);
  } catch (const ETzSqlite& e) {
    // None is left mid-way, holding the read open.
    if (F->Lookup) F->Lookup->Reset();
    for (const auto& statement : F->Search)
      if (statement) statement->Reset();
    // Fail does not return, so the resets have to come first.
    F->Fail(e);
  }
}

void TSqliteHistoryReader::ForEachRow(const THistoryFilter& filter,
                                      const std::function<bool(const THistoryRow&)>& each) {
  // Two statements rather than "meter = ? OR ? IS NULL", which no index serves.
  const std::string select = "SELECT " + RecordColumns(F->Version) + " FROM reading WHERE " +
                             (filter.Meter ? "meter = ? AND " : "") +
                             "time_ms >= ? AND time_ms < ? ORDER BY time_ms, id";
  try {
    TSqliteStatement statement(F->Db, select);
    // The positions depend on the filter: with a meter the times are parameters 2 and 3, without
    // one 1 and 2.
    int parameter = 1;
    if (filter.Meter) statement.Bind(parameter++, std::string_view(*filter.Meter));
    // An open end is bound as the extreme of int64, so the same SQL serves with or without it.
    statement.Bind(parameter++,
                   filter.Since ? UnixMs(*filter.Since) : std::numeric_limits<std::int64_t>::min());
    statement.Bind(parameter,
                   filter.Until ? UnixMs(*filter.Until) : std::numeric_limits<std::int64_t>::max());
    while (statement.Step()) {
      // The ETzHistory of a damaged row is no ETzSqlite, so it passes the handler below unchanged.
      if (!each(ReadRecord(statement, F->Path))) break;
    }
  } catch (const ETzSqlite& e) {
    F->Fail(e);
  }
}

void TSqliteHistoryReader::ForEachValues(std::string_view meter, TWallClock::time_point since,
                                         TWallClock::time_point until,
                                         const std::function<void(const THistoryValues&)>& each) {
  // For version 1 a literal NULL takes the place of held, so the column numbers below fit both
  // versions.
  const std::string select = "SELECT time_ms" + ValueColumns("") + ", error, " +
                             (F->Version >= 2 ? "held" : "NULL") +
                             " FROM reading WHERE meter = ? AND time_ms >= ? AND time_ms < ?"
                             " ORDER BY time_ms, id";
  // Column 0 is the time and the values follow; were PanelCount 10, they would be columns 1 to 10,
  // the error 11 and held 12.
  constexpr int Error = 1 + PanelCount;
  constexpr int Held = Error + 1;
  try {
    TSqliteStatement statement(F->Db, select);
    statement.Bind(1, meter);
    statement.Bind(2, UnixMs(since));
    statement.Bind(3, UnixMs(until));
    THistoryValues row;
    while (statement.Step()) {
      row.Time = ClampedWallTime(statement.Int(0));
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
  } catch (const ETzSqlite& e) {
    F->Fail(e);
  }
}

const std::string& TSqliteHistoryReader::Path() const noexcept {
  return F->Path;
}

void TSqliteHistoryReader::SetDeadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The handler reads this field at each check. The pointer it gets stays valid as long as the
  // connection, as both belong to the same TImpl.
  F->Deadline = deadline;
  // Every thousand steps of SQLite's machine: a check costs far less than they do.
  constexpr int Steps = 1000;
  if (deadline) {
    sqlite3_progress_handler(F->Db.Handle(), Steps, &TImpl::PastDeadline, F.get());
  } else {
    sqlite3_progress_handler(F->Db.Handle(), 0, nullptr, nullptr);
  }
}

std::vector<std::string> TSqliteHistoryReader::Meters() {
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
      // An aggregate without GROUP BY gives a row even when nothing matches, so the end of the
      // walk shows as a NULL: after A, B and C, the minimum above C.
      if (!next.Step() || next.IsNull(0)) break;
      const std::string_view name = next.Text(0);
      // Without this check, an index that gave the same name again would keep the loop running
      // forever.
      if (name <= after)
        throw ETzHistory(F->Path + ": a damaged index: the meter " + EscapePacketText(name, true) +
                         " follows " + EscapePacketText(after, true));
      // Copied, as the view into the row does not outlast the next Reset.
      after = name;
      meters.push_back(after);
    }
    next.Reset();
  } catch (const ETzSqlite& e) {
    F->Fail(e);
  }
  return meters;
}

std::optional<std::pair<TWallClock::time_point, TWallClock::time_point>>
TSqliteHistoryReader::TimeSpan(std::string_view meter) {
  try {
    TSqliteStatement span(F->Db, "SELECT min(time_ms), max(time_ms) FROM reading WHERE meter = ?");
    span.Bind(1, meter);
    // For a meter without readings min and max still give one row, of NULLs.
    if (!span.Step() || span.IsNull(0)) return std::nullopt;
    return std::pair(ClampedWallTime(span.Int(0)), ClampedWallTime(span.Int(1)));
  } catch (const ETzSqlite& e) {
    F->Fail(e);
  }
}

// The subqueries widen the range to its neighbours. With energies at 900, 1000, 1500, 2000 and
// 2100 ms, a range from 1000 to 2000 gives the rows from 900 to 2000. Where a neighbour is
// missing, coalesce falls back to `since` or to the last millisecond before `until`, here 1999.
// Rows between a neighbour and the range are handed over too, with their registers empty.
void TSqliteHistoryReader::ForEachEnergy(std::string_view meter, TWallClock::time_point since,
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
      // The neighbour before `since` has no lower bound, so a damaged time can turn up here.
      if (!ReadEnergy(statement, energy))
        throw ETzHistory(F->Path + ": a damaged reading of " + EscapePacketText(meter, true) +
                         " at " + std::to_string(statement.Int(0)) + " ms");
      if (!each(energy)) break;
    }
  } catch (const ETzSqlite& e) {
    F->Fail(e);
  }
}

void TSqliteHistoryReader::ForEachFleetEnergy(
    TWallClock::time_point since, TWallClock::time_point until,
    const std::function<bool(std::string_view, const THistoryEnergy&)>& each) {
  // The index of times walks the table nearly in its order, each page once.
  static const std::string select = "SELECT time_ms" + EnergyColumns() +
                                    ", meter FROM reading WHERE time_ms >= ? AND time_ms <= ?"
                                    " ORDER BY time_ms, id";
  // The meter comes last, so that the time and registers stay where ReadEnergy expects them.
  constexpr int MeterColumn = 1 + static_cast<int>(EnergyRegisters);
  try {
    TSqliteStatement statement(F->Db, select);
    statement.Bind(1, UnixMs(since));
    statement.Bind(2, UnixMs(until));
    THistoryEnergy energy;
    while (statement.Step()) {
      if (!ReadEnergy(statement, energy))
        throw ETzHistory(F->Path + ": a damaged reading of " +
                         EscapePacketText(statement.Text(MeterColumn), true) + " at " +
                         std::to_string(statement.Int(0)) + " ms");
      // Meters come interleaved, by time and then id; a caller that keeps a name has to copy it.
      if (!each(statement.Text(MeterColumn), energy)) break;
    }
  } catch (const ETzSqlite& e) {
    F->Fail(e);
  }
}

}  // namespace tezora
