#pragma once

// tezora-poll export: the readings of a history, oldest first, in the JSON
// Lines or CSV form of tezora-read, streamed row by row.

#include <ostream>
#include <string>
#include <string_view>

#include "poll/command/uSubcommand.h"
#include "poll/history/uHistoryStore.h"
#include "reading/uTargets.h"  // ETzUsage

namespace tezora {

enum class TExportFormat { Csv, Json };

struct TExportOptions {
  std::string History;
  THistoryFilter Filter;
  TExportFormat Format = TExportFormat::Csv;
};

// "2026-12-15T10:00:00Z" (seconds may carry up to nine decimals, the
// milliseconds count), "2026-12-15" (its start, UTC), or a span before `now`:
// "-45s", "-30m", "-1h", "-7d". Raises ETzUsage naming `option` otherwise.
[[nodiscard]] TWallClock::time_point ParseExportTime(std::string_view option, std::string_view text,
                                                     TWallClock::time_point now);

// `tezora-poll export`; relative times count back from `now`.
class TExportSubcommand : public TSubcommand {
 public:
  TExportSubcommand(CLI::App& program, TWallClock::time_point now);

  void Check() override;
  [[nodiscard]] int Run(std::ostream& out, std::ostream& err) override;
  // What Check() took from the command line.
  [[nodiscard]] const TExportOptions& Options() const noexcept { return FOptions; }

 private:
  TWallClock::time_point FNow;
  TExportOptions FOptions;
  std::string FMeter;
  std::string FSince;
  std::string FUntil;
  bool FCsv = false;
  bool FJson = false;
};

// Prints the readings; returns 0, ExitNoInput or ExitIoError, with the
// reason of a failure as one line on `err`.
[[nodiscard]] int RunExport(const TExportOptions& options, std::ostream& out, std::ostream& err);

// The export alone, from the word "export" on, for the tests and fuzzers.
[[nodiscard]] int ExportMain(int argc, const char* const argv[], std::ostream& out,
                             std::ostream& err);

}  // namespace tezora
