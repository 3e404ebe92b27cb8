#pragma once

// Which meters of a fleet misbehave, and how: a mix of fault modes by share.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/uTezoraException.h"
#include "sim/uSimConfig.h"

namespace tezora::sim {

class ETzBadFaultMix : public Exception {
 public:
  using Exception::Exception;
};

struct TFaultShare {
  TSimFault Fault;
  double Fraction;

  bool operator==(const TFaultShare&) const = default;
};

// "silent=0.01,reset=0.02": fault modes by their names, each at most once,
// with fractions from 0 to 1 that add up to at most 1. Raises ETzBadFaultMix
// saying what is wrong.
[[nodiscard]] std::vector<TFaultShare> ParseFaultMix(std::string_view text);

// The fault mode of each of `meters` meters: each share's mode goes to
// exactly round(fraction x meters) of them (halves up), spread evenly over
// the indexes; the others get `rest`. Raises ETzBadFaultMix when the rounded
// counts add up to more than `meters`.
[[nodiscard]] std::vector<TSimFault> FaultsOfMeters(std::span<const TFaultShare> mix,
                                                    std::size_t meters, TSimFault rest);

}  // namespace tezora::sim
