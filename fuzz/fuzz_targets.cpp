// libFuzzer target: a targets file of any bytes. It is taken whole or refused
// with ETzUsage; every meter taken is one a reading can use, and the file
// written back from the meters taken is taken as the same meters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/uTargetLine.h"
#include "protocol/uTezoraPacket.h"
#include "reading/uTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream file(std::string(reinterpret_cast<const char*>(data), size));
  tezora::TTargetList list;
  try {
    list.AddFile(file, "fuzz.txt");
  } catch (const tezora::ETzUsage&) {
    return 0;
  }
  // No meter on the first line, whose byte order mark the reader drops.
  std::string written = "# written back\n";
  for (const tezora::TMeterTarget& target : list.Targets()) {
    const bool usable = !target.Name.empty() && !target.Endpoint.Host.empty() &&
                        (target.Endpoint.Port != 0 || target.Endpoint.Host.starts_with('/')) &&
                        (!target.Net || *target.Net <= tezora::MaxNetAddress);
    if (!usable) std::abort();
    written += tezora::fuzz::TargetLine(target) + "\n";
  }
  std::istringstream again(written);
  tezora::TTargetList reread;
  try {
    reread.AddFile(again, "written.txt");
  } catch (const tezora::ETzUsage&) {
    std::abort();
  }
  if (reread.Targets() != list.Targets()) std::abort();
  return 0;
}
