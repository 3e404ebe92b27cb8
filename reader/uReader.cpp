#include "reader/uReader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <system_error>

#include "common/uBoundedFile.h"
#include "common/uOpenFiles.h"
#include "common/uPlural.h"
#include "formats/uReadingOutput.h"
#include "reader/uPacketVerdict.h"
#include "reader/uTerminalProgress.h"
#include "reader/uTrace.h"
#include "reading/uLinePasses.h"
#include "reading/uMeterReader.h"
#include "reading/uPacketText.h"
#include "reading/uScheduler.h"
#include "reading/uTargets.h"
#include "sim/uSimMeter.h"

namespace tezora {

namespace {

bool StopRequested(const TReaderIo& io) {
  return io.Stop != nullptr && io.Stop->load();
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
  } catch (const ETzBadEscape& e) {
    verdict.ErrorClass = "ETzBadEscape";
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
    } catch (const ETzBadEscape& e) {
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

std::unique_ptr<sim::TSimMeter> StartSimulatedMeter() {
  sim::TSimConfig config;
  // The greeting ends the link's first-line wait at once.
  config.Greeting = "TezoraK2 simulated meter";
  return std::make_unique<sim::TSimMeter>(std::move(config));
}

// Descriptors kept free beside the sockets of the readings: the standard
// streams, the event loop, the targets file and name lookups.
constexpr std::uint64_t ReservedFiles = 32;

// How many meters to read at once: what was asked, no more than there are
// meters, and no more than the open-file limit allows (one socket each).
std::size_t FitConcurrency(std::size_t asked, std::size_t targets, std::ostream& err) {
  const std::uint64_t wanted = std::min(asked, targets);
  const std::uint64_t limit = RaiseOpenFileLimit(wanted + ReservedFiles);
  if (limit >= wanted + ReservedFiles) return static_cast<std::size_t>(wanted);
  const std::uint64_t fits = limit > ReservedFiles + 1 ? limit - ReservedFiles : 1;
  if (fits >= wanted) return static_cast<std::size_t>(wanted);
  err << "tezora-read: lowering --concurrency to " << fits << ": the open-file limit is " << limit
      << '\n';
  return static_cast<std::size_t>(fits);
}

// Counted over every meter; a watch of many meters may run for months.
struct TSummary {
  std::uint64_t Readings = 0;
  std::uint64_t NotConnected = 0;
  std::uint64_t Missing = 0;
};

// The readings of one run, of one meter or of many: each one's output as
// soon as it ends, the exit status, the summary and, for many meters on a
// terminal, a bar of the readings done.
class TReadingRun {
 public:
  TReadingRun(const TReaderOptions& options, std::vector<TMeterTarget> targets, TReaderIo& io)
      : FOptions(options), FTargets(std::move(targets)), FIo(io), FBar(io.Err) {}

  int Run() {
    const bool repeating = FOptions.WatchSeconds || FOptions.Count;
    TSchedulerOptions options;
    options.Concurrency = FitConcurrency(FOptions.Concurrency, FTargets.size(), FIo.Err);
    options.StopFlag = FIo.Stop;
    FCount = FOptions.Count.value_or(FOptions.WatchSeconds ? 0 : 1);
    FInterval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(FOptions.WatchSeconds.value_or(0)));
    // Unknown (0) for an endless watch, or a count too large to multiply.
    const std::uint64_t targets = FTargets.size();
    const bool fits = targets != 0 && FCount <= UINT64_MAX / targets;
    FTotal = fits ? FCount * targets : 0;
    // A log appended to has its header, and its byte order mark, already.
    if (FOptions.Csv && !FIo.OutHasContent && !WriteOutput(FIo, [this](std::ostream& out) {
          if (FOptions.CsvExcel) out << Utf8ByteOrderMark;
          if (!FOptions.NoHeader) out << CsvHeader(CsvStyle()) << '\n';
        })) {
      return ExitOutputFailed;
    }

    TReadingScheduler scheduler(*FLoop, options);
    TLinePasses passes(scheduler, FLoop);
    FPasses = &passes;
    // Meters behind one endpoint (other net= numbers) share its line: read
    // one after another over one connection.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < FTargets.size(); ++i) {
      scheduler.Add(LineOf(FTargets[i].Endpoint), start,
                    [this, i](TReadingStart turn) { return ReadTurn(i, turn); });
    }
    FScheduler = &scheduler;
    DrawBar();
    scheduler.Run();
    FBar.Clear();
    if (FOutputFailed) return ExitOutputFailed;
    if (repeating || StopRequested(FIo)) PrintSummary();
    return FStatus;
  }

 private:
  [[nodiscard]] bool Several() const { return FTargets.size() > 1; }
  [[nodiscard]] TCsvStyle CsvStyle() const { return FOptions.CsvExcel ? ExcelCsv : PlainCsv; }
  [[nodiscard]] bool BarShown() const { return Several() && FIo.ErrIsTerminal; }

  // "NAME: " before the lines of a meter when there are several.
  [[nodiscard]] std::string Prefix(const TMeterTarget& target) const {
    return Several() ? EscapePacketText(target.Name, true) + ": " : std::string();
  }

  void DrawBar() {
    if (!BarShown()) return;
    std::string line = "[" + std::to_string(FSummary.Readings);
    if (FTotal != 0) line += "/" + std::to_string(FTotal);
    line += FTotal == FTargets.size() ? "] meters read" : "] readings";
    FBar.Draw(line);
  }

  // Writes around the bar: it is wiped first and drawn again after.
  template <typename TWrite>
  void AroundBar(TWrite write) {
    FBar.Clear();
    write();
    DrawBar();
  }

  void ErrorLine(const std::string& line) {
    AroundBar([&] { FIo.Err << "tezora-read: " << line << '\n' << std::flush; });
  }

  // One reading of a target; its next is due Interval after this one's
  // start, until it has had Count (0: until stopped).
  TTask<TNextDue> ReadTurn(std::size_t target, TReadingStart turn) {
    co_await ReadMeter(FTargets[target], turn);
    if (FCount != 0 && turn.Number >= FCount) co_return std::nullopt;
    co_return turn.Started + FInterval;
  }

  TTask<> ReadMeter(const TMeterTarget& target, TReadingStart turn) {
    // The steps of a reading show for a single meter only.
    const TProgressStyle style = !FIo.ErrIsTerminal || Several() ? TProgressStyle::None
                                 : FOptions.Trace                ? TProgressStyle::Lines
                                                                 : TProgressStyle::InPlace;
    TTerminalProgress progress(FIo.Err, style);
    bool sentThisCycle = false;
    TLinkObserver observer = [&](const TLinkEvent& event) {
      FStats.Count(event);
      const bool firstLine = event.Kind == TLinkEvent::TKind::Received && !sentThisCycle;
      sentThisCycle = sentThisCycle || event.Kind == TLinkEvent::TKind::Sent;
      if (FOptions.Trace) {
        AroundBar([&] {
          FIo.Err << Prefix(target) << TraceLine(TWallClock::now(), event, firstLine) << '\n'
                  << std::flush;
        });
      }
    };

    TMeterReading reading;
    reading.Target = target;
    reading.Time = TWallClock::now();
    const auto start = std::chrono::steady_clock::now();
    // Whatever ends a reading early is that meter's failure alone.
    const auto endedEarly = [&](const std::exception& e) {
      reading.Values = {};
      reading.Failures.clear();
      reading.ConnectError = std::string(ErrorText(e));
    };
    try {
      TReadResult result = co_await FPasses->AsyncRead(
          LineOf(target.Endpoint), turn, target, FOptions.Timeouts, &progress, std::move(observer));
      reading = std::move(result.Reading);
      if (result.Cancelled) endedEarly(ETzCancelled());
    } catch (const std::exception& e) {
      reading.Duration = std::chrono::steady_clock::now() - start;
      endedEarly(e);
    }
    Finish(reading);
  }

  void Finish(const TMeterReading& reading) {
    const TMeterTarget& target = reading.Target;
    const bool connected = !reading.ConnectError;
    int result = ExitAllRead;
    std::uint64_t missing = PanelCount;
    if (!connected) {
      ++FSummary.NotConnected;
      result = ExitNoConnection;
      ErrorLine(Prefix(target) + EscapePacketText(*reading.ConnectError, true));
    } else {
      missing = static_cast<std::uint64_t>(MissingValues(reading));
      FSummary.Missing += missing;
      result = missing == 0 ? ExitAllRead : ExitSomeMissing;
    }
    // After an output failure the readings in flight end without output.
    if (!FOutputFailed) {
      bool written = true;
      AroundBar([&] {
        // Machine output has a line for every reading, so that a log shows its gaps.
        written = WriteOutput(FIo, [&](std::ostream& out) {
          if (FOptions.Json) {
            out << JsonLine(ReadingJson(reading)) << '\n';
          } else if (FOptions.Csv) {
            out << CsvRow(reading, CsvStyle()) << '\n';
          } else if (connected) {
            out << (FSummary.Readings > 0 ? "\n" : "")
                << ReadingTable(reading, FIo.DecimalSeparator);
          }
        });
      });
      if (!written) {
        FOutputFailed = true;
        FScheduler->Stop();
      }
    }
    if (!FOptions.Json && !FOptions.Csv && connected && !reading.Failures.empty()) {
      ErrorLine(Prefix(target) + Plural(missing, "value", "values") +
                " missing: " + EscapePacketText(FailuresText(reading.Failures), true));
    }
    ++FSummary.Readings;
    FStatus = std::max(FStatus, result);
    DrawBar();
  }

  void PrintSummary() {
    std::ostream& err = FIo.Err;
    err << "tezora-read: ";
    if (Several()) err << FTargets.size() << " meters, ";
    err << Plural(FSummary.Readings, "reading", "readings");
    if (FSummary.NotConnected > 0) err << " (" << FSummary.NotConnected << " without connection)";
    err << ", " << Plural(FSummary.Missing, "value", "values") << " missing, "
        << Plural(FStats.Resends, "resend", "resends") << ", "
        << Plural(FStats.TimeOuts, "time-out", "time-outs") << '\n';
  }

  const TReaderOptions& FOptions;
  std::vector<TMeterTarget> FTargets;
  TReaderIo& FIo;
  TStatusLine FBar;
  // One loop for every meter: the readings in flight run on it together.
  std::shared_ptr<TEventLoop> FLoop = MakeEventLoop();
  TReadingScheduler* FScheduler = nullptr;
  TLinePasses* FPasses = nullptr;                   // the readings' links, by line
  std::uint64_t FCount = 1;                         // readings of each target; 0: until stopped
  std::chrono::steady_clock::duration FInterval{};  // from the start of one to the next
  std::uint64_t FTotal = 0;                         // readings to make; 0 until stopped
  TSummary FSummary;
  TLinkStats FStats;
  int FStatus = ExitAllRead;
  bool FOutputFailed = false;
};

// The meters of the command line, then those of the targets file.
std::vector<TMeterTarget> LoadTargets(const TReaderOptions& options, TReaderIo& io) {
  TTargetList list;
  for (const TMeterTarget& target : options.Targets) list.Add(target, "the command line");
  if (const auto& file = options.TargetsFile) {
    const std::size_t fromCommandLine = list.Targets().size();
    const bool fromStdin = *file == "-";
    const std::string source = fromStdin ? std::string("stdin") : *file;
    std::string text;
    try {
      text = fromStdin ? ReadBoundedStream(io.In, MaxListFileBytes, source)
                       : ReadBoundedFile(*file, MaxListFileBytes, TFileKinds::RegularOrStream);
    } catch (const ETzFileRead& e) {
      throw ETzUsage(e.Message());
    }
    std::istringstream in(text);
    list.AddFile(in, source);
    if (list.Targets().size() == fromCommandLine) throw ETzUsage(source + ": no meter in it");
  }
  return list.Targets();
}

int RunReadings(const TReaderOptions& options, TReaderIo& io) {
  std::unique_ptr<sim::TSimMeter> simulated;
  std::vector<TMeterTarget> targets;
  if (options.Simulate) {
    simulated = StartSimulatedMeter();
    targets.push_back({EndpointText("127.0.0.1", simulated->Port()),
                       {"127.0.0.1", simulated->Port()},
                       options.Net});
  } else {
    try {
      targets = LoadTargets(options, io);
    } catch (const ETzUsage& e) {
      io.Err << "tezora-read: " << e.what() << '\n';
      return ExitUsage;
    }
  }
  return TReadingRun(options, std::move(targets), io).Run();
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
