#include "poll/export/uExport.h"

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "common/uExitStatus.h"
#include "formats/uReadingOutput.h"
#include "poll/history/uHistoryStores.h"
#include "reading/uPacketText.h"
#include "reading/uTargets.h"

namespace tezora {

namespace {

constexpr std::string_view Program = "tezora-poll export";

constexpr std::string_view Description =
    "tezora-poll export: prints the readings of a tezora-poll history, oldest\n"
    "first, as JSON Lines or CSV in the forms of tezora-read.\n";

constexpr std::string_view Footer = R"(Times:
  T is a time in UTC, as 2026-12-15T10:00:00Z (seconds may carry decimals)
  or 2026-12-15 (the start of that day), or a span back from now: -45s,
  -30m, -1h, -7d. --since takes the readings from T on, --until those
  before T, so that --since 2026-12-14 --until 2026-12-15 is one day.

Output:
  The lines of tezora-read --json or --csv (see tezora-read --help), with
  the captions rebuilt from the stored values and "." as the decimal
  separator. A value that was not read is null (an empty CSV field). Values
  are as the meter sent them; a value the daemon held back from its outputs
  says so with its reason ("energy3_t1: 990.000 kWh is below the last
  1000.000 kWh") after any failure in the CSV's error field, and in the
  JSON key "held" (else null).

Exit status:
  0   the readings were printed (none, when the filter selects none)
  64  bad usage: an unknown option, no --history, neither or both of --csv
      and --json, a bad T, --since after --until
  66  the history cannot be read: missing, unreadable, not a SQLite
      database, another program's database, a history of a newer version
  74  the output could not be written (a full disk, a closed stdout, a pipe
      whose reader has gone)

Examples:
  tezora-poll export --history /var/lib/tezora-poll/history.db --csv
  tezora-poll export --history h.db --meter kitchen --since -1d --json
  tezora-poll export --history h.db --since 2026-12-01 --until 2026-12-08 --csv
)";

// Digits only, all of `text`.
std::optional<std::int64_t> Digits(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<TWallClock::time_point> IsoTime(std::string_view text) {
  using namespace std::chrono;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = Digits(text.substr(0, 4));
  const auto m = Digits(text.substr(5, 2));
  const auto d = Digits(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const year_month_day date{year(static_cast<int>(*y)), month(static_cast<unsigned>(*m)),
                            day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  const sys_days start(date);
  if (text.size() == 10) return start;
  // "THH:MM:SS", an optional fraction, "Z".
  if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z')
    return std::nullopt;
  const auto h = Digits(text.substr(11, 2));
  const auto min = Digits(text.substr(14, 2));
  const auto s = Digits(text.substr(17, 2));
  if (!h || !min || !s || *h > 23 || *min > 59 || *s > 59) return std::nullopt;
  milliseconds fraction{0};
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    if (rest[0] != '.' || digits.size() > 9 || !Digits(digits)) return std::nullopt;
    std::string ms(digits.substr(0, 3));
    ms.resize(3, '0');
    fraction = milliseconds(*Digits(ms));
  }
  return TWallClock::time_point(start) + hours(*h) + minutes(*min) + seconds(*s) + fraction;
}

std::optional<TWallClock::time_point> RelativeTime(std::string_view text,
                                                   TWallClock::time_point now) {
  using namespace std::chrono;
  if (text.size() < 3 || text[0] != '-') return std::nullopt;
  const auto count = Digits(text.substr(1, text.size() - 2));
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  // A thousand years back at the most, far inside the clock's range.
  constexpr std::int64_t MaxSeconds = 1000LL * 366 * 86400;
  if (!count || *count > MaxSeconds / unit) return std::nullopt;
  return now - seconds(*count * unit);
}

}  // namespace

TWallClock::time_point ParseExportTime(std::string_view option, std::string_view text,
                                       TWallClock::time_point now) {
  if (auto time = text.starts_with('-') ? RelativeTime(text, now) : IsoTime(text)) return *time;
  throw ETzUsage(std::string(option) +
                 " takes T: 2026-12-15T10:00:00Z, 2026-12-15, or -30m, -1h, -7d; not \"" +
                 EscapePacketText(text, true) + "\"");
}

TExportSubcommand::TExportSubcommand(CLI::App& program, TWallClock::time_point now)
    : TSubcommand(program, "export", std::string(Description), std::string(Footer)), FNow(now) {
  CLI::App& app = App();
  // Required and exclusive by hand: CLI11 would say so in the help of each.
  app.add_option("--history", FOptions.History, "the history file")->type_name("FILE");
  app.add_option("--meter", FMeter, "only the readings of the meter NAME")->type_name("NAME");
  app.add_option("--since", FSince, "only the readings from time T on")->type_name("T");
  app.add_option("--until", FUntil, "only the readings before time T")->type_name("T");
  app.add_flag("--csv", FCsv, "print CSV (a header, a row per reading)");
  app.add_flag("--json", FJson, "print JSON (one line per reading)");
}

void TExportSubcommand::Check() {
  const CLI::App& app = App();
  if (app.count("--history") == 0) throw ETzUsage("give --history FILE");
  if (FCsv == FJson) throw ETzUsage("give --csv or --json");
  FOptions.Format = FJson ? TExportFormat::Json : TExportFormat::Csv;
  THistoryFilter& filter = FOptions.Filter;
  if (app.count("--meter") > 0) filter.Meter = FMeter;
  if (app.count("--since") > 0) filter.Since = ParseExportTime("--since", FSince, FNow);
  if (app.count("--until") > 0) filter.Until = ParseExportTime("--until", FUntil, FNow);
  if (filter.Since && filter.Until && *filter.Since > *filter.Until)
    throw ETzUsage("--since is after --until");
}

int TExportSubcommand::Run(std::ostream& out, std::ostream& err) {
  return RunExport(FOptions, out, err);
}

// The reading of `row` with the reason of what was held back after its
// failures: the CSV keeps tezora-read's columns, so that a reader of 1.0.0's
// export reads this one, and says it in the error field as the MQTT state does.
TMeterReading WithHeldReason(const THistoryRow& row) {
  TMeterReading reading = row.Reading;
  if (row.Held) reading.Failures.push_back({"", *row.Held, TFailureStage::Reply});
  return reading;
}

int RunExport(const TExportOptions& options, std::ostream& out, std::ostream& err) {
  std::unique_ptr<THistoryReader> history;
  int writeError = 0;
  // Stops at the first output that cannot be written, keeping its reason.
  const auto written = [&] {
    if (out) return true;
    writeError = errno;
    return false;
  };
  try {
    history = OpenHistoryReader(options.History);
    errno = 0;
    if (options.Format == TExportFormat::Csv) out << CsvHeader() << '\n';
    if (written()) {
      history->ForEachRow(options.Filter, [&](const THistoryRow& row) {
        errno = 0;
        if (options.Format == TExportFormat::Json) {
          TJson json = ReadingJson(row.Reading);
          json["held"] = row.Held ? TJson(*row.Held) : TJson(nullptr);
          out << JsonLine(json) << '\n';
        } else {
          out << CsvRow(WithHeldReason(row)) << '\n';
        }
        return written();
      });
    }
  } catch (const ETzHistory& e) {
    err << Program << ": " << e.Message() << '\n';
    return ExitNoInput;
  }
  return FinishOutput(out, err, Program, writeError);
}

int ExportMain(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  return RunSubcommand<TExportSubcommand>(argc, argv, out, err, TWallClock::now());
}

}  // namespace tezora
