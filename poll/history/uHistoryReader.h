#pragma once

// The SQLite history read-only, on a connection of its own: the export, the
// report, the JSON API's queries and the writer's lookups of last values.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "poll/history/uHistoryStore.h"

namespace tezora {

class TSqliteHistoryReader final : public THistoryReader {
 public:
  // Opens an existing history read-only; raises ETzHistory when the file is
  // missing, unreadable, not a SQLite database, another program's database
  // or a history of a later version.
  explicit TSqliteHistoryReader(const std::string& path,
                                std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
  ~TSqliteHistoryReader() override;

  // The latest stored value of each key of `meter`, as
  // THistoryStore::LastValues: a lookup in the table of last values; a
  // search of the readings in a file of version 1. Raises ETzHistory.
  [[nodiscard]] TLastValues LastValues(std::string_view meter);
  void ForEachRow(const THistoryFilter& filter,
                  const std::function<bool(const THistoryRow&)>& each) override;
  void ForEachValues(std::string_view meter, TWallClock::time_point since,
                     TWallClock::time_point until,
                     const std::function<void(const THistoryValues&)>& each) override;
  [[nodiscard]] const std::string& Path() const noexcept override;
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  [[nodiscard]] std::vector<std::string> Meters() override;
  [[nodiscard]] std::optional<std::pair<TWallClock::time_point, TWallClock::time_point>> TimeSpan(
      std::string_view meter) override;
  void ForEachEnergy(std::string_view meter, TWallClock::time_point since,
                     TWallClock::time_point until,
                     const std::function<bool(const THistoryEnergy&)>& each) override;
  void ForEachFleetEnergy(
      TWallClock::time_point since, TWallClock::time_point until,
      const std::function<bool(std::string_view, const THistoryEnergy&)>& each) override;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};

}  // namespace tezora
