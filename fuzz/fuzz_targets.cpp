// libFuzzer target: a targets file of any bytes. It is taken whole or refused
// with EUsage, and every meter taken is one a reading can use.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "uTargets.h"
#include "uTezoraPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream file(std::string(reinterpret_cast<const char*>(data), size));
  tezora::TTargetList list;
  try {
    list.AddFile(file, "fuzz.txt");
  } catch (const tezora::EUsage&) {
    return 0;
  }
  for (const tezora::TMeterTarget& target : list.Targets()) {
    const bool usable = !target.Name.empty() && !target.Endpoint.Host.empty() &&
                        (target.Endpoint.Port != 0 || target.Endpoint.Host.starts_with('/')) &&
                        (!target.Net || *target.Net <= tezora::MaxNetAddress);
    if (!usable) std::abort();
  }
  return 0;
}
