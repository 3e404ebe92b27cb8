#pragma once

// What the history and export tests share: a temporary folder for the files
// (a history comes with its -wal and -shm files) and readings to store.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "poll/history/uHistoryReader.h"
#include "poll/history/uHistoryWriter.h"
#include "poll/history/uSqlite.h"

namespace tezora {

// A unique folder in the temporary folder, removed with all it holds.
class TTempFolder {
 public:
  TTempFolder()
      : FPath(std::filesystem::temp_directory_path() /
              ("tezora-history-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directory(FPath);
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  [[nodiscard]] std::string Path(std::string_view name) const { return (FPath / name).string(); }

 private:
  std::filesystem::path FPath;
};

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A day of the tests, and a time in it.
inline TWallClock::time_point Dec15(std::chrono::milliseconds sinceMidnight) {
  using namespace std::chrono;
  return sys_days(year(2026) / December / 15) + sinceMidnight;
}

// A reading with every value, each Raw standing out by its key's place:
// voltages 230.., currents 5.1.., power factors 0.9.., energies 1000.001 kWh...
inline TMeterReading FullRecord(std::string meter, TWallClock::time_point time) {
  TMeterReading record;
  record.Target.Name = std::move(meter);
  record.Target.Endpoint.Host = "127.0.0.1";
  record.Target.Endpoint.Port = 4001;
  record.Time = time;
  record.Duration = std::chrono::milliseconds(120);
  for (std::size_t i = 0; i < PanelCount; ++i) {
    const TValueRow& row = MeterValues[i];
    const auto n = static_cast<std::int64_t>(i % 3);
    const std::int64_t raw = row.Quantity == TQuantity::Voltage   ? 230 + n
                             : row.Quantity == TQuantity::Current ? 51 + n
                             : row.Quantity == TQuantity::PowerFactor
                                 ? 90 + n
                                 : 1000001 + 1000 * static_cast<std::int64_t>(i);
    record.Values[i] = TMeterValue{raw, row.Decimals};
  }
  return record;
}

// Why values are missing, as a history keeps it and gives it back.
inline std::vector<TGroupFailure> StoredError(std::string text) {
  return {{{}, std::move(text), TFailureStage::Reply}};
}

inline std::vector<TMeterReading> ReadAll(const std::string& path, THistoryFilter filter = {}) {
  std::vector<TMeterReading> records;
  TSqliteHistoryReader(path).ForEach(filter, [&](const TMeterReading& record) {
    records.push_back(record);
    return true;
  });
  return records;
}

// Runs `sql` on the history at `path` once its tables check no types (no
// STRICT, no NOT NULL, no affinity that would turn 7 into '7'): a file as
// damage or another program may leave it.
inline void Damage(const std::string& path, std::string_view sql) {
  {
    TSqliteDb db(path, TSqliteMode::ReadWriteCreate);
    db.Execute(
        "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(replace(replace("
        "replace(replace(sql, ') STRICT', ')'), ' NOT NULL', ''), ' TEXT', ' BLOB'),"
        " ' INTEGER,', ' BLOB,'), ' INTEGER)', ' BLOB)') WHERE type = 'table'");
  }
  TSqliteDb(path, TSqliteMode::ReadWriteCreate).Execute(std::string(sql).c_str());
}

}  // namespace tezora
