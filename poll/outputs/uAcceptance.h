#pragma once

// The step between a finished reading and the outputs: what of it may be
// published. An energy register only counts up, so an energy below the one
// kept is no reading of it: it is held back, and counted as a reply error
// by the metrics, so that no published counter goes down. The kept energy
// goes after MissedPollsToDrop polls without one, as when a meter is
// exchanged, and a lower energy is then taken.

#include <array>
#include <cstddef>
#include <cstdint>

#include "uMeterReading.h"

namespace tezora {

// Polls in a row without a value after which a value kept is gone.
inline constexpr int MissedPollsToDrop = 3;

// A finished reading as the outputs take it.
struct TAcceptedReading {
  const TMeterReading& Reading;  // as read
  TMeterValues Values;           // those that may be published; none when not reached
  std::size_t HeldBack = 0;      // energies held back
};

// A reading taken as it came, as /probe shows one.
[[nodiscard]] TAcceptedReading AsRead(const TMeterReading& reading);

// The acceptance of one meter's readings.
class TEnergyGuard {
 public:
  // The energies a previous run read last (other values are ignored): a
  // lower energy is held back by them as by one kept.
  void Restore(const TMeterValues& last);
  [[nodiscard]] TAcceptedReading Accept(const TMeterReading& reading);

 private:
  TMeterValues FKept;                              // energies only
  std::array<std::uint8_t, PanelCount> FMissed{};  // polls since each was kept
};

}  // namespace tezora
