#pragma once

// A meter's reading as the history benchmarks fabricate it: every value read,
// voltages, currents and power factors at random within a meter's usual
// range, and energies that count up by 7 Wh a round.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "reading/uMeterReading.h"

namespace tezora {

inline TMeterReading FabricatedReading(const std::string& meter, TWallClock::time_point time,
                                       std::int64_t round, std::mt19937& random) {
  TMeterReading reading;
  reading.Target.Name = meter;
  reading.Target.Endpoint.Host = "10.0.0.5";
  reading.Target.Endpoint.Port = 4001;
  reading.Time = time;
  reading.Duration = std::chrono::milliseconds(180);
  const auto pick = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  for (std::size_t i = 0; i < PanelCount; ++i) {
    const TValueRow& row = MeterValues[i];
    const std::int64_t raw = row.Quantity == TQuantity::Voltage       ? pick(225, 235)
                             : row.Quantity == TQuantity::Current     ? pick(0, 800)
                             : row.Quantity == TQuantity::PowerFactor ? pick(80, 100)
                                                                      : 40000000 + round * 7;
    reading.Values[i] = TMeterValue{raw, row.Decimals};
  }
  return reading;
}

}  // namespace tezora
