#pragma once

// A meter as a line of a targets file, written so that it reads back as the
// same meter: the round trip the targets fuzzers check.

#include <string>

#include "reading/uMeterTarget.h"

namespace tezora::fuzz {

inline std::string TargetLine(const TMeterTarget& target) {
  std::string line = EndpointText(target.Endpoint);
  // Only in brackets is a host that starts like a quoted name read as a host.
  if (!target.Endpoint.IsSerial() && target.Endpoint.Host.starts_with("name=\"") &&
      !line.starts_with('['))
    line = "[" + target.Endpoint.Host + "]:" + std::to_string(target.Endpoint.Port);
  if (target.Net) line += " net=" + std::to_string(*target.Net);
  if (target.Endpoint.IsSerial()) {
    const TSerialSettings& s = target.Serial;
    line += " baud=" + std::to_string(s.Baud) + " data_bits=" + std::to_string(s.DataBits) +
            " parity=" +
            (s.Parity == TParity::None   ? "none"
             : s.Parity == TParity::Even ? "even"
                                         : "odd") +
            " stop_bits=" + std::to_string(s.StopBits);
  }
  // A meter named by its address has no name= of its own: written out, it
  // would clash with another meter of that address.
  if (target.Name == EndpointText(target.Endpoint)) return line;
  const bool quoted = target.Name.find_first_of(" \t#") != std::string::npos;
  line += quoted ? " name=\"" + target.Name + "\"" : " name=" + target.Name;
  return line;
}

}  // namespace tezora::fuzz
