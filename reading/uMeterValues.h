#pragma once

// The fourteen values of a meter reading, one row each: what the reading
// cycle asks for and how it decodes it, where the window shows it, and how
// the machine outputs name it. Everything that handles the values walks this
// table, so that adding a value is adding a row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tezora {

enum class TPanel {
  VoltageA,
  VoltageB,
  VoltageC,
  CurrentA,
  CurrentB,
  CurrentC,
  PowerFactorA,
  PowerFactorB,
  PowerFactorC,
  Energy3T1,
  Energy3T2,
  Energy3T3,
  Energy2T1,
  Energy2T2,
};
inline constexpr int PanelCount = 14;
inline constexpr std::string_view NoValue = "---";

// The meter's limits, shared by the reading cycle and the simulated meter.
inline constexpr int PhaseFields = 3;  // fields of a voltage, current or power factor reply
inline constexpr std::int32_t PowerFactorCeiling = 100;  // hundredths; above it a reading shows 0
inline constexpr int FirstEnergyRegister = 6;
inline constexpr int LastEnergyRegister = 10;
inline constexpr std::size_t EnergyRegisters = LastEnergyRegister - FirstEnergyRegister + 1;
inline constexpr int EnergyEchoField = 0;   // an energy reply names its register first
inline constexpr int EnergyValueField = 1;  // then its value

enum class TQuantity { Voltage, Current, PowerFactor, Energy };

// The window's group boxes; the terminal table groups the values the same way.
enum class TValueBox { Instant, Energy3, Energy2 };

[[nodiscard]] constexpr std::string_view BoxTitle(TValueBox box) {
  switch (box) {
    case TValueBox::Instant:
      return "Моментни стойности";
    case TValueBox::Energy3:
      return "Тритарифно отчитане";
    case TValueBox::Energy2:
      return "Двутарифно отчитане";
  }
  return {};
}

struct TValueRow {
  TPanel Panel;
  std::string_view Key;        // stable name for machines: "voltage_a"
  std::string_view PanelName;  // the window's panel: "pnlVoltageA"
  TValueBox Box;
  std::string_view Line;    // the terminal table's line label ("U:", "T1:")
  std::string_view Column;  // its column within a line of several ("A"), else empty
  // The exchange: the reading group named in failure reasons (an energy
  // group adds its register), the progress message of its step, the command
  // and the reply field holding the value.
  std::string_view Group;
  std::string_view Progress;
  TQuantity Quantity;
  char Command;
  int Field;
  int Register;                  // the energy register asked for; 0 for the others
  int Decimals;                  // the wire carries the value times 10^Decimals
  std::string_view Unit;         // for machines: "V", "A", "" or "kWh"
  std::string_view CaptionUnit;  // written after the caption's number, when not empty
};

inline constexpr std::array<TValueRow, PanelCount> MeterValues{{
    // clang-format off
  {TPanel::VoltageA, "voltage_a", "pnlVoltageA", TValueBox::Instant, "U:", "A", "voltage", "Read voltage...", TQuantity::Voltage, 'U', 0, 0, 0, "V", "V"},
  {TPanel::VoltageB, "voltage_b", "pnlVoltageB", TValueBox::Instant, "U:", "B", "voltage", "Read voltage...", TQuantity::Voltage, 'U', 1, 0, 0, "V", "V"},
  {TPanel::VoltageC, "voltage_c", "pnlVoltageC", TValueBox::Instant, "U:", "C", "voltage", "Read voltage...", TQuantity::Voltage, 'U', 2, 0, 0, "V", "V"},
  {TPanel::CurrentA, "current_a", "pnlCurrentA", TValueBox::Instant, "I:", "A", "current", "Read current...", TQuantity::Current, 'I', 0, 0, 1, "A", "A"},
  {TPanel::CurrentB, "current_b", "pnlCurrentB", TValueBox::Instant, "I:", "B", "current", "Read current...", TQuantity::Current, 'I', 1, 0, 1, "A", "A"},
  {TPanel::CurrentC, "current_c", "pnlCurrentC", TValueBox::Instant, "I:", "C", "current", "Read current...", TQuantity::Current, 'I', 2, 0, 1, "A", "A"},
  {TPanel::PowerFactorA, "power_factor_a", "pnlPowerFactorA", TValueBox::Instant, "PF:", "A", "power factor", "Read power factor...", TQuantity::PowerFactor, 'F', 0, 0, 2, "", ""},
  {TPanel::PowerFactorB, "power_factor_b", "pnlPowerFactorB", TValueBox::Instant, "PF:", "B", "power factor", "Read power factor...", TQuantity::PowerFactor, 'F', 1, 0, 2, "", ""},
  {TPanel::PowerFactorC, "power_factor_c", "pnlPowerFactorC", TValueBox::Instant, "PF:", "C", "power factor", "Read power factor...", TQuantity::PowerFactor, 'F', 2, 0, 2, "", ""},
  {TPanel::Energy3T1, "energy3_t1", "pnlEnergy3T1", TValueBox::Energy3, "T1:", "", "energy", "Read energy 3...", TQuantity::Energy, 'N', EnergyValueField, 6, 3, "kWh", ""},
  {TPanel::Energy3T2, "energy3_t2", "pnlEnergy3T2", TValueBox::Energy3, "T2:", "", "energy", "Read energy 3...", TQuantity::Energy, 'N', EnergyValueField, 7, 3, "kWh", ""},
  {TPanel::Energy3T3, "energy3_t3", "pnlEnergy3T3", TValueBox::Energy3, "T3:", "", "energy", "Read energy 3...", TQuantity::Energy, 'N', EnergyValueField, 8, 3, "kWh", ""},
  {TPanel::Energy2T1, "energy2_t1", "pnlEnergy2T1", TValueBox::Energy2, "T1:", "", "energy", "Read energy 2...", TQuantity::Energy, 'N', EnergyValueField, 9, 3, "kWh", ""},
  {TPanel::Energy2T2, "energy2_t2", "pnlEnergy2T2", TValueBox::Energy2, "T2:", "", "energy", "Read energy 2...", TQuantity::Energy, 'N', EnergyValueField, 10, 3, "kWh", ""},
    // clang-format on
}};

[[nodiscard]] constexpr const TValueRow& ValueRow(TPanel panel) {
  return MeterValues[static_cast<std::size_t>(panel)];
}
[[nodiscard]] constexpr std::string_view PanelName(TPanel panel) {
  return ValueRow(panel).PanelName;
}

// Rows of one exchange (and of one progress step) stand together, so that a
// walk meets each exchange and each step once.
[[nodiscard]] constexpr bool SameExchange(const TValueRow& a, const TValueRow& b) {
  return a.Command == b.Command && a.Register == b.Register;
}

// The progress steps of a cycle: one per progress message, and the last one
// that fills the bar.
[[nodiscard]] constexpr int ProgressSteps() {
  int steps = 1;
  for (std::size_t i = 0; i < MeterValues.size(); ++i)
    steps += i == 0 || MeterValues[i].Progress != MeterValues[i - 1].Progress ? 1 : 0;
  return steps;
}

static_assert([] {
  for (std::size_t i = 0; i < MeterValues.size(); ++i) {
    const TValueRow& row = MeterValues[i];
    if (static_cast<std::size_t>(row.Panel) != i) return false;
    if (row.Quantity == TQuantity::Energy &&
        (row.Register < FirstEnergyRegister || row.Register > LastEnergyRegister))
      return false;
    if (row.Quantity != TQuantity::Energy && (row.Field < 0 || row.Field >= PhaseFields))
      return false;
  }
  return true;
}());

// A decoded value: Raw / 10^Decimals.
struct TMeterValue {
  std::int64_t Raw = 0;
  int Decimals = 0;

  bool operator==(const TMeterValue&) const = default;
};

// The value in fixed point with exactly Decimals digits after `separator`, as
// printf's "%.Nf" would show it, but built from the integer so that no binary
// fraction can round a digit away: {123456, 3} -> "123.456".
[[nodiscard]] std::string ValueText(TMeterValue value, std::string_view separator);

// The caption of a panel: the value as ValueText and its caption unit ("230 V").
[[nodiscard]] std::string ValueCaption(const TValueRow& row, TMeterValue value,
                                       std::string_view separator);

}  // namespace tezora
