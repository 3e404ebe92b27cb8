#pragma once

// Whether a text is well-formed UTF-8: no overlong forms, no UTF-16
// surrogates, nothing past U+10FFFF.

#include <string_view>

namespace tezora {

[[nodiscard]] bool IsUtf8(std::string_view text) noexcept;

}  // namespace tezora
