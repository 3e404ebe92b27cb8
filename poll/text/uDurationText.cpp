#include "poll/text/uDurationText.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "common/uPlural.h"

namespace tezora {

namespace {

struct TUnit {
  std::int64_t Ms;
  std::string_view Suffix;
  std::string_view One;
  std::string_view Many;
};

// From the largest down.
constexpr std::array<TUnit, 4> Units{{{3600000, "h", "hour", "hours"},
                                      {60000, "m", "minute", "minutes"},
                                      {1000, "s", "second", "seconds"},
                                      {1, "ms", "millisecond", "milliseconds"}}};

}  // namespace

std::string DurationText(std::chrono::milliseconds duration) {
  std::int64_t rest = duration.count();
  if (rest <= 0) return "0";
  std::string text;
  for (const TUnit& unit : Units) {
    if (rest < unit.Ms) continue;
    text += std::to_string(rest / unit.Ms) + std::string(unit.Suffix);
    rest %= unit.Ms;
  }
  return text;
}

std::string SecondsText(std::chrono::milliseconds duration) {
  const std::int64_t ms = duration.count();
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + (fraction.empty() ? "" : "." + fraction) + " s";
}

std::string DurationWords(std::chrono::milliseconds duration) {
  const std::int64_t ms = duration.count();
  for (const TUnit& unit : Units) {
    if (unit.Ms == 1) break;
    if (ms > 0 && ms % unit.Ms == 0)
      return Plural(static_cast<std::uint64_t>(ms / unit.Ms), unit.One, unit.Many);
  }
  return SecondsText(duration);
}

}  // namespace tezora
