/*
 * Wraps a SQLite connection, its prepared statements and its transactions in objects that release
 * them when destroyed, and turns error codes into ETzSqlite. Statements and transactions keep a
 * reference to their TSqliteDb, which must outlive them. A statement is bound, stepped and reset,
 * in that order, and TSqliteDb::Error builds most of the messages.
 */
#include "poll/history/uSqlite.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <sqlite3.h>

namespace tezora {

namespace {

std::string CodeText(int code) {
  return sqlite3_errstr(code);
}

}  // namespace

TSqliteDb::TSqliteDb(const std::string& path, TSqliteMode mode) {
  // Each connection is used by one thread at a time: SQLite's own mutexes
  // would only cost time.
  const int flags = (mode == TSqliteMode::ReadOnly ? SQLITE_OPEN_READONLY
                                                   : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(path.c_str(), &FDb, flags, nullptr);
  if (code != SQLITE_OK) {
    // The system's reason ("No such file or directory") says more than SQLite's.
    const int system = FDb != nullptr ? sqlite3_system_errno(FDb) : 0;
    std::string reason = system != 0 ? std::strerror(system) : CodeText(code);
    // SQLite usually hands out a connection even when opening fails, and the destructor does not
    // run after a constructor raises. It is closed only once the reason has been read from it.
    sqlite3_close(FDb);
    FDb = nullptr;
    throw ETzSqlite("cannot open " + path + ": " + reason, code);
  }
  // From here on failures carry the detailed code: 517 (SQLITE_BUSY_SNAPSHOT) has the primary code
  // 517 & 0xff = 5, SQLITE_BUSY.
  sqlite3_extended_result_codes(FDb, 1);
}

TSqliteDb::~TSqliteDb() {
  sqlite3_close(FDb);
}

void TSqliteDb::Execute(const char* sql) {
  const int code = sqlite3_exec(FDb, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw Error("", code);
}

void TSqliteDb::SetBusyTimeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int: 30 days are 2,592,000,000 ms, above its 2,147,483,647, and are cut to
  // that.
  const auto ms =
      std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max());
  sqlite3_busy_timeout(FDb, static_cast<int>(ms));
}

bool TSqliteDb::ReadOnly() const {
  return sqlite3_db_readonly(FDb, "main") == 1;
}

bool TSqliteDb::InTransaction() const {
  // Autocommit is off exactly while a BEGIN is open.
  return sqlite3_get_autocommit(FDb) == 0;
}

std::int64_t TSqliteDb::Changes() const {
  return sqlite3_changes64(FDb);
}

ETzSqlite TSqliteDb::Error(std::string_view what, int code) const {
  std::string message(what);
  if (!message.empty()) message += ": ";
  // The connection's message names the detail ("no such table: x") when it
  // belongs to this error, else the code's general text.
  message += sqlite3_extended_errcode(FDb) == code ? sqlite3_errmsg(FDb) : CodeText(code);
  return ETzSqlite(std::move(message), code);
}

TSqliteStatement::TSqliteStatement(TSqliteDb& db, std::string_view sql) : FDb(db) {
  // The length is passed because a string_view need not end in a NUL.
  const int code = sqlite3_prepare_v3(db.Handle(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &FStatement, nullptr);
  if (code != SQLITE_OK) throw db.Error("", code);
}

TSqliteStatement::~TSqliteStatement() {
  sqlite3_finalize(FStatement);
}

void TSqliteStatement::Bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(FStatement, index, value);
  if (code != SQLITE_OK) throw FDb.Error("", code);
}

void TSqliteStatement::Bind(int index, std::string_view text) {
  // A size beyond int could turn negative in the cast, which SQLite reads as "up to the first
  // NUL".
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ETzSqlite("a text of " + std::to_string(text.size()) + " bytes is too long",
                    SQLITE_TOOBIG);
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text. A view whose data
  // pointer is null binds NULL, not an empty text.
  const int code = sqlite3_bind_text(FStatement, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_STATIC);
  if (code != SQLITE_OK) throw FDb.Error("", code);
}

void TSqliteStatement::BindNull(int index) {
  const int code = sqlite3_bind_null(FStatement, index);
  if (code != SQLITE_OK) throw FDb.Error("", code);
}

bool TSqliteStatement::Step() {
  const int code = sqlite3_step(FStatement);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  throw FDb.Error("", code);
}

void TSqliteStatement::Reset() noexcept {
  // Its result repeats the last Step's error, which Step has raised already. A reset alone keeps
  // the bindings, so they are cleared separately.
  sqlite3_reset(FStatement);
  sqlite3_clear_bindings(FStatement);
}

bool TSqliteStatement::IsNull(int column) const {
  return sqlite3_column_type(FStatement, column) == SQLITE_NULL;
}

// Checked before the value is read, since SQLite would convert it silently: the text "abc" read as
// an integer gives 0.
void TSqliteStatement::Expect(int column, int type) const {
  const int found = sqlite3_column_type(FStatement, column);
  if (found == type) return;
  const auto className = [](int t) -> std::string_view {
    switch (t) {
      case SQLITE_INTEGER:
        return "an integer";
      case SQLITE_FLOAT:
        return "a real number";
      case SQLITE_TEXT:
        return "text";
      case SQLITE_BLOB:
        return "a BLOB";
      default:
        return "NULL";
    }
  };
  // Null when SQLite runs out of memory for the name.
  const char* name = sqlite3_column_name(FStatement, column);
  throw ETzSqlite("a damaged row: its " + std::string(name != nullptr ? name : "column") +
                      " holds " + std::string(className(found)) + " where " +
                      std::string(className(type)) + " belongs",
                  SQLITE_MISMATCH);
}

std::int64_t TSqliteStatement::Int(int column) const {
  Expect(column, SQLITE_INTEGER);
  return sqlite3_column_int64(FStatement, column);
}

std::string_view TSqliteStatement::Text(int column) const {
  Expect(column, SQLITE_TEXT);
  const auto* text = sqlite3_column_text(FStatement, column);
  // Asked after the text, so that it is the size of the UTF-8 form just returned; NULs inside the
  // text are kept.
  const int size = sqlite3_column_bytes(FStatement, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

TSqliteTransaction::TSqliteTransaction(TSqliteDb& db) : FDb(db) {
  // If this raises, the object was never constructed, so no rollback follows.
  db.Execute("BEGIN IMMEDIATE");
}

TSqliteTransaction::~TSqliteTransaction() {
  // A failed statement or commit may have rolled back already.
  if (!FDone && FDb.InTransaction())
    sqlite3_exec(FDb.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void TSqliteTransaction::Commit() {
  // If the commit raises, FDone stays false and the destructor rolls back whatever is still open.
  // The destructor calls sqlite3_exec directly, as Execute could raise there.
  FDb.Execute("COMMIT");
  FDone = true;
}

}  // namespace tezora
