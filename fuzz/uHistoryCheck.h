#pragma once

// What the history fuzz target does with one input: its bytes as a history
// file, read by `tezora-poll report`, `tezora-poll export` and the JSON API's
// queries. Each ends with a clean result or the project's error (status 66
// for the commands, ETzHistory or ETzReport for the API); any other outcome
// escapes, which the fuzzer reports as a crash and a test as a failure. A read
// that does not end is a hang the fuzzer's -timeout reports.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/uExitStatus.h"
#include "fuzz/uPropertyCheck.h"
#include "poll/api/uApiEnergy.h"
#include "poll/api/uApiReadings.h"
#include "poll/export/uExport.h"
#include "poll/history/uHistoryStores.h"
#include "poll/report/uReport.h"

namespace tezora::fuzz {

// Counts what is written and keeps none of it.
class TDiscard : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Meters read over the API at most, so that an input costs a bounded time.
inline constexpr std::size_t ApiMeters = 4;

inline void RequireStatus(int status, const std::string& command, const std::string& err) {
  if (status != ExitOk && status != ExitNoInput && status != ExitUsage)
    throw ETzPropertyBroken(command + " ended with status " + std::to_string(status) + ": " + err);
  // A usage error of a history is a report over too many periods, nothing else.
  if (status == ExitUsage && err.find("periods") == std::string::npos)
    throw ETzPropertyBroken(command + " took the file for bad usage: " + err);
}

inline int RunCommand(int (*main)(int, const char* const[], std::ostream&, std::ostream&),
                      std::vector<const char*> argv, std::string& err) {
  TDiscard discard;
  std::ostream out(&discard);
  std::ostringstream errors;
  const int status = main(static_cast<int>(argv.size()), argv.data(), out, errors);
  err = errors.str();
  return status;
}

// The API's two history queries over each meter, as the status page asks
// them: the day of readings and the month of energy up to its last reading.
inline void QueryApi(const std::string& path) {
  try {
    const std::unique_ptr<THistoryReader> reader = OpenHistoryReader(path);
    THistoryReader& history = *reader;
    history.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::vector<std::string> meters = history.Meters();
    if (meters.size() > ApiMeters) meters.resize(ApiMeters);
    for (const std::string& meter : meters) {
      const auto span = history.TimeSpan(meter);
      // The page asks with times the API takes, from 1970 on: a damaged
      // time before it (down to the clock's least) is no query it makes.
      if (!span || span->second < TWallClock::time_point{}) continue;
      TReadingsQuery readings{meter, span->second - DefaultReadingSpan, span->second, 500};
      static_cast<void>(ReadingsJson(readings, MergeReadings(history, readings)));
      TReportOptions energy;
      energy.Meter = meter;
      energy.TimeZone = "UTC";
      energy.Until = span->second;
      energy.Since = span->second - DefaultEnergySpan;
      for (const TReportPeriod by : {TReportPeriod::Hour, TReportPeriod::Month}) {
        energy.By = by;
        static_cast<void>(EnergyJson(history, energy));
      }
    }
  } catch (const ETzHistory&) {
    // A 500 with the file's error, or a 503 past the deadline.
  } catch (const ETzReport&) {
    // A 400: a damaged time may put the month out of the clock's range.
  }
}

inline void RemoveHistoryFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(path + suffix);
}

inline void CheckHistoryBytes(std::string_view bytes, const std::string& path) {
  RemoveHistoryFiles(path);
  // Nothing left behind in the temporary folder, whatever the outcome.
  const struct TRemoved {
    const std::string& Path;
    ~TRemoved() { RemoveHistoryFiles(Path); }
  } removed{path};
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string err;
  const char* file = path.c_str();
  RequireStatus(
      RunCommand(ReportMain,
                 {"report", "--history", file, "--by", "month", "--csv", "--timezone", "UTC"}, err),
      "report", err);
  RequireStatus(RunCommand(ExportMain, {"export", "--history", file, "--json"}, err), "export",
                err);
  QueryApi(path);
}

// A file of this process's own, as several fuzzers may run side by side.
inline std::string FuzzHistoryPath() {
  return (std::filesystem::temp_directory_path() /
          ("tezora-fuzz-history-" + std::to_string(getpid()) + ".sqlite"))
      .string();
}

}  // namespace tezora::fuzz
