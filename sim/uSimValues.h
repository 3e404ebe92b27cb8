#pragma once

// How a simulated meter's values vary: between readings (drift) and between
// the meters of a fleet (by index). Both keep every value in its field.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "sim/uSimConfig.h"

namespace tezora::sim {

inline constexpr std::int32_t NoCeiling = std::numeric_limits<std::int32_t>::max();

// `value`, a variation of `base`, kept where a meter could show it: on the
// base's side of zero, inside 32 bits, and at or under `ceiling` unless the
// base itself lies above it.
[[nodiscard]] std::int32_t KeptInField(std::int64_t value, std::int32_t base, std::int32_t ceiling);

// The values of meter `index` of a fleet. Meter 0 has `base` itself; the
// others differ from it by index, so that a reader can tell them apart:
// voltages by up to 3 V, currents from half to one and a half times, power
// factors by up to 0.05 downwards, energy registers by index times 1 to 2 kWh.
// Energies stay under 2147483648 Wh (what a reader takes as a value) unless
// the base lies above it.
[[nodiscard]] TSimValues ValuesOfMeter(const TSimValues& base, std::size_t index);

}  // namespace tezora::sim
