#pragma once

// tezora-read without its process: everything but the locale, the signals and
// the terminal test, which main() hands in, so tests run it in-process.

#include <atomic>
#include <istream>
#include <ostream>
#include <string>

#include "reader/uReaderOptions.h"

namespace tezora {

struct TReaderIo {
  std::ostream& Out;
  std::ostream& Err;
  std::istream& In;
  std::string DecimalSeparator = ".";       // of the user's locale, for the table
  bool ErrIsTerminal = false;               // progress is shown only then
  const std::atomic<bool>* Stop = nullptr;  // set by Ctrl-C: end after the current reading
  bool OutHasContent = false;               // Out appends to a log: no CSV header
};

// Runs a parsed command line; returns the exit status.
[[nodiscard]] int RunReader(const TReaderOptions& options, TReaderIo& io);

// Parses the command line and runs it; returns the exit status.
[[nodiscard]] int ReaderMain(int argc, const char* const argv[], TReaderIo& io);

}  // namespace tezora
