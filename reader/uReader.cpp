#include "uReader.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "uPacketText.h"
#include "uPacketVerdict.h"
#include "uReadingOutput.h"
#include "uSimMeter.h"
#include "uTerminalHolder.h"
#include "uTrace.h"

namespace tezora {

namespace {

using TSteadyClock = std::chrono::steady_clock;

bool StopRequested(const TReaderIo& io) {
  return io.Stop != nullptr && io.Stop->load();
}

std::string Plural(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Flushes the output. When the stream has failed (a full disk, a closed
// stdout) output is lost: says so on stderr and returns false.
bool FlushOutput(TReaderIo& io) {
  io.Out.flush();
  if (io.Out) return true;
  const int error = errno;
  io.Err << "tezora-read: cannot write the output: "
         << (error != 0 ? std::generic_category().message(error) : std::string("the stream failed"))
         << '\n';
  return false;
}

// Writes one piece of output and flushes it; false when it was lost.
template <typename TWrite>
bool WriteOutput(TReaderIo& io, TWrite write) {
  errno = 0;  // so that the reason of a failure is this write's own
  write(io.Out);
  return FlushOutput(io);
}

bool PrintVerdict(std::string_view escapedText, bool json, TReaderIo& io, int& status) {
  TPacketVerdict verdict;
  try {
    verdict = JudgePacket(UnescapePacketText(escapedText));
  } catch (const EBadEscape& e) {
    verdict.ErrorClass = "EBadEscape";
    verdict.Message = e.Message();
  }
  if (!verdict.Ok) status = ExitSomeMissing;
  return WriteOutput(io, [&](std::ostream& out) {
    out << (json ? JsonLine(VerdictJson(verdict)) : VerdictText(verdict)) << '\n';
  });
}

int RunParse(const std::string& packet, bool json, TReaderIo& io) {
  int status = ExitAllRead;
  if (packet != "-") {
    try {
      (void)UnescapePacketText(packet);
    } catch (const EBadEscape& e) {
      io.Err << "tezora-read: --parse: " << e.what() << '\n';
      return ExitUsage;
    }
    return PrintVerdict(packet, json, io, status) ? status : ExitOutputFailed;
  }
  for (std::string line; std::getline(io.In, line);) {
    if (line.ends_with('\r')) line.pop_back();
    if (!PrintVerdict(line, json, io, status)) return ExitOutputFailed;
  }
  return status;
}

// Waits until `until`, in short steps so that Ctrl-C ends the wait quickly;
// false when it was ended so.
bool WaitUntil(TSteadyClock::time_point until, const TReaderIo& io) {
  constexpr auto Step = std::chrono::milliseconds(50);
  while (TSteadyClock::now() < until) {
    if (StopRequested(io)) return false;
    std::this_thread::sleep_for(
        std::min<TSteadyClock::duration>(Step, until - TSteadyClock::now()));
  }
  return !StopRequested(io);
}

std::unique_ptr<sim::TSimMeter> StartSimulatedMeter() {
  sim::TSimConfig config;
  // The greeting ends the link's first-line wait at once.
  config.Greeting = "TezoraK2 simulated meter";
  return std::make_unique<sim::TSimMeter>(std::move(config));
}

struct TSummary {
  int Readings = 0;
  int NotConnected = 0;
  int Missing = 0;
};

void PrintSummary(const TSummary& summary, const TLinkStats& stats, std::ostream& err) {
  err << "tezora-read: " << Plural(summary.Readings, "reading", "readings");
  if (summary.NotConnected > 0) err << " (" << summary.NotConnected << " without connection)";
  err << ", " << Plural(summary.Missing, "value", "values") << " missing, "
      << Plural(stats.Resends, "resend", "resends") << ", "
      << Plural(stats.TimeOuts, "time-out", "time-outs") << '\n';
}

int RunReadings(const TReaderOptions& options, TReaderIo& io) {
  std::unique_ptr<sim::TSimMeter> simulated;
  std::string address = options.Address;
  std::uint16_t port = options.Port;
  if (options.Simulate) {
    simulated = StartSimulatedMeter();
    address = "127.0.0.1";
    port = simulated->Port();
  }

  const bool machine = options.Json || options.Csv;
  const std::string separator = machine ? std::string(".") : io.DecimalSeparator;
  const TProgressStyle progress = !io.ErrIsTerminal ? TProgressStyle::None
                                  : options.Trace   ? TProgressStyle::Lines
                                                    : TProgressStyle::InPlace;
  TTerminalHolder holder(address, std::to_string(port), separator, io.Err, progress);
  TReadingCycle cycle(holder, options.Timeouts);
  TLinkStats stats;
  bool sentThisCycle = false;
  cycle.Link().SetObserver([&](const TLinkEvent& event) {
    stats.Count(event);
    const bool firstLine = event.Kind == TLinkEvent::TKind::Received && !sentThisCycle;
    sentThisCycle = sentThisCycle || event.Kind == TLinkEvent::TKind::Sent;
    if (options.Trace) {
      io.Err << TraceLine(TWallClock::now(), event, firstLine) << '\n' << std::flush;
    }
  });

  const bool repeating = options.WatchSeconds || options.Count;
  const std::uint64_t count = options.Count.value_or(options.WatchSeconds ? 0 : 1);
  const auto interval = std::chrono::duration_cast<TSteadyClock::duration>(
      std::chrono::duration<double>(options.WatchSeconds.value_or(0)));
  // A log appended to has its header already.
  if (options.Csv && !options.NoHeader && !io.OutHasContent &&
      !WriteOutput(io, [](std::ostream& out) { out << CsvHeader() << '\n'; })) {
    return ExitOutputFailed;
  }

  TSummary summary;
  int status = ExitAllRead;
  for (;;) {
    const auto started = TSteadyClock::now();
    TReading reading{address, port, TWallClock::now(), {}, {}, std::nullopt};
    int result = ExitAllRead;
    cycle.ClearValues();
    sentThisCycle = false;
    bool reached = true;
    int missing = PanelCount;
    try {
      cycle.ReadAll();
      reading.Captions = holder.Captions();
      reading.Values = holder.Values();
      missing = MissingValues(reading);
      summary.Missing += missing;
      result = missing == 0 ? ExitAllRead : ExitSomeMissing;
      if (!cycle.Failures().empty()) reading.Error = FailuresText(cycle.Failures());
    } catch (const std::exception& e) {
      ++summary.NotConnected;
      result = ExitNoConnection;
      reached = false;
      io.Err << "tezora-read: " << EscapePacketText(ErrorText(e), true) << '\n';
      reading.Captions.fill(std::string(NoValue));
      reading.Error = std::string(ErrorText(e));
    }
    // Machine output has a line for every reading, so that a log shows its gaps.
    const bool written = WriteOutput(io, [&](std::ostream& out) {
      if (options.Json) {
        out << JsonLine(ReadingJson(reading)) << '\n';
      } else if (options.Csv) {
        out << CsvRow(reading) << '\n';
      } else if (reached) {
        out << (summary.Readings > 0 ? "\n" : "") << ReadingTable(reading);
      }
    });
    if (!written) return ExitOutputFailed;
    if (!machine && reached && reading.Error) {
      io.Err << "tezora-read: " << Plural(missing, "value", "values")
             << " missing: " << EscapePacketText(*reading.Error, true) << '\n';
    }
    ++summary.Readings;
    status = std::max(status, result);
    if (count != 0 && static_cast<std::uint64_t>(summary.Readings) >= count) break;
    if (!WaitUntil(started + interval, io)) break;
  }
  if (repeating || StopRequested(io)) PrintSummary(summary, stats, io.Err);
  return status;
}

}  // namespace

int RunReader(const TReaderOptions& options, TReaderIo& io) {
  if (options.Parse) return RunParse(*options.Parse, options.Json, io);
  return RunReadings(options, io);
}

int ReaderMain(int argc, const char* const argv[], TReaderIo& io) {
  const TCommandLine line = ParseCommandLine(argc, argv, io.Out, io.Err);
  if (!line.Options) {
    // Help and version went to Out.
    if (line.ExitStatus == ExitAllRead && !FlushOutput(io)) return ExitOutputFailed;
    return line.ExitStatus;
  }
  try {
    return RunReader(*line.Options, io);
  } catch (const std::exception& e) {
    // Only starting the simulated meter can fail here.
    io.Err << "tezora-read: " << EscapePacketText(ErrorText(e), true) << '\n';
    return ExitNoConnection;
  }
}

}  // namespace tezora
