#pragma once

// A finished reading in its three printed forms: the table for people, a
// JSON line and a CSV row for programs. Machine forms always use "." as the
// decimal separator; the table uses the one it is given.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uTimeText.h"
#include "formats/uJsonLine.h"
#include "reading/uMeterReading.h"

namespace tezora {

// A value as a JSON number: an integer when it has no decimals, else the
// number its exact decimal text names (123.456, 10.0); null when missing.
[[nodiscard]] TJson ValueJson(const std::optional<TMeterValue>& value);

// How CSV is written: "," between fields and "." in numbers, as programs read
// it, or ";" and "," as Excel expects it where the decimal separator is a
// comma (its files also start with a UTF-8 byte order mark, the writer's part).
struct TCsvStyle {
  char Separator = ',';
  std::string_view Decimal = ".";
};
inline constexpr TCsvStyle PlainCsv{};
inline constexpr TCsvStyle ExcelCsv{';', ","};
// What tells Excel that a CSV file is UTF-8.
inline constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";

// A text as one CSV field: as it is, or quoted with its quotes doubled when
// it holds the separator, a quote or a line break.
[[nodiscard]] std::string CsvField(std::string_view text, TCsvStyle style = PlainCsv);

// A CSV column's name: the value's key and its unit ("current_a_A").
[[nodiscard]] std::string CsvColumn(const TValueRow& row);

// A value's caption as the window would show it ("230 V", "---").
[[nodiscard]] std::string Caption(const TMeterReading& reading, std::size_t row,
                                  std::string_view separator);

[[nodiscard]] TJson ReadingJson(const TMeterReading& reading);
[[nodiscard]] std::string CsvHeader(TCsvStyle style = PlainCsv);
[[nodiscard]] std::string CsvRow(const TMeterReading& reading, TCsvStyle style = PlainCsv);
// A message as one CSV field, as the row's error: its bytes escaped, quoted
// when it needs to be; empty for none.
[[nodiscard]] std::string CsvText(const std::optional<std::string>& text,
                                  TCsvStyle style = PlainCsv);
// Several lines, grouped as the main window groups the panels, after a heading
// of the meter's name (when it is not its endpoint), endpoint, network number
// (when one was asked) and time.
[[nodiscard]] std::string ReadingTable(const TMeterReading& reading, std::string_view separator);

}  // namespace tezora
