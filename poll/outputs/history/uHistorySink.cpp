#include "poll/outputs/history/uHistorySink.h"

#include <utility>

#include "poll/history/uHistoryStores.h"

namespace tezora {

THistorySink::THistorySink(const THistorySection& section, THistoryOptions options,
                           std::function<void(std::string_view)> log)
    : FHistory(OpenHistoryStore(section.Path.value().string(), std::move(options))),
      FLog(std::move(log)),
      FRetention(section.Retention) {
  if (const auto from = FHistory->MigratedFrom(); from && FLog)
    FLog("history: " + section.Path->string() + " migrated from version " + std::to_string(*from) +
         " to " + std::to_string(HistoryVersion));
}

void THistorySink::Reload(const THistorySection& section) {
  FRetention = section.Retention;
}

void THistorySink::CommitMeters(std::span<const TPollMeter> /*meters*/) {
  if (FRetention == FPruning) return;
  FPruning = FRetention;
  FHistory->SetRetention(FPruning);
}

void THistorySink::Take(const TAcceptedReading& accepted) {
  THeldValues held;
  for (std::size_t i = 0; i < PanelCount; ++i) held.Keys[i] = !accepted.Held[i].empty();
  held.Reason = accepted.HeldText();
  FHistory->Add(accepted.Reading, std::move(held));
}

void WriteHistoryFigures(TMetricsWriter& writer, const THistoryStats& stats) {
  writer.Figure("tezora_poll_history_write_errors_total", TMetricKind::Counter,
                "Failed writes to the local history.", stats.WriteErrors);
  writer.Figure("tezora_poll_history_rows_dropped_total", TMetricKind::Counter,
                "Readings the local history could not keep.", stats.Dropped);
}

void THistorySink::WriteFigures(TMetricsWriter& writer) const {
  WriteHistoryFigures(writer, FHistory->Stats());
}

void THistorySink::Stop() {
  if (!FHistory->Flush() && FLog) FLog("history: not everything could be written at the stop");
}

}  // namespace tezora
