// Replays the seed corpora of tezora-poll's fuzz targets and every input the
// fuzzers once crashed on or hung with.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "uHistoryCheck.h"
#include "uHttpCheck.h"

namespace tezora {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Calls `check` with each input of the target's corpus and crash folder.
template <typename TCheck>
int Replay(const std::string& target, const TCheck& check) {
  int replayed = 0;
  for (const fs::path& dir :
       {fs::path(TEZORA_FUZZ_CORPUS_DIR) / target, fs::path(TEZORA_FUZZ_CRASH_DIR) / target}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_NO_THROW(check(ReadFile(entry.path())));
      ++replayed;
    }
  }
  return replayed;
}

TEST(PollFuzzInputs, HttpReplayWithoutFault) {
  EXPECT_GT(Replay("fuzz_http", [](const std::string& input) { fuzz::CheckHttpInput(input); }), 0);
}

TEST(PollFuzzInputs, HistoryReplayWithoutFault) {
  const std::string path = fuzz::FuzzHistoryPath();
  EXPECT_GT(Replay("fuzz_history",
                   [&](const std::string& input) { fuzz::CheckHistoryBytes(input, path); }),
            0);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

}  // namespace
}  // namespace tezora
