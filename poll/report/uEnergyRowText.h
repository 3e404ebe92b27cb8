#pragma once

// The rows of an energy report in their three printed forms: a JSON object
// (a line of `tezora-poll report --json`, an element of /api/v1/energy's
// rows), a CSV row, and an aligned table for people. Each has the same fields:
// meter, start, end (RFC 3339 in the report's zone, with its offset), hours,
// the energy3 registers, energy3_total, the energy2 registers (kWh with three
// decimals; null, an empty field or "---" when a register has no data),
// complete and segments.

#include <string>
#include <vector>

#include "formats/uJsonLine.h"
#include "poll/report/uEnergyReport.h"

namespace tezora {

[[nodiscard]] TJson EnergyRowJson(const TEnergyRow& row);
[[nodiscard]] std::string EnergyCsvHeader();
[[nodiscard]] std::string EnergyCsvRow(const TEnergyRow& row);
// A heading line, then a line per row, each column as wide as its widest text.
[[nodiscard]] std::string EnergyTable(const std::vector<TEnergyRow>& rows);

}  // namespace tezora
