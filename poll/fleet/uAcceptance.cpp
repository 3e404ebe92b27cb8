/*
 * Sorts the values of a finished reading into those that may be published and those held back with
 * a reason. AsRead judges each value by itself through Publishable; TEnergyGuard::Accept starts
 * from that result and compares energies with the last accepted ones, so it needs one meter's
 * polls in order. The result refers to the reading without copying it, so the reading must outlive
 * it.
 */
#include "poll/fleet/uAcceptance.h"

#include <limits>
#include <vector>

namespace tezora {

namespace {

constexpr std::uint64_t JoulesPerWattHour = 3600;
constexpr int MaxTextDecimals = 18;  // ValueText's scale stays within 64 bits

// The value as the reasons quote it: "990.000 kWh".
std::string Quoted(const TValueRow& row, TMeterValue value) {
  // Scales outside 0 to 18 are quoted as an exponent: Raw 5 with Decimals -2 gives "5e2".
  std::string text = value.Decimals >= 0 && value.Decimals <= MaxTextDecimals
                         ? ValueText(value, ".")
                         : std::to_string(value.Raw) + "e" + std::to_string(-value.Decimals);
  if (!row.Unit.empty()) text.append(" ").append(row.Unit);
  return text;
}

}  // namespace

bool Publishable(const TValueRow& row, TMeterValue value) {
  // Negating as unsigned also holds for the lowest Raw, whose magnitude has no signed counterpart.
  const std::uint64_t magnitude = value.Raw < 0 ? 0 - static_cast<std::uint64_t>(value.Raw)
                                                : static_cast<std::uint64_t>(value.Raw);
  int decimals = value.Decimals;
  if (row.Quantity == TQuantity::Energy) {
    // Dividing the limit avoids overflowing the product: a magnitude up to 5124095576030431 still
    // fits 64 bits once multiplied by 3600.
    if (magnitude > std::numeric_limits<std::uint64_t>::max() / JoulesPerWattHour) return false;
    decimals -= 3;  // kWh to Wh
  }
  return decimals >= -MaxPublishedDecimals && decimals <= MaxPublishedDecimals;
}

std::size_t TAcceptedReading::HeldBack() const {
  std::size_t count = 0;
  for (const std::string& reason : Held) count += reason.empty() ? 0U : 1U;
  return count;
}

std::optional<std::string> TAcceptedReading::HeldText() const {
  std::vector<TGroupFailure> held;
  for (std::size_t i = 0; i < PanelCount; ++i)
    if (!Held[i].empty()) held.push_back({std::string(MeterValues[i].Key), Held[i]});
  if (held.empty()) return std::nullopt;
  return FailuresText(held);
}

std::optional<std::string> TAcceptedReading::ErrorText() const {
  std::optional<std::string> missing = MissingReason(Reading);
  const std::optional<std::string> held = HeldText();
  if (!missing || !held) return missing ? missing : held;
  return *missing + "; " + *held;
}

TAcceptedReading AsRead(const TMeterReading& reading) {
  TAcceptedReading accepted{reading, {}, {}};
  if (reading.ConnectError) return accepted;
  for (std::size_t i = 0; i < PanelCount; ++i) {
    const std::optional<TMeterValue>& value = reading.Values[i];
    // A value not read leaves both Values[i] and Held[i] empty, which tells it from one held back.
    if (!value) continue;
    if (Publishable(MeterValues[i], *value)) {
      accepted.Values[i] = value;
    } else {
      accepted.Held[i] =
          "the value read, " + Quoted(MeterValues[i], *value) + ", cannot be published exactly";
    }
  }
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
    const TValueRow& row = MeterValues[i];
    if (row.Quantity != TQuantity::Energy) continue;
    std::optional<TMeterValue>& fresh = accepted.Values[i];
    std::optional<TMeterValue>& kept = FKept[i];
    // Raw counts can be ordered only at the same scale; an equal energy passes.
    if (fresh && kept && fresh->Decimals == kept->Decimals && fresh->Raw < kept->Raw) {
      accepted.Held[i] = Quoted(row, *fresh) + " is below the last " + Quoted(row, *kept);
      // Emptying it makes this poll count as missed below. With 1000.000 kept, 990.000 is held
      // back three times; the third drops the kept energy, and the fourth 990.000 is accepted.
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
