#pragma once

// tezora-poll report: each meter's consumption per local calendar period and
// tariff, from its history, as CSV, JSON Lines or a table.

#include <ostream>
#include <string>

#include "poll/command/uSubcommand.h"
#include "poll/report/uEnergyReport.h"

namespace tezora {

enum class TReportFormat { Csv, Json, Table };

struct TReportCommand {
  std::string History;
  TReportOptions Report;  // its TimeZone named, the machine's looked up
  TReportFormat Format = TReportFormat::Csv;
};

// `tezora-poll report`.
class TReportSubcommand : public TSubcommand {
 public:
  explicit TReportSubcommand(CLI::App& program);

  void Check() override;
  [[nodiscard]] int Run(std::ostream& out, std::ostream& err) override;
  // What Check() took from the command line.
  [[nodiscard]] const TReportCommand& Command() const noexcept { return FCommand; }

 private:
  TReportCommand FCommand;
  std::string FBy;
  std::string FMeter;
  std::string FSince;
  std::string FUntil;
  std::string FTimeZone;
  bool FCsv = false;
  bool FJson = false;
  bool FTable = false;
};

// Prints the report; returns 0, ExitUsage (a range of too many periods),
// ExitNoInput or ExitIoError, with the reason of a failure as one line on `err`.
[[nodiscard]] int RunReport(const TReportCommand& command, std::ostream& out, std::ostream& err);

// The report alone, from the word "report" on, for the tests and fuzzers.
[[nodiscard]] int ReportMain(int argc, const char* const argv[], std::ostream& out,
                             std::ostream& err);

}  // namespace tezora
