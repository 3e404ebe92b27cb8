#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tezora {

// "127.0.0.1:4001", "meter:4001", "[::1]:4001", "[serial]:4001": as a meter's
// address is given.
[[nodiscard]] std::string EndpointText(std::string_view host, std::uint16_t port);

// The host with the brackets of "[::1]" removed; any other text, "[a]" too,
// unchanged.
[[nodiscard]] std::string_view HostWithoutBrackets(std::string_view host);

}  // namespace tezora
