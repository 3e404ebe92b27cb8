#pragma once

#include <string_view>

namespace tezora {

// Whether `a` and `b` are equal with ASCII letters in either case; other
// bytes must be equal. Reads the views' bytes only: a header value is a view
// that may end at its buffer's end.
[[nodiscard]] constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace tezora
