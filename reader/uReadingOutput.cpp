#include "uReadingOutput.h"

#include <charconv>

#include "uPacketText.h"
#include "uTezoraClient.h"

namespace tezora {

namespace {

std::string_view Caption(const TReading& reading, TPanel panel) {
  return reading.Captions[static_cast<std::size_t>(panel)];
}

std::string PadLeft(std::string_view text, std::size_t width) {
  const std::size_t shown = DisplayWidth(text);
  return std::string(shown < width ? width - shown : 0, ' ') + std::string(text);
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string field = "\"";
  for (const char c : text) field += c == '"' ? std::string("\"\"") : std::string(1, c);
  return field + '"';
}

constexpr std::size_t LabelWidth = 6;
constexpr std::size_t ValueWidth = 11;

}  // namespace

std::string CaptionNumberText(std::string_view caption, std::string_view decimalSeparator) {
  if (caption == NoValue) return {};
  std::string number(caption.substr(0, caption.find(' ')));
  if (const auto at = number.find(decimalSeparator);
      !decimalSeparator.empty() && at != std::string::npos) {
    number.replace(at, decimalSeparator.size(), ".");
  }
  return number;
}

TJson CaptionValue(std::string_view caption, std::string_view decimalSeparator) {
  const std::string number = CaptionNumberText(caption, decimalSeparator);
  const char* first = number.data();
  const char* last = first + number.size();
  if (number.find('.') == std::string::npos) {
    std::int64_t whole = 0;
    const auto [end, error] = std::from_chars(first, last, whole);
    if (error == std::errc() && end == last && first != last) return whole;
  } else {
    double fraction = 0;
    const auto [end, error] = std::from_chars(first, last, fraction);
    if (error == std::errc() && end == last) return fraction;
  }
  return nullptr;
}

int MissingValues(const TReading& reading) {
  int missing = 0;
  for (const auto& caption : reading.Captions) missing += caption == NoValue ? 1 : 0;
  return missing;
}

TJson ReadingJson(const TReading& reading) {
  TJson panels = TJson::array();
  for (std::size_t i = 0; i < PanelCount; ++i) {
    panels.push_back({{"name", PanelNames[i]},
                      {"caption", reading.Captions[i]},
                      {"value", CaptionValue(reading.Captions[i], reading.DecimalSeparator)}});
  }
  return {{"address", reading.Address},
          {"port", reading.Port},
          {"timestamp", IsoUtc(reading.Time)},
          {"panels", std::move(panels)},
          {"error", reading.Error ? TJson(*reading.Error) : TJson(nullptr)}};
}

std::string CsvHeader() {
  std::string header = "timestamp,address,port";
  for (const auto name : PanelNames) header.append(",").append(name);
  return header + ",error";
}

std::string CsvRow(const TReading& reading) {
  std::string row =
      IsoUtc(reading.Time) + "," + CsvField(reading.Address) + "," + std::to_string(reading.Port);
  for (const auto& caption : reading.Captions) {
    row += "," + CaptionNumberText(caption, reading.DecimalSeparator);
  }
  // Escaped, so that any byte of the message keeps the row on one line.
  return row + "," + CsvField(reading.Error ? EscapePacketText(*reading.Error, true) : "");
}

std::string ReadingTable(const TReading& reading) {
  using enum TPanel;
  std::string table = EndpointText(reading.Address, reading.Port) + "  " + IsoUtc(reading.Time) +
                      "\n\nМоментни стойности\n" + std::string(LabelWidth, ' ') +
                      PadLeft("A", ValueWidth) + PadLeft("B", ValueWidth) +
                      PadLeft("C", ValueWidth) + "\n";
  const auto phaseRow = [&](std::string_view label, TPanel a, TPanel b, TPanel c) {
    table += "  " + std::string(label) + std::string(LabelWidth - 2 - label.size(), ' ') +
             PadLeft(Caption(reading, a), ValueWidth) + PadLeft(Caption(reading, b), ValueWidth) +
             PadLeft(Caption(reading, c), ValueWidth) + "\n";
  };
  phaseRow("U:", VoltageA, VoltageB, VoltageC);
  phaseRow("I:", CurrentA, CurrentB, CurrentC);
  phaseRow("PF:", PowerFactorA, PowerFactorB, PowerFactorC);
  const auto energyRow = [&](std::string_view label, TPanel panel) {
    const std::string_view caption = Caption(reading, panel);
    table += "  " + std::string(label) + std::string(LabelWidth - 2 - label.size(), ' ') +
             PadLeft(caption, ValueWidth) + (caption == NoValue ? "" : " kWh") + "\n";
  };
  table += "\nТритарифно отчитане\n";
  energyRow("T1:", Energy3T1);
  energyRow("T2:", Energy3T2);
  energyRow("T3:", Energy3T3);
  table += "\nДвутарифно отчитане\n";
  energyRow("T1:", Energy2T1);
  energyRow("T2:", Energy2T2);
  return table;
}

}  // namespace tezora
