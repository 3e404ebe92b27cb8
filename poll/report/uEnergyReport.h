#pragma once

// The energy report: each meter's consumption per local calendar period and
// energy register, from the differences of the registers in the history.
//
// - A register's consumption between two consecutive readings that hold it is
//   the difference of its counts, in integers (Wh: the keys' three decimals of
//   kWh). When the two straddle period boundaries it is split between the
//   periods in proportion to time, rounded to the Wh so that the parts add up
//   to the whole.
// - A register that goes down starts a new counter segment of the meter (it
//   was replaced or reset): the consumption across the drop is unknown, so
//   that interval adds nothing, and `Segments` counts the segments that
//   contributed to a row (a reading in the period, or a known interval
//   across it).
// - A period is covered by a register's intervals of known consumption that
//   last MaxGap at most. It is complete when it is covered throughout by
//   every register the meter reported in the report's readings. A longer
//   interval still has its consumption split in proportion to time, so that
//   the totals stay right, but the periods it touches are incomplete; so are
//   those an interval across a drop touches, and the first and last periods
//   of a range unless readings reach beyond their ends (the report reads the
//   neighbour readings across both ends of its range for that).
// - A reading without a register is passed over for that register only, as
//   is a value no meter's register holds (negative, or beyond 31 bits); a
//   register with neither a reading in a period nor a known interval across
//   it has no consumption there (null), unlike one that used nothing (0).
// - energy3_total adds up the three-tariff registers; the two-tariff ones are
//   another view of the same energy, shown beside it and never added to it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "poll/history/uHistoryStore.h"
#include "poll/report/uLocalPeriods.h"

namespace tezora {

// The longest interval between two readings that still covers a period: an
// hour outlasts a few missed polls or a restart of the daemon at the polling
// intervals meters are read at (seconds to a quarter of an hour), while no
// split of a complete period guesses over more than an hour of consumption.
inline constexpr std::chrono::minutes DefaultMaxGap{60};

struct TEnergyRow {
  std::string Meter;
  TLocalPeriod Period;
  // Each register's consumption (in the order of EnergyPanels) in its Raw
  // unit, Wh; none when the register has no data in the period.
  std::array<std::optional<std::int64_t>, EnergyRegisters> Energy;
  bool Complete = false;
  int Segments = 0;
};

// The sum of the three-tariff registers' consumption; none when none has any.
[[nodiscard]] std::optional<std::int64_t> Energy3Total(const TEnergyRow& row);

struct TReportOptions {
  std::optional<std::string> Meter;  // every meter of the history when none
  TReportPeriod By = TReportPeriod::Day;
  // The periods of [Since, Until), whole; from each meter's first reading and
  // to its last when none.
  std::optional<TWallClock::time_point> Since;
  std::optional<TWallClock::time_point> Until;
  std::string TimeZone;  // an IANA name; the machine's zone when empty
  std::chrono::milliseconds MaxGap = DefaultMaxGap;
};

// Calls `each` with the rows of each meter in turn (in byte order of the
// names), its periods in time order; a meter without data in the range has
// none. One pass over the readings. Raises ETzReport for bad options (an
// unknown zone, Since after Until, too many periods), ETzHistory.
void ForEachEnergyRows(THistoryReader& history, const TReportOptions& options,
                       const std::function<void(std::vector<TEnergyRow>&&)>& each);

// All the rows at once: the same.
[[nodiscard]] std::vector<TEnergyRow> EnergyReport(THistoryReader& history,
                                                   const TReportOptions& options);

}  // namespace tezora
