#include "poll/report/uReport.h"

#include <cerrno>
#include <memory>

#include "common/uExitStatus.h"
#include "poll/history/uHistoryStores.h"
#include "poll/report/uEnergyRowText.h"
#include "poll/text/uDurationText.h"
#include "reading/uPacketText.h"
#include "reading/uTargets.h"  // ETzUsage

namespace tezora {

namespace {

constexpr std::string_view Program = "tezora-poll report";

constexpr std::string_view Description =
    "tezora-poll report: prints the energy each meter of a tezora-poll history\n"
    "used per hour, day, week or month of a time zone, by tariff, as CSV, JSON\n"
    "Lines or a table.\n";

// The limits it quotes come from their constants.
std::string Footer() {
  return R"(Times:
  T is an RFC 3339 time, as 2026-03-01T10:00:00Z or 2026-03-01T12:00:00+02:00,
  or a date, 2026-03-01, for its first instant in the report's zone. The
  report holds the periods that [--since, --until) touches, whole; without
  them, from each meter's first reading to its last.

Rows:
  One per meter and period: meter, start and end (in the zone, with its
  offset), hours (23 and 25 for the days that summer time begins and ends),
  the energy each register counted in kWh (energy3_t1..t3, their sum
  energy3_total, and energy2_t1..t2, another view of the same energy beside
  it), complete and segments. Between two readings across a period's end,
  the energy is split in proportion to time. A period is complete when every
  register the meter reported counts throughout it, with readings no more
  than )" +
         DurationText(DefaultMaxGap) +
         R"( apart; longer gaps are split all the same. A register that
  goes down (a meter replaced or reset) starts a new segment: what was used
  across the drop is unknown and left out, and segments tells how many
  segments made the row. A register without data in a period is null (an
  empty CSV field, --- in the table). A meter without data in the range has
  no rows. A report holds )" +
         std::to_string(MaxReportPeriods) + R"( periods per meter at most.

Exit status:
  0   the report was printed (no rows, when the range holds no readings)
  64  bad usage: an unknown option, no --history or --by, not one of --csv,
      --json and --table, a bad T, an unknown time zone, --since after
      --until, a range of too many periods
  66  the history cannot be read: missing, unreadable, not a SQLite
      database, another program's database, a history of a newer version
  74  the output could not be written (a full disk, a closed stdout, a pipe
      whose reader has gone)

Examples:
  tezora-poll report --history /var/lib/tezora-poll/history.sqlite \
    --by day --table
  tezora-poll report --history h.db --by month --meter hall/1 \
    --since 2026-01-01 --csv
  tezora-poll report --history h.db --by hour --timezone Europe/Sofia --json
)";
}

TWallClock::time_point TimeOption(std::string_view option, const std::string& text,
                                  const date::time_zone& zone) {
  if (auto time = ParseReportTime(text, zone)) return *time;
  throw ETzUsage(std::string(option) +
                 " takes T: 2026-03-01T10:00:00Z, 2026-03-01T12:00:00+02:00 or 2026-03-01; not \"" +
                 EscapePacketText(text, true) + "\"");
}

// A zone unknown is a usage error of the command line.
const date::time_zone& Zone(const std::string& name) {
  try {
    return FindTimeZone(name);
  } catch (const ETzReport& e) {
    throw ETzUsage(e.Message());
  }
}

void PrintRows(const TReportFormat format, std::vector<TEnergyRow>&& rows, std::ostream& out,
               std::vector<TEnergyRow>& table) {
  if (format == TReportFormat::Table) {
    table.insert(table.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
    return;
  }
  for (const TEnergyRow& row : rows)
    out << (format == TReportFormat::Json ? JsonLine(EnergyRowJson(row)) : EnergyCsvRow(row))
        << '\n';
}

}  // namespace

TReportSubcommand::TReportSubcommand(CLI::App& program)
    : TSubcommand(program, "report", std::string(Description), Footer()) {
  CLI::App& app = App();
  // Required and exclusive by hand: CLI11 would say so in the help of each.
  app.add_option("--history", FCommand.History, "the history file")->type_name("FILE");
  app.add_option("--by", FBy, "the periods: hour, day, week (from Monday) or month")
      ->type_name("PERIOD");
  app.add_option("--meter", FMeter, "only the meter NAME")->type_name("NAME");
  app.add_option("--since", FSince, "from the period of T on")->type_name("T");
  app.add_option("--until", FUntil, "to the period of the instant before T")->type_name("T");
  app.add_option("--timezone", FTimeZone, "the periods' IANA zone (default the machine's)")
      ->type_name("ZONE");
  app.add_flag("--csv", FCsv, "print CSV (a header, a row per meter and period)");
  app.add_flag("--json", FJson, "print JSON (one line per meter and period)");
  app.add_flag("--table", FTable, "print a table with aligned columns");
}

void TReportSubcommand::Check() {
  const CLI::App& app = App();
  TReportOptions& report = FCommand.Report;
  if (app.count("--history") == 0) throw ETzUsage("give --history FILE");
  if (app.count("--by") == 0) throw ETzUsage("give --by hour, day, week or month");
  const auto period = ParseReportPeriod(FBy);
  if (!period)
    throw ETzUsage("--by takes hour, day, week or month; not \"" + EscapePacketText(FBy, true) +
                   "\"");
  report.By = *period;
  if (int{FCsv} + int{FJson} + int{FTable} != 1) throw ETzUsage("give --csv, --json or --table");
  FCommand.Format = FJson    ? TReportFormat::Json
                    : FTable ? TReportFormat::Table
                             : TReportFormat::Csv;
  const date::time_zone& zone = Zone(FTimeZone);
  report.TimeZone = TimeZoneName(zone);
  if (app.count("--meter") > 0) report.Meter = FMeter;
  if (app.count("--since") > 0) report.Since = TimeOption("--since", FSince, zone);
  if (app.count("--until") > 0) report.Until = TimeOption("--until", FUntil, zone);
  if (report.Since && report.Until && *report.Since > *report.Until)
    throw ETzUsage("--since is after --until");
}

int TReportSubcommand::Run(std::ostream& out, std::ostream& err) {
  return RunReport(FCommand, out, err);
}

int RunReport(const TReportCommand& command, std::ostream& out, std::ostream& err) {
  std::vector<TEnergyRow> table;
  try {
    const std::unique_ptr<THistoryReader> history = OpenHistoryReader(command.History);
    errno = 0;
    // The header once the report is known to run: a range refused prints nothing.
    bool headed = command.Format != TReportFormat::Csv;
    const auto head = [&] {
      if (!headed) out << EnergyCsvHeader() << '\n';
      headed = true;
    };
    ForEachEnergyRows(*history, command.Report, [&](std::vector<TEnergyRow>&& rows) {
      head();
      if (out) PrintRows(command.Format, std::move(rows), out, table);
    });
    head();
    if (command.Format == TReportFormat::Table && out) out << EnergyTable(table);
  } catch (const ETzHistory& e) {
    err << Program << ": " << e.Message() << '\n';
    return ExitNoInput;
  } catch (const ETzReport& e) {
    err << Program << ": " << e.Message() << '\n';
    return ExitUsage;
  }
  return FinishOutput(out, err, Program, errno);
}

int ReportMain(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  return RunSubcommand<TReportSubcommand>(argc, argv, out, err);
}

}  // namespace tezora
