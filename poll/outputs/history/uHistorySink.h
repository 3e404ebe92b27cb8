#pragma once

// The history as an output of the daemon: every reading queued for the file
// as it was read, with the reason of the values the acceptance step held
// back, which are no last values.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "uHistory.h"
#include "uReadingSink.h"

namespace tezora {

class THistorySink : public TReadingSink {
 public:
  // Opens the history (raises EHistory when it cannot), migrating a file of
  // an earlier version, which `log` says: it takes a line for the daemon's log.
  THistorySink(const std::string& path, THistoryOptions options,
               std::function<void(std::string_view)> log);

  // Takes the configuration's retention.
  void CommitMeters(const TPollConfig& config) override;
  void Take(const TAcceptedReading& accepted) override;
  void AddFigures(TDaemonMetrics& figures) const override;
  // Writes what is queued, saying so in the log when it cannot all be written.
  void Stop() override;

  // The energies of the meter's latest readings in the file that were not
  // held back, for the acceptance of its next ones. Safe from any thread; raises EHistory.
  [[nodiscard]] TMeterValues LastEnergies(std::string_view meter);

 private:
  THistory FHistory;
  std::function<void(std::string_view)> FLog;
  std::chrono::milliseconds FRetention{0};
};

}  // namespace tezora
