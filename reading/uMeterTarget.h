#pragma once

// A meter to read: where it is reached and which network number to ask.

#include <cstdint>
#include <optional>
#include <string>

#include "uEndpointText.h"

namespace tezora {

// Where a meter is reached: a TCP host and port. The meters of one endpoint
// share its line, on which one reading runs at a time.
struct TMeterEndpoint {
  std::string Host;  // a host name or address, without brackets
  std::uint16_t Port = 0;

  bool operator==(const TMeterEndpoint&) const = default;
};

// "10.0.0.5:4001", "[::1]:4001": the endpoint as messages name it, and the
// name of its line.
[[nodiscard]] inline std::string EndpointText(const TMeterEndpoint& endpoint) {
  return EndpointText(endpoint.Host, endpoint.Port);
}

// The line a meter is read on, which the meters of one endpoint share.
[[nodiscard]] inline std::string LineOf(const TMeterEndpoint& endpoint) {
  return EndpointText(endpoint);
}

struct TMeterTarget {
  std::string Name;  // as the outputs name it: name= of a targets file, else HOST:PORT
  TMeterEndpoint Endpoint;
  std::optional<std::uint8_t> Net;  // the meter's network number; none: "??", any meter

  bool operator==(const TMeterTarget&) const = default;
};

}  // namespace tezora
