#include "sim/uFaultMix.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace tezora::sim {

namespace {

// Decimal fractions such as 0.1 + 0.2 + 0.7 add up to a hair above 1 in
// binary, and 0.015 x 100 to a hair under 1.5.
constexpr double Tolerance = 1e-9;

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string Quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

std::size_t CountOf(double fraction, std::size_t meters) {
  return static_cast<std::size_t>(
      std::floor(fraction * static_cast<double>(meters) + 0.5 + Tolerance));
}

}  // namespace

std::vector<TFaultShare> ParseFaultMix(std::string_view text) {
  std::vector<TFaultShare> mix;
  double sum = 0;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t to = std::min(text.find(',', from), text.size());
    const std::string_view item = text.substr(from, to - from);
    from = to + 1;
    if (Trimmed(item).empty()) throw ETzBadFaultMix("an item of the mix is empty");
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      throw ETzBadFaultMix(Quoted(Trimmed(item)) + " is no MODE=FRACTION");
    }
    const std::string_view name = Trimmed(item.substr(0, equals));
    const std::string_view number = Trimmed(item.substr(equals + 1));
    const auto fault = FaultNamed(name);
    if (!fault) throw ETzBadFaultMix("no fault mode is called " + Quoted(name));
    if (std::ranges::find(mix, *fault, &TFaultShare::Fault) != mix.end()) {
      throw ETzBadFaultMix("fault mode " + Quoted(name) + " is given twice");
    }
    double fraction = -1;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), fraction);
    if (error != std::errc() || end != number.data() + number.size() ||
        !(fraction >= 0 && fraction <= 1)) {
      throw ETzBadFaultMix("the fraction of " + Quoted(name) + " is " + Quoted(number) +
                           ", not a number from 0 to 1");
    }
    sum += fraction;
    mix.push_back({*fault, fraction});
  }
  if (sum > 1 + Tolerance) {
    std::array<char, 32> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), sum).ptr;
    throw ETzBadFaultMix("the fractions add up to " + std::string(digits.data(), written) +
                         ", more than 1");
  }
  return mix;
}

std::vector<TSimFault> FaultsOfMeters(std::span<const TFaultShare> mix, std::size_t meters,
                                      TSimFault rest) {
  std::size_t total = 0;
  for (const TFaultShare& share : mix) total += CountOf(share.Fraction, meters);
  if (total > meters) {
    throw ETzBadFaultMix("the fractions round to " + std::to_string(total) + " meters of " +
                         std::to_string(meters));
  }
  std::vector<TSimFault> faults(meters, rest);
  // Each mode takes evenly spaced places among the meters still free, the
  // middle of each stretch, so no mode crowds at the start.
  std::vector<std::size_t> free(meters);
  for (std::size_t i = 0; i < meters; ++i) free[i] = i;
  for (const TFaultShare& share : mix) {
    const std::size_t count = CountOf(share.Fraction, meters);
    if (count == 0) continue;
    std::vector<bool> taken(free.size(), false);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = (2 * i + 1) * free.size() / (2 * count);
      taken[at] = true;
      faults[free[at]] = share.Fault;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < free.size(); ++i) {
      if (!taken[i]) free[kept++] = free[i];
    }
    free.resize(kept);
  }
  return faults;
}

}  // namespace tezora::sim
