#include "uReport.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include <CLI/CLI.hpp>

#include "uDurationText.h"
#include "uEnergyRowText.h"
#include "uHelpFormatter.h"
#include "uHistoryStores.h"
#include "uPacketText.h"
#include "uTargets.h"  // EUsage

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
  throw EUsage(std::string(option) +
               " takes T: 2026-03-01T10:00:00Z, 2026-03-01T12:00:00+02:00 or 2026-03-01; not \"" +
               EscapePacketText(text, true) + "\"");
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

TReportCommandLine ParseReportCommandLine(int argc, const char* const argv[], std::ostream& out,
                                          std::ostream& err) {
  TReportCommand command;
  std::string by;
  std::string meter;
  std::string since;
  std::string until;
  std::string timezone;
  bool csv = false;
  bool json = false;
  bool table = false;

  CLI::App app{std::string(Description), std::string(Program)};
  app.footer(Footer());
  app.get_formatter()->column_width(24);
  // Required and exclusive by hand: CLI11 would say so in the help of each.
  auto* historyOption =
      app.add_option("--history", command.History, "the history file")->type_name("FILE");
  auto* byOption = app.add_option("--by", by, "the periods: hour, day, week (from Monday) or month")
                       ->type_name("PERIOD");
  auto* meterOption = app.add_option("--meter", meter, "only the meter NAME")->type_name("NAME");
  auto* sinceOption = app.add_option("--since", since, "from the period of T on")->type_name("T");
  auto* untilOption =
      app.add_option("--until", until, "to the period of the instant before T")->type_name("T");
  app.add_option("--timezone", timezone, "the periods' IANA zone (default the machine's)")
      ->type_name("ZONE");
  app.add_flag("--csv", csv, "print CSV (a header, a row per meter and period)");
  app.add_flag("--json", json, "print JSON (one line per meter and period)");
  app.add_flag("--table", table, "print a table with aligned columns");

  try {
    app.parse(argc, argv);
    if (historyOption->count() == 0) throw EUsage("give --history FILE");
    if (byOption->count() == 0) throw EUsage("give --by hour, day, week or month");
    const auto period = ParseReportPeriod(by);
    if (!period)
      throw EUsage("--by takes hour, day, week or month; not \"" + EscapePacketText(by, true) +
                   "\"");
    command.Report.By = *period;
    if (int{csv} + int{json} + int{table} != 1) throw EUsage("give --csv, --json or --table");
    command.Format = json ? TReportFormat::Json : table ? TReportFormat::Table : TReportFormat::Csv;
    const date::time_zone& zone = FindTimeZone(timezone);
    command.Report.TimeZone = TimeZoneName(zone);
    if (meterOption->count() > 0) command.Report.Meter = meter;
    if (sinceOption->count() > 0) command.Report.Since = TimeOption("--since", since, zone);
    if (untilOption->count() > 0) command.Report.Until = TimeOption("--until", until, zone);
    if (command.Report.Since && command.Report.Until &&
        *command.Report.Since > *command.Report.Until)
      throw EUsage("--since is after --until");
    return {command, ExitOk};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e, out, err);
      return {std::nullopt, ExitOk};
    }
    err << Program << ": " << e.what() << " (see --help)\n";
  } catch (const EUsage& e) {
    err << Program << ": " << e.Message() << " (see --help)\n";
  } catch (const EReport& e) {
    err << Program << ": " << e.Message() << " (see --help)\n";
  }
  return {std::nullopt, ExitUsage};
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
  } catch (const EHistory& e) {
    err << Program << ": " << e.Message() << '\n';
    return ExitNoInput;
  } catch (const EReport& e) {
    err << Program << ": " << e.Message() << '\n';
    return ExitUsage;
  }
  const int writeError = errno;
  if (out) {
    out.flush();
    if (out) return ExitOk;
  }
  err << Program << ": cannot write the output: "
      << (writeError != 0 ? std::generic_category().message(writeError)
                          : std::string("the stream failed"))
      << '\n';
  return ExitIoError;
}

int ReportMain(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  const TReportCommandLine line = ParseReportCommandLine(argc, argv, out, err);
  return line.Command ? RunReport(*line.Command, out, err) : line.ExitStatus;
}

}  // namespace tezora
