#include "poll/api/uApiJson.h"

#include <array>
#include <cmath>

namespace tezora {

std::string JsonText(const TJson& json) {
  return json.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

std::string ErrorJson(std::string_view message) {
  return JsonText(TJson{{"error", message}});
}

double ValueNumber(TMeterValue value) {
  constexpr std::array<double, 10> Powers{1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const auto raw = static_cast<double>(value.Raw);
  if (value.Decimals >= 0 && value.Decimals < static_cast<int>(Powers.size()))
    return raw / Powers[static_cast<std::size_t>(value.Decimals)];
  return raw * std::pow(10.0, -value.Decimals);
}

}  // namespace tezora
