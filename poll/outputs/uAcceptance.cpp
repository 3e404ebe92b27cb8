#include "uAcceptance.h"

namespace tezora {

TAcceptedReading AsRead(const TMeterReading& reading) {
  TAcceptedReading accepted{reading, {}, 0};
  if (!reading.ConnectError) accepted.Values = reading.Values;
  return accepted;
}

void TEnergyGuard::Restore(const TMeterValues& last) {
  for (std::size_t i = 0; i < PanelCount; ++i) {
    if (MeterValues[i].Quantity != TQuantity::Energy || !last[i]) continue;
    FKept[i] = last[i];
    FMissed[i] = 0;
  }
}

TAcceptedReading TEnergyGuard::Accept(const TMeterReading& reading) {
  TAcceptedReading accepted = AsRead(reading);
  for (std::size_t i = 0; i < PanelCount; ++i) {
    if (MeterValues[i].Quantity != TQuantity::Energy) continue;
    std::optional<TMeterValue>& fresh = accepted.Values[i];
    std::optional<TMeterValue>& kept = FKept[i];
    if (fresh && kept && fresh->Decimals == kept->Decimals && fresh->Raw < kept->Raw) {
      ++accepted.HeldBack;
      fresh.reset();
    }
    if (fresh) {
      kept = fresh;
      FMissed[i] = 0;
    } else if (kept && ++FMissed[i] >= MissedPollsToDrop) {
      kept.reset();
    }
  }
  return accepted;
}

}  // namespace tezora
