#pragma once

// tezora-poll export: the readings of a history, oldest first, in the JSON
// Lines or CSV form of tezora-read, streamed row by row.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "uExitStatus.h"
#include "uHistoryStore.h"
#include "uTargets.h"  // EUsage

namespace tezora {

enum class TExportFormat { Csv, Json };

struct TExportOptions {
  std::string History;
  THistoryFilter Filter;
  TExportFormat Format = TExportFormat::Csv;
};

// "2026-12-15T10:00:00Z" (seconds may carry up to nine decimals, the
// milliseconds count), "2026-12-15" (its start, UTC), or a span before `now`:
// "-45s", "-30m", "-1h", "-7d". Raises EUsage naming `option` otherwise.
[[nodiscard]] TWallClock::time_point ParseExportTime(std::string_view option, std::string_view text,
                                                     TWallClock::time_point now);

struct TExportCommandLine {
  std::optional<TExportOptions> Options;  // empty when the program is to end
  int ExitStatus = ExitOk;                // then with this status
};

// The words from "export" on (argv[0] is "export"); relative times count back
// from `now`. Help goes to `out`, a usage error as one line to `err`.
[[nodiscard]] TExportCommandLine ParseExportCommandLine(int argc, const char* const argv[],
                                                        std::ostream& out, std::ostream& err,
                                                        TWallClock::time_point now);

// Prints the readings; returns 0, ExitNoInput or ExitIoError, with the
// reason of a failure as one line on `err`.
[[nodiscard]] int RunExport(const TExportOptions& options, std::ostream& out, std::ostream& err);

// Both of the above, for the daemon's main.
[[nodiscard]] int ExportMain(int argc, const char* const argv[], std::ostream& out,
                             std::ostream& err);

}  // namespace tezora
