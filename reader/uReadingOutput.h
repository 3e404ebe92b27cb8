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
  std::string Address;
  std::uint16_t Port = 0;
  TWallClock::time_point Time;
  std::string DecimalSeparator;  // the one the captions were made with
  std::array<std::string, PanelCount> Captions;
  // Why values are missing: the client's message when the meter was not
  // reached, else the failures of the groups left empty.
  std::optional<std::string> Error;
};

// The number of a caption with "." as the decimal separator and without its
// unit ("10.1" for "10,1 A" made with ","); empty for "---".
[[nodiscard]] std::string CaptionNumberText(std::string_view caption,
                                            std::string_view decimalSeparator);

// The number of a caption as JSON: an integer, a fraction or null.
[[nodiscard]] TJson CaptionValue(std::string_view caption, std::string_view decimalSeparator);

[[nodiscard]] int MissingValues(const TReading& reading);

[[nodiscard]] TJson ReadingJson(const TReading& reading);
[[nodiscard]] std::string CsvHeader();
[[nodiscard]] std::string CsvRow(const TReading& reading);
// Several lines, grouped as the main window groups the panels.
[[nodiscard]] std::string ReadingTable(const TReading& reading);

}  // namespace tezora
