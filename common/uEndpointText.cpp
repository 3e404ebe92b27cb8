#include "common/uEndpointText.h"

namespace tezora {

std::string EndpointText(std::string_view host, std::uint16_t port) {
  // A host named serial is bracketed too: "serial:4001" names a serial device.
  const bool bracketed = host.find(':') != std::string_view::npos || host == "serial";
  return (bracketed ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
         std::to_string(port);
}

std::string_view HostWithoutBrackets(std::string_view host) {
  // Brackets belong around an IPv6 address alone, whose text holds colons.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      host.find(':') != std::string_view::npos)
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace tezora
