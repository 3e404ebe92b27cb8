#include "poll/report/uEnergyRowText.h"

#include <algorithm>

#include "formats/uReadingOutput.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace {

constexpr std::string_view Energy3Total = "energy3_total";
constexpr std::size_t Energy3Registers = 3;  // the first ones of EnergyPanels

// The energy columns as printed: each register, the three-tariff total after
// the last three-tariff one.
struct TEnergyColumn {
  std::string_view Key;
  std::optional<std::int64_t> (*Value)(const TEnergyRow&, std::size_t);
  std::size_t Register;
};

std::optional<std::int64_t> RegisterValue(const TEnergyRow& row, std::size_t i) {
  return row.Energy[i];
}
std::optional<std::int64_t> TotalValue(const TEnergyRow& row, std::size_t /*unused*/) {
  return tezora::Energy3Total(row);
}

std::vector<TEnergyColumn> EnergyColumns() {
  std::vector<TEnergyColumn> columns;
  for (std::size_t i = 0; i < EnergyRegisters; ++i) {
    columns.push_back({ValueRow(EnergyPanels[i]).Key, RegisterValue, i});
    if (i + 1 == Energy3Registers) columns.push_back({Energy3Total, TotalValue, i});
  }
  return columns;
}

std::optional<std::string> KwhText(const std::optional<std::int64_t>& wh) {
  if (!wh) return std::nullopt;
  return ValueText(TMeterValue{*wh, 3}, ".");
}

// Whole hours as an integer, else with the decimals they need (a half-hour zone's 0.5).
std::int64_t PeriodMs(const TEnergyRow& row) {
  return std::chrono::floor<std::chrono::milliseconds>(row.Period.End - row.Period.Start).count();
}
TJson HoursJson(const TEnergyRow& row) {
  const std::int64_t ms = PeriodMs(row);
  if (ms % 3600000 == 0) return ms / 3600000;
  return static_cast<double>(ms) / 3600000.0;
}
std::string HoursText(const TEnergyRow& row) {
  return HoursJson(row).dump();
}

std::string StartText(const TEnergyRow& row) {
  return LocalTimeText(row.Period.Start, row.Period.StartOffset);
}
std::string EndText(const TEnergyRow& row) {
  return LocalTimeText(row.Period.End, row.Period.EndOffset);
}

std::string PadLeft(std::string_view text, std::size_t width) {
  const std::size_t shown = DisplayWidth(text);
  return std::string(shown < width ? width - shown : 0, ' ') + std::string(text);
}
std::string PadRight(std::string_view text, std::size_t width) {
  const std::size_t shown = DisplayWidth(text);
  return std::string(text) + std::string(shown < width ? width - shown : 0, ' ');
}

}  // namespace

TJson EnergyRowJson(const TEnergyRow& row) {
  TJson json = TJson::object();
  json["meter"] = row.Meter;
  json["start"] = StartText(row);
  json["end"] = EndText(row);
  json["hours"] = HoursJson(row);
  for (const TEnergyColumn& column : EnergyColumns()) {
    const auto wh = column.Value(row, column.Register);
    json[std::string(column.Key)] =
        ValueJson(wh ? std::optional(TMeterValue{*wh, 3}) : std::nullopt);
  }
  json["complete"] = row.Complete;
  json["segments"] = row.Segments;
  return json;
}

std::string EnergyCsvHeader() {
  std::string header = "meter,start,end,hours";
  for (const TEnergyColumn& column : EnergyColumns())
    header.append(",").append(column.Key).append("_kWh");
  return header + ",complete,segments";
}

std::string EnergyCsvRow(const TEnergyRow& row) {
  std::string line =
      CsvField(row.Meter) + "," + StartText(row) + "," + EndText(row) + "," + HoursText(row);
  for (const TEnergyColumn& column : EnergyColumns())
    line += "," + KwhText(column.Value(row, column.Register)).value_or("");
  return line + (row.Complete ? ",true," : ",false,") + std::to_string(row.Segments);
}

std::string EnergyTable(const std::vector<TEnergyRow>& rows) {
  const std::vector<TEnergyColumn> energies = EnergyColumns();
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> heading = {"meter", "start", "end", "hours"};
  for (const TEnergyColumn& column : energies) heading.emplace_back(column.Key);
  heading.insert(heading.end(), {"complete", "segments"});
  cells.push_back(heading);
  for (const TEnergyRow& row : rows) {
    std::vector<std::string> line = {EscapePacketText(row.Meter, true), StartText(row),
                                     EndText(row), HoursText(row)};
    for (const TEnergyColumn& column : energies)
      line.push_back(KwhText(column.Value(row, column.Register)).value_or(std::string(NoValue)));
    line.insert(line.end(), {row.Complete ? "yes" : "no", std::to_string(row.Segments)});
    cells.push_back(std::move(line));
  }
  std::vector<std::size_t> widths(heading.size(), 0);
  for (const auto& line : cells)
    for (std::size_t c = 0; c < line.size(); ++c)
      widths[c] = std::max(widths[c], DisplayWidth(line[c]));
  std::string table;
  for (const auto& line : cells) {
    // The meter's name to the left, the times and numbers to the right.
    std::string text = PadRight(line[0], widths[0]);
    for (std::size_t c = 1; c < line.size(); ++c) text += "  " + PadLeft(line[c], widths[c]);
    table += text + "\n";
  }
  return table;
}

}  // namespace tezora
