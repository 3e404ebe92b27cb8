// libFuzzer target: ParsePacket in both checksum modes, the round trip through
// BuildPacket and the parameter field readers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/uPacketCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tezora::fuzz::CheckPacketText({reinterpret_cast<const char*>(data), size});
  return 0;
}
