#pragma once

// The query parameters of the JSON API, decoded, and the readers of their
// values. Every reader raises ETzApiParameter, which the API answers with 400.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uTimeText.h"
#include "protocol/uTezoraException.h"

namespace tezora {

class ETzApiParameter : public Exception {
 public:
  using Exception::Exception;
};

// Key and value, percent-decoded, in the order of the query.
using TApiParams = std::vector<std::pair<std::string, std::string>>;

// The values of the keys an endpoint takes; raises ETzApiParameter for any
// other key and for a key given twice.
class TApiArguments {
 public:
  TApiArguments(const TApiParams& params, std::initializer_list<std::string_view> keys);

  [[nodiscard]] std::optional<std::string> Text(std::string_view key) const;
  // A whole number in [least, most]; `fallback` when the key is absent.
  [[nodiscard]] std::size_t Count(std::string_view key, std::size_t fallback, std::size_t least,
                                  std::size_t most) const;
  // An RFC 3339 time ("2026-12-16T05:47:05.123Z", "2026-12-16T07:47:05+02:00")
  // or Unix seconds ("1765864025", "1765864025.5"); none when absent.
  [[nodiscard]] std::optional<TWallClock::time_point> Time(std::string_view key) const;

 private:
  std::vector<std::pair<std::string_view, std::optional<std::string>>> FValues;
};

// Those times alone, for the tests; raises ETzApiParameter naming `key`.
[[nodiscard]] TWallClock::time_point ParseApiTime(std::string_view key, std::string_view text);

}  // namespace tezora
