#pragma once

// A meter to read: where it is and which network number to ask.

#include <cstdint>
#include <optional>
#include <string>

namespace tezora {

struct TMeterTarget {
  std::string Name;     // as the outputs name it: name= of a targets file, else HOST:PORT
  std::string Address;  // a host name or address, without brackets
  std::uint16_t Port = 0;
  std::optional<std::uint8_t> Net;  // the meter's network number; none: "??", any meter

  bool operator==(const TMeterTarget&) const = default;
};

}  // namespace tezora
