#include "reader/uReaderOptions.h"

#include <optional>

#include <CLI/CLI.hpp>

#include "common/uHelpFormatter.h"

#include "common/uBoundedFile.h"
#include "common/uEndpointText.h"
#include "reading/uMeterValues.h"
#include "reading/uPacketText.h"

#ifndef TEZORA_VERSION
#define TEZORA_VERSION "unknown"
#endif

namespace tezora {

namespace {

constexpr std::string_view Description =
    "tezora-read: reads the fourteen values of TezoraK2 meters over TCP or a\n"
    "serial line, as the TezoraK2 Demo window does, one meter or many at once,\n"
    "and prints them as a table, JSON Lines or CSV.\n";

static_assert(MaxListFileBytes == 16 * 1024 * 1024, "the help says 16 MiB");

constexpr std::string_view FooterMeters = R"(Meters:
  Give the meters on the command line, as HOST PORT or as HOST:PORT each
  (10.0.0.5:4001 10.0.0.6:4001), or list them with --targets FILE (- for
  standard input), or both. The file may be a regular file, a pipe or a
  terminal, of 16 MiB at most. A targets file holds one meter a line:
  HOST:PORT, then net=N and name=TEXT if wanted; # starts a comment and blank
  lines are ignored ("10.0.0.5:4001 net=3 name=kitchen # upstairs"). net=N
  asks the meter by its network number, 0 to 99, as a meter behind a gateway
  needs; without it the requests carry "??", which every meter answers.
  --net N does the same for the meters of the command line. name=TEXT names
  the meter in the output; quoted (name="Hall 2") it may hold blanks and #. A
  meter without a name is named by its HOST:PORT. A meter given twice (the
  same HOST as written, PORT and network number) or a name given twice is bad
  usage.

  A meter on a serial adapter is serial:DEVICE (serial:/dev/ttyUSB0), at 9600
  baud, 8 data bits, no parity, 1 stop bit; in a targets file baud=
  (1200..230400), data_bits= (5..8), parity= (none, even, odd) and
  stop_bits= (1, 2) set others, alike for every meter of the device. The
  device is held with an exclusive flock while it is read, and no greeting is
  waited for. A device that is missing, in use by another program or not to
  be opened by this user (it is usually in group dialout) is exit status 2.
  On Windows the device is a COM port, serial:COM3 (COM1 to COM256), opened
  for this program alone.

  Meters that share a HOST:PORT (a serial-to-Ethernet gateway) or a serial
  device form a bus: they are read one after another over one connection,
  one connect and one wait for a greeting per pass, and a gateway that cannot
  be reached costs one failed connection for all of them. Each meter of a
  bus needs its own net=N: a meter without one there is bad usage, as every
  meter would answer.

  At most --concurrency meters (1 to 100000, default 256) are read at once,
  each over its own connection. A meter that sends no greeting costs its slot
  200 ms of waiting, so N such meters take about N / concurrency x 0.2 s; more
  at once reads them sooner, at the price of bursts of work. When the
  open-file limit allows fewer, the reader says so in one line and reads as
  many at once as fit.

)";

constexpr std::string_view FooterOutput = R"(Output:
  The table goes to stdout and uses the decimal separator of your locale; JSON
  and CSV go to stdout and always use ".". Progress (only when stderr is a
  terminal), the trace, errors and the summary go to stderr. A JSON reading is
  one line: {"name", "address" ("serial:DEVICE" for a serial meter), "port"
  (null for a serial meter), "net" (number, null for "??"), "timestamp" (ISO
  8601, UTC), "panels": [{"name", "caption", "value"} x 14],
  "values": {KEY: number or null x 14}, "error"}. JSON output replaces each
  byte that is not valid UTF-8 with U+FFFD, so it stays valid JSON whatever a
  packet holds. CSV has the columns timestamp, name, address, port (empty for
  a serial meter), net (empty for "??"), KEY_UNIT for each value
  (power_factor_a... without a unit) and error. Its header line is left out
  with --no-header, and when stdout is a file that already holds something
  (a log appended to with >>).
  --csv-excel writes the same CSV as Excel opens it where the decimal
  separator is a comma: a UTF-8 byte order mark first (not when appending),
  ";" between fields and "," in numbers; the timestamp stays ISO 8601 text.
  With several meters each reading is printed as soon as it ends, so the
  lines come in the order the readings end. The table prints a block per
  meter headed by its name and HOST:PORT; errors and trace lines on stderr
  start with the meter's name; progress counts the meters read instead of
  the steps of one reading.

)";

constexpr std::string_view FooterMissing =
    R"(  "error" says why values are missing, and is null (an empty CSV field) when
  all fourteen were read. A reading without a connection still makes its JSON
  line or CSV row: every caption "---" and value null (empty CSV fields), and
  in "error" the client's message. When the meter was reached but values are
  missing, "error" names each group left empty with its last failure, joined
  by "; " ("voltage: no reply within ... ms; energy 7: ..."); the table shows
  the same as one line on stderr.

Watching:
  With --watch the reader repeats the reading until stopped or --count
  readings are made (--count alone: back to back); the interval runs from the
  start of one reading to the start of the next, at most 10000000 s. Each
  meter keeps its own schedule and is never read twice at once; a slow or
  dead meter delays no other, and --count N makes N readings of each. A
  reading without a connection prints its error on stderr (and its JSON line
  or CSV row), and the watch goes on. Ctrl-C or SIGTERM ends it after the
  readings under way and prints a summary on stderr (meters, readings, values
  missing, resends, time-outs); a second Ctrl-C ends it at once. On Windows
  Ctrl-C, Ctrl-Break and closing the console window do the same. A watch stops
  at the first output that cannot be written.

Packets:
  --parse takes a packet text in which \r, \n, \\ and \xNN stand for any byte,
  parses it with the checksum required and prints its fields or the error
  class and message. "--parse -" does so for each line of standard input.

Exit status:
  0   all fourteen values were read (--parse: every packet parsed)
  1   some values are missing (--parse: a packet did not parse)
  2   no connection to the meter, or its serial device could not be opened
      (the client's error is on stderr)
  64  bad usage: an unknown option, no HOST or PORT, a PORT that is not a whole
      number from 1 to 65535, a port given twice, a bad --connect-timeout,
      --read-timeout, --net or --concurrency, a bad escape in a --parse
      argument, a targets file that cannot be read or holds no meter, a bad
      line in it (told as FILE:LINE: why), a meter or a name given twice
  74  the output could not be written (a full disk, a closed stdout, a pipe
      whose reader has gone); the reason is on stderr
  With several meters, --watch or --count the status is the highest of all
  readings: 2 when any meter could not be reached.

Examples:
  tezora-read 192.168.0.10 4001         one reading as a table
  tezora-read '[::1]:4001' --json       one reading as a JSON line
  tezora-read --csv --watch 60 192.168.0.10:4001 >> log.csv
                                        a CSV logger, one reading a minute
  tezora-read --csv-excel --watch 60 192.168.0.10:4001 > log.csv
                                        the same, to open in Excel
  tezora-read --json --watch 0 --count 10 192.168.0.10 4001
                                        ten readings back to back
  tezora-read --read-timeout 5000 192.168.0.10 4001
                                        a meter behind a slow link
  tezora-read --trace 192.168.0.10 4001 every packet on stderr
  tezora-read --json 10.0.0.5:4001 10.0.0.6:4001
                                        two meters at once, a JSON line each
  tezora-read --csv --watch 60 --targets meters.txt >> log.csv
                                        every meter of a list once a minute
  tezora-read --net 7 192.168.0.10 4001 the meter with network number 7
  tezora-read --net 7 serial:/dev/ttyUSB0
                                        the same on a serial adapter
  tezora-read --parse '#A??U,E6,E5,E7*49\r\n'
  tezora-read --parse - --json < capture.txt
  tezora-read --simulate                read the built-in simulated meter
)";

// The values' keys with their units and meaning, from the table of values.
std::string ValuesText() {
  std::string text = "Values (KEY, unit, meaning; JSON numbers exact to the meter's decimals):\n";
  for (const TValueRow& row : MeterValues) {
    std::string key(row.Key);
    key.resize(16, ' ');
    std::string unit(row.Unit.empty() ? "-" : row.Unit);
    unit.resize(5, ' ');
    text += "  " + key + unit + std::string(row.Group) +
            (row.Register != 0 ? ", register " + std::to_string(row.Register)
                               : ", phase " + std::string(row.Column)) +
            "\n";
  }
  return text;
}

std::string Milliseconds(std::chrono::milliseconds value) {
  return std::to_string(value.count()) + " ms";
}

// The help's text after the options. Its first part names the time-outs and
// attempts, taken from the link so that the two cannot disagree.
std::string FooterText() {
  const TLinkTimeouts defaults;
  return "Reading:\n"
         "  HOST is a host name, an IPv4 address or an IPv6 address ([::1]:PORT when\n"
         "  given together with the port). One reading connects (" +
         std::to_string(ConnectAttempts) + " attempts of at most\n  " +
         Milliseconds(defaults.Connect) +
         " each, --connect-timeout), asks for the voltage, current and power\n"
         "  factor of the three phases and for the five energy registers, then\n"
         "  disconnects. A request waits at most " +
         Milliseconds(defaults.Read) + " for its reply (--read-timeout)\n  and is sent at most " +
         std::to_string(ExchangeAttempts) +
         " times. Both time-outs take whole milliseconds from 1 to\n  " +
         std::to_string(MaxTimeoutMs) +
         ". A value that cannot be read shows \"---\" (null in JSON, an empty\n"
         "  field in CSV).\n\n" +
         std::string(FooterMeters) + std::string(FooterOutput) + ValuesText() + "\n" +
         std::string(FooterMissing);
}

// About four months; also keeps the interval inside the clock's range.
constexpr double MaxWatchSeconds = 1e7;

}  // namespace

std::pair<std::string, std::string> SplitHostPort(std::string_view target) {
  if (auto split = TrySplitHostPort(target)) return std::move(*split);
  throw ETzUsage("give the meter as HOST PORT, HOST:PORT or [IPv6]:PORT, not \"" +
                 EscapePacketText(target, true) + "\"");
}

std::chrono::milliseconds ParseTimeout(std::string_view option, std::string_view text) {
  if (const auto value = ParseWhole(text, 1, MaxTimeoutMs))
    return std::chrono::milliseconds(*value);
  throw ETzUsage(std::string(option) + " takes MS, a whole number of milliseconds from 1 to " +
                 std::to_string(MaxTimeoutMs) + ", not \"" + EscapePacketText(text, true) + "\"");
}

namespace {

// The meters named on the command line: HOST PORT, HOST:PORT or
// serial:DEVICE each.
std::vector<TMeterTarget> CommandLineTargets(const std::vector<std::string>& words,
                                             std::optional<std::uint8_t> net) {
  std::vector<TMeterTarget> targets;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].starts_with(SerialScheme)) {
      if (i + 1 < words.size() && ParsePortText(words[i + 1]))
        throw ETzUsage("a serial device takes no port: \"" + EscapePacketText(words[i + 1], true) +
                       "\" after \"" + EscapePacketText(words[i], true) + "\"");
      TMeterEndpoint device = ParseMeterAddress(words[i]);
      targets.push_back({EndpointText(device), std::move(device), net});
      continue;
    }
    std::string host;
    std::string port;
    if (auto split = TrySplitHostPort(words[i])) {
      // A port number after HOST:PORT is the port given twice, not another meter.
      if (i + 1 < words.size() && ParsePortText(words[i + 1])) {
        throw ETzUsage("the port is given twice: in \"" + EscapePacketText(words[i], true) +
                       "\" and as PORT \"" + EscapePacketText(words[i + 1], true) + "\"");
      }
      std::tie(host, port) = std::move(*split);
    } else if (i + 1 < words.size() && !TrySplitHostPort(words[i + 1])) {
      host = ParseHost(words[i]);
      port = words[++i];
    } else {
      std::tie(host, port) = SplitHostPort(words[i]);
    }
    if (host.empty()) throw ETzUsage("HOST is empty");
    const std::uint16_t number = ParsePort(port);
    targets.push_back({EndpointText(host, number), host, number, net});
  }
  return targets;
}

}  // namespace

namespace {

// The options as typed, checked as a whole once CLI11 has parsed them.
struct TGiven {
  std::vector<std::string> Words;  // the TARGET words
  std::string TargetsFile;
  std::string Net;
  std::string Concurrency;
  double Watch = 0;
  std::int64_t Count = 0;  // signed, so that "-1" is refused rather than wrapped
  std::string Parse;
  // Taken as text and checked here: CLI11 would also take "1e3" or "0x10".
  std::string ConnectTimeout;
  std::string ReadTimeout;
  CLI::Option* TargetsOption = nullptr;
  CLI::Option* NetOption = nullptr;
  CLI::Option* ConcurrencyOption = nullptr;
  CLI::Option* WatchOption = nullptr;
  CLI::Option* CountOption = nullptr;
  CLI::Option* ParseOption = nullptr;
  CLI::Option* ConnectTimeoutOption = nullptr;
  CLI::Option* ReadTimeoutOption = nullptr;
};

void AddOptions(CLI::App& app, TReaderOptions& options, TGiven& given) {
  const TLinkTimeouts defaults;
  app.footer(FooterText());
  app.formatter(std::make_shared<THelpFormatter>());
  app.get_formatter()->column_width(24);
  app.set_version_flag("--version", "tezora-read " TEZORA_VERSION);
  auto* targetOption =
      app.add_option("TARGET", given.Words, "the meters: HOST PORT, or HOST:PORT each")
          ->type_name("");
  given.TargetsOption =
      app.add_option("--targets", given.TargetsFile, "read the meters listed in FILE (- : stdin)")
          ->type_name("FILE");
  given.NetOption =
      app.add_option("--net", given.Net, "network number N (0..99) of the command line's meters")
          ->type_name("N");
  given.ConcurrencyOption = app.add_option("--concurrency", given.Concurrency,
                                           "read at most N meters at once (default " +
                                               std::to_string(DefaultConcurrency) + ")")
                                ->type_name("N");
  auto* jsonFlag = app.add_flag("--json", options.Json, "print JSON (one line per reading)");
  auto* csvFlag = app.add_flag("--csv", options.Csv, "print CSV (a header, a row per reading)");
  auto* csvExcelFlag = app.add_flag("--csv-excel", options.CsvExcel,
                                    "print CSV for Excel: ';' between fields, decimal ','");
  auto* noHeaderFlag =
      app.add_flag("--no-header", options.NoHeader, "print CSV without its header line");
  given.WatchOption = app.add_option("-w,--watch", given.Watch,
                                     "repeat the reading every SECONDS (0: back to back)")
                          ->type_name("SECONDS");
  given.CountOption =
      app.add_option("-n,--count", given.Count, "stop after N readings (of each meter)")
          ->type_name("N");
  auto* traceFlag =
      app.add_flag("--trace", options.Trace, "print every packet sent and received on stderr");
  given.ParseOption = app.add_option("--parse", given.Parse,
                                     "parse an escaped packet text (- : one per line of stdin)")
                          ->type_name("PACKET");
  auto* simulateFlag =
      app.add_flag("--simulate", options.Simulate, "start a built-in simulated meter and read it");
  given.ConnectTimeoutOption = app.add_option("--connect-timeout", given.ConnectTimeout,
                                              "wait MS for each connection attempt (default " +
                                                  std::to_string(defaults.Connect.count()) + ")")
                                   ->type_name("MS");
  given.ReadTimeoutOption = app.add_option("--read-timeout", given.ReadTimeout,
                                           "wait MS for each reply (default " +
                                               std::to_string(defaults.Read.count()) + ")")
                                ->type_name("MS");
  csvFlag->excludes(jsonFlag);
  csvExcelFlag->excludes(jsonFlag)->excludes(csvFlag);
  simulateFlag->excludes(targetOption)->excludes(given.TargetsOption);
  for (auto* other :
       {targetOption, given.TargetsOption, given.NetOption, given.ConcurrencyOption, csvFlag,
        csvExcelFlag, noHeaderFlag, given.WatchOption, given.CountOption, traceFlag, simulateFlag,
        given.ConnectTimeoutOption, given.ReadTimeoutOption}) {
    given.ParseOption->excludes(other);
  }
}

// The options the typed ones make, each checked; raises ETzUsage.
TReaderOptions Checked(TReaderOptions options, const TGiven& given) {
  options.Csv = options.Csv || options.CsvExcel;
  if (options.NoHeader && !options.Csv) throw ETzUsage("--no-header needs --csv or --csv-excel");
  if (given.ParseOption->count() > 0) {
    options.Parse = given.Parse;
    return options;
  }
  if (given.WatchOption->count() > 0) {
    if (!(given.Watch >= 0 && given.Watch <= MaxWatchSeconds)) {
      throw ETzUsage("--watch takes SECONDS from 0 to 10000000");
    }
    options.WatchSeconds = given.Watch;
  }
  if (given.CountOption->count() > 0) {
    if (given.Count < 1) throw ETzUsage("--count takes N of 1 or more");
    options.Count = static_cast<std::uint64_t>(given.Count);
  }
  if (given.ConnectTimeoutOption->count() > 0) {
    options.Timeouts.Connect = ParseTimeout("--connect-timeout", given.ConnectTimeout);
  }
  if (given.ReadTimeoutOption->count() > 0) {
    options.Timeouts.Read = ParseTimeout("--read-timeout", given.ReadTimeout);
  }
  if (given.ConcurrencyOption->count() > 0) {
    const auto value = ParseWhole(given.Concurrency, 1, MaxConcurrency);
    if (!value) {
      throw ETzUsage("--concurrency takes N, a whole number from 1 to " +
                     std::to_string(MaxConcurrency) + ", not \"" +
                     EscapePacketText(given.Concurrency, true) + "\"");
    }
    options.Concurrency = static_cast<std::size_t>(*value);
  }
  if (given.NetOption->count() > 0) options.Net = ParseNetNumber("--net", given.Net);
  if (given.TargetsOption->count() > 0) options.TargetsFile = given.TargetsFile;
  if (!options.Simulate) {
    if (given.Words.empty() && !options.TargetsFile) {
      throw ETzUsage("no meter given: HOST PORT, HOST:PORT or --targets FILE");
    }
    options.Targets = CommandLineTargets(given.Words, options.Net);
  }
  return options;
}

}  // namespace

TCommandLine ParseCommandLine(int argc, const char* const argv[], std::ostream& out,
                              std::ostream& err) {
  TReaderOptions options;
  TGiven given;
  CLI::App app{std::string(Description), "tezora-read"};
  AddOptions(app, options, given);
  try {
    app.parse(argc, argv);
    return {Checked(std::move(options), given), ExitAllRead};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e, out, err);
      return {std::nullopt, ExitAllRead};
    }
    err << "tezora-read: " << e.what() << " (see --help)\n";
  } catch (const ETzUsage& e) {
    err << "tezora-read: " << e.what() << " (see --help)\n";
  }
  return {std::nullopt, ExitUsage};
}

}  // namespace tezora
