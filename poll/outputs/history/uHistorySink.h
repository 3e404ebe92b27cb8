#pragma once

// The history as an output of the daemon: every reading queued for the file
// as it was read, with the reason of the values the acceptance step held
// back, which are no last values.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "poll/config/uHistorySection.h"
#include "poll/history/uHistoryStore.h"
#include "poll/outputs/uReadingSink.h"

namespace tezora {

// The history's families of its store's figures.
void WriteHistoryFigures(TMetricsWriter& writer, const THistoryStats& stats);

// The history's families without a history: at 0, as /metrics has always
// shown them, so that a query of them never comes up empty.
class TNoHistoryFigures : public TFiguresSource {
 public:
  void WriteFigures(TMetricsWriter& writer) const override { WriteHistoryFigures(writer, {}); }
};

class THistorySink : public TReadingSink {
 public:
  // Opens the history's store at the section's path, which it must name
  // (raises ETzHistory when it cannot), migrating one of an earlier version,
  // which `log` says: it takes a line for the daemon's log.
  THistorySink(const THistorySection& section, THistoryOptions options,
               std::function<void(std::string_view)> log);

  // A reload's section: its retention, from the next CommitMeters on. The
  // path takes effect at restart.
  void Reload(const THistorySection& section);
  // Prunes by the section's retention from now on: only once the start has
  // read the meters' last energies, however old they are.
  void CommitMeters(std::span<const TPollMeter> meters) override;
  void Take(const TAcceptedReading& accepted) override;
  // tezora_poll_history_write_errors_total and _rows_dropped_total.
  void WriteFigures(TMetricsWriter& writer) const override;
  // Writes what is queued, saying so in the log when it cannot all be written.
  void Stop() override;

  // The store, whose LastEnergies the acceptance of a meter starts from.
  [[nodiscard]] THistoryStore& Store() noexcept { return *FHistory; }

 private:
  std::unique_ptr<THistoryStore> FHistory;
  std::function<void(std::string_view)> FLog;
  std::chrono::milliseconds FRetention{0};  // of the section last given
  std::chrono::milliseconds FPruning{0};    // the store's
};

}  // namespace tezora
