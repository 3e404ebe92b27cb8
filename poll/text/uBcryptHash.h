#pragma once

// The form of a bcrypt hash as htpasswd -B writes it: "$2y$10$" (or $2a$,
// $2b$), a cost from 04 to 31, then 53 characters of bcrypt's base64.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tezora {

inline constexpr std::size_t BcryptHashSize = 60;

// The cost of a hash of that form; nothing for any other text.
[[nodiscard]] std::optional<int> BcryptCost(std::string_view hash) noexcept;

[[nodiscard]] inline bool IsBcryptHash(std::string_view hash) noexcept {
  return BcryptCost(hash).has_value();
}

// A hash of that form and `cost` (04 to 31) that no password matches.
[[nodiscard]] std::string UnmatchableBcryptHash(int cost);

}  // namespace tezora
