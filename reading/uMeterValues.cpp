#include "reading/uMeterValues.h"

#include <charconv>

namespace tezora {

std::string ValueText(TMeterValue value, std::string_view separator) {
  std::uint64_t scale = 1;
  for (int i = 0; i < value.Decimals; ++i) scale *= 10;
  // Unsigned, so that the smallest int64 has a magnitude too.
  const std::uint64_t magnitude = value.Raw < 0 ? 0 - static_cast<std::uint64_t>(value.Raw)
                                                : static_cast<std::uint64_t>(value.Raw);
  char digits[24];
  std::string text;
  if (value.Raw < 0) text.push_back('-');
  const auto whole = std::to_chars(digits, digits + sizeof digits, magnitude / scale);
  text.append(digits, whole.ptr);
  if (value.Decimals > 0) {
    text.append(separator);
    const auto fraction = std::to_chars(digits, digits + sizeof digits, magnitude % scale);
    text.append(static_cast<std::size_t>(value.Decimals - (fraction.ptr - digits)), '0');
    text.append(digits, fraction.ptr);
  }
  return text;
}

std::string ValueCaption(const TValueRow& row, TMeterValue value, std::string_view separator) {
  std::string caption = ValueText(value, separator);
  if (!row.CaptionUnit.empty()) caption.append(" ").append(row.CaptionUnit);
  return caption;
}

}  // namespace tezora
