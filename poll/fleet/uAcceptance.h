#pragma once

// The step between a finished reading and the outputs: what of it may be
// published. It is the one place that decides; every output takes its word.
//
// A value is held back, with its reason, when the outputs cannot carry it
// exactly (an energy beyond 64 bits of joules, more than
// MaxPublishedDecimals decimals either way), and when it is an energy below
// the one kept: an energy register only counts up, so a lower one is no
// reading of it, and no published counter may go down. The fleet counts a
// value held back as a reply error, MQTT leaves it out of the state and says
// why in its error, the history stores it as read with the reason. The kept
// energy goes after MissedPollsToDrop polls without one, as when a meter is
// exchanged, and a lower energy is then taken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "reading/uMeterReading.h"

namespace tezora {

// Polls in a row without a value after which a value kept is gone.
inline constexpr int MissedPollsToDrop = 3;

// The most decimals, either way, of a value in its metric's base unit (an
// energy's kWh as Wh) that the outputs print exactly.
inline constexpr int MaxPublishedDecimals = 30;

// The outputs can carry the value of that row exactly.
[[nodiscard]] bool Publishable(const TValueRow& row, TMeterValue value);

// A finished reading as the outputs take it.
struct TAcceptedReading {
  const TMeterReading& Reading;  // as read
  TMeterValues Values;           // those that may be published; none when not reached
  // Why each value read was held back ("990.000 kWh is below the last
  // 1000.000 kWh"); empty for one published or not read.
  std::array<std::string, PanelCount> Held;

  [[nodiscard]] std::size_t HeldBack() const;
  // "energy3_t1: 990.000 kWh is below the last 1000.000 kWh; ..." by key, in
  // the form of FailuresText; none when nothing was held back.
  [[nodiscard]] std::optional<std::string> HeldText() const;
  // Why values are missing from the published ones: MissingReason, then
  // HeldText; none when every value is published.
  [[nodiscard]] std::optional<std::string> ErrorText() const;
};

// A reading taken as it came, as /probe shows one: only what cannot be
// published is held back.
[[nodiscard]] TAcceptedReading AsRead(const TMeterReading& reading);

// The acceptance of one meter's readings.
class TEnergyGuard {
 public:
  // The energies a previous run accepted last (other values are ignored): a
  // lower energy is held back by them as by one kept.
  void Restore(const TMeterValues& last);
  [[nodiscard]] TAcceptedReading Accept(const TMeterReading& reading);

 private:
  TMeterValues FKept;                              // energies only, each one accepted
  std::array<std::uint8_t, PanelCount> FMissed{};  // polls since each was kept
};

}  // namespace tezora
