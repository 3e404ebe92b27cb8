// Replays the fuzz seed corpus and every input the fuzzer once crashed on.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "fuzz/uPacketCheck.h"

namespace tezora {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PacketFuzzInputs, ReplayWithoutFault) {
  int replayed = 0;
  for (const fs::path dir : {TEZORA_FUZZ_CORPUS_DIR, TEZORA_FUZZ_CRASH_DIR}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_NO_THROW(fuzz::CheckPacketText(ReadFile(entry.path())));
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace tezora
