/*
 * Turns one meter reading into output: a JSON object, a CSV row with its matching header, or a
 * table to be read on a terminal. Values are found by row number, the same index in MeterValues,
 * which describes them, and in the reading's Values, so both must keep one order. A missing value
 * becomes null in JSON, an empty field in CSV and the NoValue text in captions and the table.
 */
#include "formats/uReadingOutput.h"

#include <charconv>

#include "link/uTezoraClient.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace {

// Pads by display width, not bytes, so that UTF-8 captions line up. Text wider than the column is
// kept whole; the comparison also keeps the unsigned subtraction from wrapping.
std::string PadLeft(std::string_view text, std::size_t width) {
  const std::size_t shown = DisplayWidth(text);
  return std::string(shown < width ? width - shown : 0, ' ') + std::string(text);
}

// LabelWidth includes the two blanks of indent before a line's label.
constexpr std::size_t LabelWidth = 6;
constexpr std::size_t ValueWidth = 11;

}  // namespace

TJson ValueJson(const std::optional<TMeterValue>& value) {
  if (!value) return nullptr;
  // Kept an integer, since a double would print with a trailing ".0".
  if (value->Decimals == 0) return value->Raw;
  // The double nearest to the exact text: JSON prints the shortest text that
  // reads back as that double, which for up to 15 significant digits (a
  // 32-bit field has 10) is the exact text without its trailing zeros.
  const std::string text = ValueText(*value, ".");
  // from_chars accepts only "." as the decimal sign, whatever the locale, so the text above is
  // made with it and not with a caller's separator.
  double number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

std::string CsvField(std::string_view text, TCsvStyle style) {
  // The closing NUL ends the set for find_first_of, which takes it as a C string.
  const char special[] = {style.Separator, '"', '\r', '\n', '\0'};
  if (text.find_first_of(special) == std::string_view::npos) return std::string(text);
  std::string field = "\"";
  // A quote inside the field is doubled: a"b becomes "a""b".
  for (const char c : text) field += c == '"' ? std::string("\"\"") : std::string(1, c);
  return field + '"';
}

std::string CsvColumn(const TValueRow& row) {
  std::string column(row.Key);
  if (!row.Unit.empty()) column.append("_").append(row.Unit);
  return column;
}

std::string Caption(const TMeterReading& reading, std::size_t row, std::string_view separator) {
  const auto& value = reading.Values[row];
  return value ? ValueCaption(MeterValues[row], *value, separator) : std::string(NoValue);
}

TJson ReadingJson(const TMeterReading& reading) {
  // Built item by item: a fleet writes one of these per meter, and brace
  // lists would copy every item once more.
  TJson panels = TJson::array();
  TJson values = TJson::object();
  for (std::size_t i = 0; i < PanelCount; ++i) {
    TJson panel = TJson::object();
    panel["name"] = MeterValues[i].PanelName;
    panel["caption"] = Caption(reading, i, ".");
    panel["value"] = ValueJson(reading.Values[i]);
    // Copied before the panel is moved into the array on the next step, which leaves it empty.
    values[std::string(MeterValues[i].Key)] = panel["value"];
    panels.push_back(std::move(panel));
  }
  TJson json = TJson::object();
  const TMeterTarget& target = reading.Target;
  json["name"] = target.Name;
  json["address"] = AddressText(target.Endpoint);
  // Both branches are wrapped in TJson because nullptr and a number have no common type.
  json["port"] = target.Endpoint.IsSerial() ? TJson(nullptr) : TJson(target.Endpoint.Port);
  json["net"] = target.Net ? TJson(*target.Net) : TJson(nullptr);
  json["timestamp"] = IsoUtc(reading.Time);
  json["panels"] = std::move(panels);
  json["values"] = std::move(values);
  const auto error = MissingReason(reading);
  json["error"] = error ? TJson(*error) : TJson(nullptr);
  return json;
}

// The columns must stay in the order in which CsvRow writes its fields.
std::string CsvHeader(TCsvStyle style) {
  const char comma = style.Separator;
  std::string header = "timestamp";
  for (const std::string_view column : {"name", "address", "port", "net"})
    header.append(1, comma).append(column);
  for (const TValueRow& row : MeterValues) header.append(1, comma).append(CsvColumn(row));
  return header.append(1, comma).append("error");
}

std::string CsvRow(const TMeterReading& reading, TCsvStyle style) {
  const TMeterTarget& target = reading.Target;
  const char comma = style.Separator;
  std::string row = IsoUtc(reading.Time) + comma + CsvField(target.Name, style) + comma +
                    CsvField(AddressText(target.Endpoint), style) + comma +
                    (target.Endpoint.IsSerial() ? "" : std::to_string(target.Endpoint.Port)) +
                    comma + (target.Net ? std::to_string(*target.Net) : "");
  // A missing value still gets its separator, so later columns stay in place. Values are not
  // quoted, so the style's decimal sign must differ from its separator.
  for (const auto& value : reading.Values)
    row += comma + (value ? ValueText(*value, style.Decimal) : "");
  return row + comma + CsvText(MissingReason(reading), style);
}

std::string CsvText(const std::optional<std::string>& text, TCsvStyle style) {
  // Escaped, so that any byte of the message keeps the row on one line.
  return CsvField(text ? EscapePacketText(*text, true) : "", style);
}

std::string ReadingTable(const TMeterReading& reading, std::string_view separator) {
  const TMeterTarget& target = reading.Target;
  const std::string endpoint = EndpointText(target.Endpoint);
  std::string table = target.Name != endpoint ? EscapePacketText(target.Name, true) + "  " : "";
  table += endpoint;
  if (target.Net) table += " net " + std::to_string(*target.Net);
  table += "  " + IsoUtc(reading.Time) + "\n";
  // One line per line label of a box: the phases side by side, a tariff alone.
  for (std::size_t first = 0; first < MeterValues.size();) {
    // Rows are grouped only while neighbours share box and line, so MeterValues must keep such
    // rows adjacent.
    const TValueRow& head = MeterValues[first];
    std::size_t end = first + 1;
    while (end < MeterValues.size() && MeterValues[end].Box == head.Box &&
           MeterValues[end].Line == head.Line)
      ++end;
    if (first == 0 || MeterValues[first - 1].Box != head.Box) {
      table += "\n" + std::string(BoxTitle(head.Box)) + "\n";
      // Column captions come from the box's first line alone and stand over all its lines.
      if (!head.Column.empty()) {
        table += std::string(LabelWidth, ' ');
        for (std::size_t i = first; i < end; ++i)
          table += PadLeft(MeterValues[i].Column, ValueWidth);
        table += "\n";
      }
    }
    // The label may take at most 4 bytes, or the unsigned width would wrap; a 2-byte label gets 2
    // blanks after it, so the values start after column 6.
    table += "  " + std::string(head.Line) + std::string(LabelWidth - 2 - head.Line.size(), ' ');
    for (std::size_t i = first; i < end; ++i) {
      table += PadLeft(Caption(reading, i, separator), ValueWidth);
      // The unit of a value whose caption does not carry it.
      if (reading.Values[i] && MeterValues[i].CaptionUnit.empty() && !MeterValues[i].Unit.empty())
        table.append(" ").append(MeterValues[i].Unit);
    }
    table += "\n";
    first = end;
  }
  return table;
}

}  // namespace tezora
