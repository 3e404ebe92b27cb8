// libFuzzer target: a meter's address and a serial device's settings. The
// first byte picks: even, the rest is an address ("HOST:PORT", "[IPv6]:PORT",
// "serial:DEVICE"), taken or refused with ETzUsage, and written back it is taken
// as the same endpoint; odd, the rest is one line of a targets file, and the
// line written back from the meter taken is taken as the same meter. Serial
// settings read from a meter's line are written as "9600 8N1" that names the
// same settings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/uEndpointText.h"
#include "fuzz/uTargetLine.h"
#include "link/uSerialSettings.h"
#include "reading/uTargets.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

void CheckAddress(std::string_view text) {
  tezora::TMeterEndpoint endpoint;
  try {
    endpoint = tezora::ParseMeterAddress(text);
  } catch (const tezora::ETzUsage&) {
    return;
  }
  Require(!endpoint.Host.empty());
  Require(endpoint.IsSerial() == text.starts_with(tezora::SerialScheme));
  Require(tezora::HostWithoutBrackets(endpoint.Host).size() <= endpoint.Host.size());
  try {
    Require(tezora::ParseMeterAddress(tezora::EndpointText(endpoint)) == endpoint);
  } catch (const tezora::ETzUsage&) {
    std::abort();
  }
}

// "9600 8N1" read back field by field with the parsers a targets file uses.
void CheckSettingsText(const tezora::TSerialSettings& settings) {
  const std::string text = tezora::SerialSettingsText(settings);
  const std::size_t blank = text.find(' ');
  Require(blank != std::string::npos && text.size() == blank + 4);
  const char parity = text[blank + 2];
  Require(tezora::ParseSerialBaud(text.substr(0, blank)) == settings.Baud);
  Require(tezora::ParseSerialDataBits(text.substr(blank + 1, 1)) == settings.DataBits);
  Require(tezora::ParseSerialParity(parity == 'N'   ? "none"
                                    : parity == 'E' ? "even"
                                                    : "odd") == settings.Parity);
  Require(tezora::ParseSerialStopBits(text.substr(blank + 3)) == settings.StopBits);
}

void CheckLine(std::string_view line) {
  std::optional<tezora::TMeterTarget> target;
  try {
    target = tezora::ParseTargetLine(line);
  } catch (const tezora::ETzUsage&) {
    return;
  }
  if (!target) return;
  if (target->Endpoint.IsSerial()) CheckSettingsText(target->Serial);
  try {
    Require(tezora::ParseTargetLine(tezora::fuzz::TargetLine(*target)) == target);
  } catch (const tezora::ETzUsage&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckAddress(text);
  } else {
    CheckLine(text);
  }
  return 0;
}
