#pragma once

// The command line of tezora-read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uExitStatus.h"
#include "link/uMeterLink.h"
#include "reading/uTargets.h"

namespace tezora {

// tezora-read's own statuses; bad usage is ExitUsage.
enum TExitStatus : int {
  ExitAllRead = ExitOk,
  ExitSomeMissing = 1,
  ExitNoConnection = 2,
};
// stdout could not be written (disk full, closed).
inline constexpr int ExitOutputFailed = ExitIoError;

// The largest --connect-timeout and --read-timeout, in milliseconds (ten minutes).
inline constexpr std::int64_t MaxTimeoutMs = 600000;

// The most meters read at once, and the number read at once unless told:
// enough to keep both ends busy with meters that greet, and few enough that
// a wave of meters that do not greet is read within its 200 ms wait for the
// next wave (tezora-poll's default too).
inline constexpr std::int64_t MaxConcurrency = 100000;
inline constexpr std::int64_t DefaultConcurrency = 256;

struct TReaderOptions {
  std::vector<TMeterTarget> Targets;       // from the command line, in their order
  std::optional<std::string> TargetsFile;  // "-" for standard input
  std::size_t Concurrency = DefaultConcurrency;
  std::optional<std::uint8_t> Net;  // --net: of the command line's meters and the simulated one
  bool Json = false;
  bool Csv = false;
  bool CsvExcel = false;  // with Csv: as Excel reads it where the decimal separator is a comma
  bool NoHeader = false;  // CSV without its header line
  bool Trace = false;
  bool Simulate = false;
  std::optional<double> WatchSeconds;
  std::optional<std::uint64_t> Count;
  std::optional<std::string> Parse;  // escaped packet text, or "-" for stdin
  TLinkTimeouts Timeouts;
};

// "host:port", "[v6 address]:port" into address (without brackets) and port
// text; raises ETzUsage when there is no port.
[[nodiscard]] std::pair<std::string, std::string> SplitHostPort(std::string_view target);

// A whole number of milliseconds from 1 to MaxTimeoutMs, digits only; raises
// ETzUsage naming the option otherwise.
[[nodiscard]] std::chrono::milliseconds ParseTimeout(std::string_view option,
                                                     std::string_view text);

struct TCommandLine {
  std::optional<TReaderOptions> Options;  // empty when the program is to end
  int ExitStatus = ExitAllRead;           // then with this status
};

// Help and version go to `out`, a usage error as one line to `err`.
[[nodiscard]] TCommandLine ParseCommandLine(int argc, const char* const argv[], std::ostream& out,
                                            std::ostream& err);

}  // namespace tezora
