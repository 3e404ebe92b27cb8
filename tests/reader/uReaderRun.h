/*
 * Runs ReaderMain inside the test process and gathers what it prints. RunReaderWith turns
 * arguments and a TRunSetup into the argv and TReaderIo that the reader takes, and hands back
 * status and both outputs as a TRun. Lines then splits an output for checking, SteadyMeter
 * configures a meter whose values tests can predict, and TTempFile gives a run a file of its own.
 */
#pragma once

// What the reader's tests share: tezora-read run in-process, its output in
// lines, a steady simulated meter and a temporary file.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "reader/uReader.h"
#include "sim/uListener.h"
#include "sim/uSimMeter.h"

namespace tezora {

using sim::TRefusingPort;
using sim::TSimConfig;
using sim::TSimFault;
using sim::TSimMeter;

struct TRun {
  // No result yet; RunReaderWith overwrites it with what ReaderMain returns.
  int Status = -1;
  std::string Out;
  std::string Err;
};

// What main() would hand in besides the command line.
struct TRunSetup {
  std::string Input;
  std::string Separator = ".";
  bool Terminal = false;
  const std::atomic<bool>* Stop = nullptr;
  bool OutHasContent = false;
};

inline TRun RunReaderWith(std::vector<std::string> args, TRunSetup setup = {}) {
  args.insert(args.begin(), "tezora-read");
  std::vector<const char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until ReaderMain
  // has returned.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in(setup.Input);
  TReaderIo io{out, err, in, setup.Separator, setup.Terminal, setup.Stop, setup.OutHasContent};
  TRun run;
  run.Status = ReaderMain(static_cast<int>(argv.size()), argv.data(), io);
  run.Out = out.str();
  run.Err = err.str();
  return run;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

inline TSimConfig SteadyMeter(TSimFault fault = TSimFault::None) {
  TSimConfig config;
  config.Drift = false;
  config.Greeting = "hello";
  config.Fault = fault;
  return config;
}

// A unique file in the temporary folder, removed at the end of the test.
class TTempFile {
 public:
  // Only picks the path, adding a random number to the name; the file exists once Write or the
  // code under test creates it.
  explicit TTempFile(std::string_view name)
      : FPath(std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(std::random_device{}()))) {}
  ~TTempFile() { std::filesystem::remove(FPath); }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  [[nodiscard]] std::string Path() const { return FPath.string(); }
  void Write(std::string_view text) const { std::ofstream(FPath, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string.
  [[nodiscard]] std::string Text() const {
    std::ifstream in(FPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path FPath;
};

}  // namespace tezora
