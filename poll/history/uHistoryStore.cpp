/*
 * Builds the two non-virtual reads on the virtual ones, whatever keeps the history: rows passed on
 * without their held text, and last values cut down to the energies.
 */
#include "poll/history/uHistoryStore.h"

namespace tezora {

void THistoryReader::ForEach(const THistoryFilter& filter,
                             const std::function<bool(const TMeterReading&)>& each) {
  ForEachRow(filter, [&each](const THistoryRow& row) { return each(row.Reading); });
}

TMeterValues THistoryStore::LastEnergies(std::string_view meter) {
  TMeterValues energies;
  const TLastValues stored = LastValues(meter);
  for (std::size_t i = 0; i < PanelCount; ++i)
    if (stored[i] && MeterValues[i].Quantity == TQuantity::Energy) energies[i] = stored[i]->Value;
  return energies;
}

}  // namespace tezora
