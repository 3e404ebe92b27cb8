#pragma once

// tezora-poll report: each meter's consumption per local calendar period and
// tariff, from its history, as CSV, JSON Lines or a table.

#include <optional>
#include <ostream>
#include <string>

#include "uEnergyReport.h"
#include "uExitStatus.h"

namespace tezora {

enum class TReportFormat { Csv, Json, Table };

struct TReportCommand {
  std::string History;
  TReportOptions Report;  // its TimeZone named, the machine's looked up
  TReportFormat Format = TReportFormat::Csv;
};

struct TReportCommandLine {
  std::optional<TReportCommand> Command;  // empty when the program is to end
  int ExitStatus = ExitOk;                // then with this status
};

// The words from "report" on (argv[0] is "report"). Help goes to `out`, a
// usage error as one line to `err`.
[[nodiscard]] TReportCommandLine ParseReportCommandLine(int argc, const char* const argv[],
                                                        std::ostream& out, std::ostream& err);

// Prints the report; returns 0, ExitUsage (a range of too many periods),
// ExitNoInput or ExitIoError, with the reason of a failure as one line on `err`.
[[nodiscard]] int RunReport(const TReportCommand& command, std::ostream& out, std::ostream& err);

// Both of the above, for the daemon's main.
[[nodiscard]] int ReportMain(int argc, const char* const argv[], std::ostream& out,
                             std::ostream& err);

}  // namespace tezora
