#pragma once

// A meter to read: where it is reached and which network number to ask.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uEndpointText.h"
#include "link/uSerialSettings.h"

namespace tezora {

// Where a meter is reached: a TCP host and port, or a serial device: its path
// as Host and no port (0, which no TCP port is). The meters of one endpoint
// share its line, on which one reading runs at a time.
struct TMeterEndpoint {
  std::string Host;  // a host name or address, without brackets; or a device's path
  std::uint16_t Port = 0;

  [[nodiscard]] bool IsSerial() const noexcept { return Port == 0; }

  bool operator==(const TMeterEndpoint&) const = default;
};

// "10.0.0.5:4001", "[::1]:4001", "serial:/dev/ttyUSB0": the endpoint as
// messages name it, and the name of its line.
[[nodiscard]] inline std::string EndpointText(const TMeterEndpoint& endpoint) {
  if (endpoint.IsSerial()) return SerialDeviceText(endpoint.Host);
  return EndpointText(endpoint.Host, endpoint.Port);
}

// The address column of the outputs, beside the port: the host, or
// "serial:/dev/ttyUSB0", which has no port.
[[nodiscard]] inline std::string AddressText(const TMeterEndpoint& endpoint) {
  return endpoint.IsSerial() ? SerialDeviceText(endpoint.Host) : endpoint.Host;
}

// The line a meter is read on, which the meters of one endpoint share.
[[nodiscard]] inline std::string LineOf(const TMeterEndpoint& endpoint) {
  return EndpointText(endpoint);
}

struct TMeterTarget {
  std::string Name;  // as the outputs name it: name= of a targets file, else HOST:PORT
  TMeterEndpoint Endpoint;
  std::optional<std::uint8_t> Net;  // the meter's network number; none: "??", any meter
  TSerialSettings Serial{};         // of its device, when the endpoint is one

  bool operator==(const TMeterTarget&) const = default;
};

}  // namespace tezora
