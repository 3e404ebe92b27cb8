#pragma once

// A thin owner of SQLite's C API: a connection, a prepared statement and a
// transaction, each closed by its destructor, each failure an ETzSqlite. SQL
// texts are the program's own constants; every outside value is a bound
// parameter.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/uTezoraException.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tezora {

class ETzSqlite : public Exception {
 public:
  ETzSqlite(std::string message, int code) : Exception(std::move(message)), FCode(code) {}

  // SQLite's extended result code (SQLITE_FULL, SQLITE_BUSY ...).
  [[nodiscard]] int Code() const noexcept { return FCode; }
  // Its primary code, without the detail of the extended one.
  [[nodiscard]] int PrimaryCode() const noexcept { return FCode & 0xff; }

 private:
  int FCode;
};

enum class TSqliteMode { ReadOnly, ReadWriteCreate };

class TSqliteDb {
 public:
  // Opens `path`; raises ETzSqlite with the system's reason when it cannot.
  TSqliteDb(const std::string& path, TSqliteMode mode);
  ~TSqliteDb();
  TSqliteDb(const TSqliteDb&) = delete;
  TSqliteDb& operator=(const TSqliteDb&) = delete;

  // Runs fixed SQL that returns no rows (pragmas, schema); raises ETzSqlite.
  void Execute(const char* sql);
  void SetBusyTimeout(std::chrono::milliseconds timeout);
  // True when the file can only be read (as the open mode or its permissions say).
  [[nodiscard]] bool ReadOnly() const;
  [[nodiscard]] bool InTransaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t Changes() const;

  [[nodiscard]] sqlite3* Handle() const noexcept { return FDb; }
  // An ETzSqlite of the connection's last error, prefixed with `what`.
  [[nodiscard]] ETzSqlite Error(std::string_view what, int code) const;

 private:
  sqlite3* FDb = nullptr;
};

// A statement prepared once and run many times: bind, step to the end, reset.
class TSqliteStatement {
 public:
  TSqliteStatement(TSqliteDb& db, std::string_view sql);
  ~TSqliteStatement();
  TSqliteStatement(const TSqliteStatement&) = delete;
  TSqliteStatement& operator=(const TSqliteStatement&) = delete;

  // Parameters count from 1. A bound text must live until the next Reset.
  void Bind(int index, std::int64_t value);
  void Bind(int index, std::string_view text);
  void BindNull(int index);
  template <typename T>
  void Bind(int index, const std::optional<T>& value) {
    if (value) {
      Bind(index, *value);
    } else {
      BindNull(index);
    }
  }

  // True when a row is ready, false when the statement is done; raises ETzSqlite.
  bool Step();
  // Ready to run again, its parameters cleared.
  void Reset() noexcept;

  // Columns count from 0; a text is valid until the next Step or Reset.
  // Int and Text raise ETzSqlite (SQLITE_MISMATCH) for a value of another
  // storage class, NULL included: a damaged file, as SQLite checks a STRICT
  // table's types only when a row is written.
  [[nodiscard]] bool IsNull(int column) const;
  [[nodiscard]] std::int64_t Int(int column) const;
  [[nodiscard]] std::string_view Text(int column) const;

 private:
  void Expect(int column, int type) const;

  TSqliteDb& FDb;
  sqlite3_stmt* FStatement = nullptr;
};

// BEGIN IMMEDIATE, so that a busy database shows at the start rather than
// at the commit; rolled back unless committed.
class TSqliteTransaction {
 public:
  explicit TSqliteTransaction(TSqliteDb& db);
  ~TSqliteTransaction();
  TSqliteTransaction(const TSqliteTransaction&) = delete;
  TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;

  void Commit();

 private:
  TSqliteDb& FDb;
  bool FDone = false;
};

}  // namespace tezora
