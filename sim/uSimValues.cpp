#include "sim/uSimValues.h"

#include <algorithm>

namespace tezora::sim {

std::int32_t KeptInField(std::int64_t value, std::int32_t base, std::int32_t ceiling) {
  const std::int64_t low = base >= 0 ? 0 : std::numeric_limits<std::int32_t>::min();
  const std::int64_t high = base <= ceiling ? ceiling : std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(value, low, high));
}

TSimValues ValuesOfMeter(const TSimValues& base, std::size_t index) {
  if (index == 0) return base;
  // Each quantity steps through its own cycle, phases out of step, so that
  // neighbouring meters differ in every value.
  const auto k = static_cast<std::int64_t>(index);
  TSimValues values;
  for (std::size_t phase = 0; phase < static_cast<std::size_t>(PhaseFields); ++phase) {
    const auto p = static_cast<std::int64_t>(phase);
    const std::int32_t voltage = base.Voltage[phase];
    const std::int32_t current = base.Current[phase];
    const std::int32_t factor = base.PowerFactor[phase];
    values.Voltage[phase] = KeptInField(voltage + (k + 3 * p) % 7 - 3, voltage, NoCeiling);
    values.Current[phase] =
        KeptInField(current * (50 + (7 * k + 13 * p) % 101) / 100, current, NoCeiling);
    values.PowerFactor[phase] = KeptInField(factor - (k + p) % 6, factor, PowerFactorCeiling);
  }
  for (std::size_t reg = 0; reg < EnergyRegisters; ++reg) {
    const std::uint64_t energy = base.Energy[reg];
    const std::uint64_t limit = energy <= std::numeric_limits<std::int32_t>::max()
                                    ? std::numeric_limits<std::int32_t>::max()
                                    : std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t step = 1000 + 250 * reg;
    values.Energy[reg] = static_cast<std::uint32_t>(std::min(energy + index * step, limit));
  }
  return values;
}

}  // namespace tezora::sim
