#pragma once

// One finished reading and its three printed forms: the table for people, a
// JSON line and a CSV row for programs. Machine forms always use "." as the
// decimal separator; the table shows the captions as the cycle made them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "uJsonLine.h"
#include "uReadingCycle.h"
#include "uTimeText.h"

namespace tezora {

struct TReading {
  std::string Name;  // the meter's name (its HOST:PORT unless it was given one)
  std::string Address;
  std::uint16_t Port = 0;
  std::optional<std::uint8_t> Net;  // the network number asked; none: "??"
  TWallClock::time_point Time;
  std::array<std::string, PanelCount> Captions;
  std::array<std::optional<TMeterValue>, PanelCount> Values;
  // Why values are missing: the client's message when the meter was not
  // reached, else the failures of the groups left empty.
  std::optional<std::string> Error;
};

// A value as a JSON number: an integer when it has no decimals, else the
// number its exact decimal text names (123.456, 10.0); null when missing.
[[nodiscard]] TJson ValueJson(const std::optional<TMeterValue>& value);

// A CSV column's name: the value's key and its unit ("current_a_A").
[[nodiscard]] std::string CsvColumn(const TValueRow& row);

[[nodiscard]] int MissingValues(const TReading& reading);

[[nodiscard]] TJson ReadingJson(const TReading& reading);
[[nodiscard]] std::string CsvHeader();
[[nodiscard]] std::string CsvRow(const TReading& reading);
// Several lines, grouped as the main window groups the panels, after a heading
// of the meter's name (when it is not its endpoint), endpoint, network number
// (when one was asked) and time.
[[nodiscard]] std::string ReadingTable(const TReading& reading);

}  // namespace tezora
