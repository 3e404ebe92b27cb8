#include "poll/text/uBcryptHash.h"

#include <algorithm>
#include <array>

namespace tezora {

namespace {

constexpr std::array<std::string_view, 3> Prefixes{"$2a$", "$2b$", "$2y$"};
constexpr int MinCost = 4;
constexpr int MaxCost = 31;
constexpr std::size_t SaltAndHash = 53;
static_assert(BcryptHashSize == 7 + SaltAndHash);

bool IsBcryptBase64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

std::optional<int> BcryptCost(std::string_view hash) noexcept {
  if (hash.size() != BcryptHashSize) return std::nullopt;
  if (std::ranges::find(Prefixes, hash.substr(0, 4)) == Prefixes.end()) return std::nullopt;
  const char tens = hash[4];
  const char ones = hash[5];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9' || hash[6] != '$') return std::nullopt;
  const int cost = (tens - '0') * 10 + (ones - '0');
  if (cost < MinCost || cost > MaxCost) return std::nullopt;
  if (!std::ranges::all_of(hash.substr(7), IsBcryptBase64)) return std::nullopt;
  return cost;
}

std::string UnmatchableBcryptHash(int cost) {
  const std::string digits = std::to_string(cost);
  return std::string(Prefixes[1]) + std::string(2 - digits.size(), '0') + digits + "$" +
         std::string(SaltAndHash, '.');
}

}  // namespace tezora
