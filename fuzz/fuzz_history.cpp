// libFuzzer target: a history file of any bytes, read by report, export and
// the JSON API (see uHistoryCheck.h). Seeds are small histories the daemon
// wrote, so that the fuzzer mutates their pages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/uHistoryCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = tezora::fuzz::FuzzHistoryPath();
  tezora::fuzz::CheckHistoryBytes({reinterpret_cast<const char*>(data), size}, path);
  return 0;
}
