#pragma once

// The meters of one run: from the command line and from a targets file, one
// meter a line ("HOST:PORT [net=N] [name=TEXT]  # comment", or
// "serial:DEVICE [net=N] [baud=B] [data_bits=D] [parity=P] [stop_bits=S]
// [name=TEXT]"). Shared by tezora-read and the monitoring daemon.

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/uTezoraException.h"
#include "reading/uMeterTarget.h"

namespace tezora {

// What the user gave (a command line, a targets file) cannot be taken.
class ETzUsage : public Exception {
 public:
  using Exception::Exception;
};

// A whole number from `low` to `high`, digits only, or nothing.
[[nodiscard]] std::optional<std::int64_t> ParseWhole(std::string_view text, std::int64_t low,
                                                     std::int64_t high);

// A whole number from 1 to 65535, blanks around it allowed (the link's rule);
// raises ETzUsage otherwise.
[[nodiscard]] std::uint16_t ParsePort(std::string_view text);

// "host:port" or "[v6 address]:port" split, or nothing when the text holds no
// port or brackets around anything but an IPv6 address.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> TrySplitHostPort(
    std::string_view target);
// HOST alone: "[v6 address]" without its brackets, any other text without
// brackets as it is; raises ETzUsage for a bracket anywhere else.
[[nodiscard]] std::string ParseHost(std::string_view text);

// A network number from 0 to MaxNetAddress, digits only; raises ETzUsage naming
// the option ("--net", "net=") otherwise.
[[nodiscard]] std::uint8_t ParseNetNumber(std::string_view option, std::string_view text);

// A meter's "HOST:PORT", "[IPv6]:PORT" or "serial:/dev/ttyUSB0" as its
// endpoint (the host without brackets; a device at 9600 8N1); raises ETzUsage
// saying what is wrong with it.
[[nodiscard]] TMeterEndpoint ParseMeterAddress(std::string_view text);

// One line of a targets file: the meter it names, or nothing for a blank or
// comment line. Raises ETzUsage saying what is wrong with it. A name may be
// quoted (name="Kitchen meter") and then holds blanks and '#'.
[[nodiscard]] std::optional<TMeterTarget> ParseTargetLine(std::string_view line);

// The meters of a run, each once: a second meter at the same address, port
// and network number, or a second one of the same name= is refused. Meters
// that share an address and port form a bus, on which each needs its own
// network number: the broadcast number ("??", no net=) is refused there, as
// every meter of the bus would answer it at once. The meters of one serial
// device give it the same settings. Addresses are compared as
// written (letters in any case), not as resolved.
class TTargetList {
 public:
  // Raises ETzUsage when the meter or its name is already in the list; `origin`
  // says where it was given ("line 7", "the command line") for that message.
  void Add(TMeterTarget target, const std::string& origin);
  // Every line of a targets file; raises ETzUsage as "SOURCE:LINE: why".
  void AddFile(std::istream& in, std::string_view source);

  [[nodiscard]] const std::vector<TMeterTarget>& Targets() const noexcept { return FTargets; }

 private:
  std::vector<TMeterTarget> FTargets;
  std::map<std::string, std::string> FMeters;  // meter key -> where it was given
  struct TNameUse {
    std::string Origin;
    bool Named;  // by name=, not by its address
  };
  std::map<std::string, TNameUse> FNames;
  struct TLineUse {
    std::string Origin;      // of its first meter
    bool Broadcast;          // one of its meters has no network number
    TSerialSettings Serial;  // of its device, the same for every meter
  };
  std::map<std::string, TLineUse> FLines;  // by endpoint, letters in lower case
};

// "10.0.0.5:4001", "[::1]:4001 net=3": the meter as the messages name it.
[[nodiscard]] std::string TargetText(const TMeterTarget& target);

}  // namespace tezora
