#include "uEnergyReport.h"

#include <algorithm>
#include <cmath>

namespace tezora {

namespace {

using namespace std::chrono;

static_assert(std::ranges::all_of(EnergyPanels,
                                  [](TPanel panel) {
                                    return ValueRow(panel).Decimals == 3 &&
                                           ValueRow(panel).Unit == "kWh";
                                  }),
              "the report counts every register in Wh");

constexpr std::size_t Energy3Registers = 3;  // the first ones of EnergyPanels

std::int64_t UnixMs(TWallClock::time_point time) {
  return floor<milliseconds>(time.time_since_epoch()).count();
}

// One register's sums in one period.
struct TRegisterSum {
  std::int64_t Energy = 0;
  std::int64_t CoveredMs = 0;
  bool Data = false;
};

struct TPeriodSums {
  std::array<TRegisterSum, EnergyRegisters> Registers;
  int FirstSegment = -1;
  int LastSegment = -1;
};

// A register's last reading.
struct TCount {
  std::int64_t TimeMs = 0;
  std::int64_t Raw = 0;
  int Segment = 0;
};

// One meter's readings, in time order, summed into its periods.
class TEnergyAccumulator {
 public:
  TEnergyAccumulator(std::vector<TLocalPeriod> periods, milliseconds maxGap)
      : FPeriods(std::move(periods)), FSums(FPeriods.size()), FMaxGapMs(maxGap.count()) {
    for (const TLocalPeriod& period : FPeriods) FBounds.push_back(UnixMs(period.Start));
    if (!FPeriods.empty()) FBounds.push_back(UnixMs(FPeriods.back().End));
  }

  void Add(const THistoryEnergy& reading) {
    const std::int64_t time = UnixMs(reading.Time);
    for (std::size_t i = 0; i < EnergyRegisters; ++i) {
      if (reading.Raw[i] && FLast[i] && *reading.Raw[i] < FLast[i]->Raw) {
        ++FSegment;
        break;
      }
    }
    const std::size_t at = PeriodAt(time, FReadingCursor);
    for (std::size_t i = 0; i < EnergyRegisters; ++i) {
      if (!reading.Raw[i]) continue;
      FReported[i] = true;
      if (at != NoPeriod) {
        FSums[at].Registers[i].Data = true;
        NoteSegment(at);
      }
      if (FLast[i] && FLast[i]->Segment == FSegment) Interval(i, *FLast[i], time, *reading.Raw[i]);
      FLast[i] = TCount{time, *reading.Raw[i], FSegment};
    }
  }

  [[nodiscard]] std::vector<TEnergyRow> Rows(const std::string& meter) const {
    const bool any = std::ranges::any_of(FSums, [](const TPeriodSums& sums) {
      return std::ranges::any_of(sums.Registers, &TRegisterSum::Data);
    });
    std::vector<TEnergyRow> rows;
    if (!any) return rows;
    rows.reserve(FPeriods.size());
    for (std::size_t p = 0; p < FPeriods.size(); ++p) {
      const TPeriodSums& sums = FSums[p];
      TEnergyRow row{meter,
                     FPeriods[p],
                     {},
                     std::ranges::any_of(FReported, std::identity()),
                     sums.FirstSegment < 0 ? 0 : sums.LastSegment - sums.FirstSegment + 1};
      for (std::size_t i = 0; i < EnergyRegisters; ++i) {
        const TRegisterSum& sum = sums.Registers[i];
        if (sum.Data) row.Energy[i] = sum.Energy;
        if (FReported[i] && sum.CoveredMs < FBounds[p + 1] - FBounds[p]) row.Complete = false;
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  static constexpr std::size_t NoPeriod = static_cast<std::size_t>(-1);

  // The period holding `time`, moving `cursor` on to it; times come in order.
  std::size_t PeriodAt(std::int64_t time, std::size_t& cursor) const {
    while (cursor < FPeriods.size() && FBounds[cursor + 1] <= time) ++cursor;
    return cursor < FPeriods.size() && FBounds[cursor] <= time ? cursor : NoPeriod;
  }

  void NoteSegment(std::size_t period) {
    TPeriodSums& sums = FSums[period];
    if (sums.FirstSegment < 0) sums.FirstSegment = FSegment;
    sums.LastSegment = FSegment;
  }

  // The consumption of register `i` from `from` to (`to`, `raw`) in one
  // segment, over the periods the interval overlaps.
  void Interval(std::size_t i, const TCount& from, std::int64_t to, std::int64_t raw) {
    const std::int64_t energy = raw - from.Raw;
    const std::int64_t a = from.TimeMs;
    std::size_t& cursor = FCursors[i];
    if (to == a) {  // two readings at one time: the difference belongs to that instant
      if (const std::size_t at = PeriodAt(a, cursor); at != NoPeriod) Add(at, i, energy, 0);
      return;
    }
    // The part of the difference up to `t`, so that the parts add up to it.
    const auto upTo = [&](std::int64_t t) {
      return std::llround(static_cast<double>(energy) * static_cast<double>(t - a) /
                          static_cast<double>(to - a));
    };
    const bool covers = to - a <= FMaxGapMs;
    PeriodAt(a, cursor);
    for (std::size_t p = cursor; p < FPeriods.size() && FBounds[p] < to; ++p) {
      const std::int64_t low = std::max(a, FBounds[p]);
      const std::int64_t high = std::min(to, FBounds[p + 1]);
      if (high <= low) continue;
      Add(p, i, upTo(high) - upTo(low), covers ? high - low : 0);
    }
  }

  void Add(std::size_t period, std::size_t i, std::int64_t energy, std::int64_t coveredMs) {
    TRegisterSum& sum = FSums[period].Registers[i];
    sum.Energy += energy;
    sum.CoveredMs += coveredMs;
    sum.Data = true;
    NoteSegment(period);
  }

  std::vector<TLocalPeriod> FPeriods;
  std::vector<std::int64_t> FBounds;  // each period's start, and the last one's end
  std::vector<TPeriodSums> FSums;
  std::int64_t FMaxGapMs;
  std::array<std::optional<TCount>, EnergyRegisters> FLast;
  std::array<std::size_t, EnergyRegisters> FCursors{};
  std::array<bool, EnergyRegisters> FReported{};
  std::size_t FReadingCursor = 0;
  int FSegment = 0;
};

}  // namespace

std::optional<std::int64_t> Energy3Total(const TEnergyRow& row) {
  std::optional<std::int64_t> total;
  for (std::size_t i = 0; i < Energy3Registers; ++i)
    if (row.Energy[i]) total = total.value_or(0) + *row.Energy[i];
  return total;
}

void ForEachEnergyRows(THistoryReader& history, const TReportOptions& options,
                       const std::function<void(std::vector<TEnergyRow>&&)>& each) {
  const date::time_zone& zone = FindTimeZone(options.TimeZone);
  if (options.Since && options.Until && *options.Since > *options.Until)
    throw EReport("the start of the range is after its end");
  const std::vector<std::string> meters =
      options.Meter ? std::vector{*options.Meter} : history.Meters();
  for (const std::string& meter : meters) {
    TWallClock::time_point since;
    TWallClock::time_point until;
    if (options.Since && options.Until) {
      since = *options.Since;
      until = *options.Until;
    } else {
      const auto span = history.TimeSpan(meter);
      if (!span) continue;
      since = options.Since.value_or(span->first);
      until = options.Until.value_or(span->second + milliseconds(1));
    }
    if (until <= since) continue;
    std::vector<TLocalPeriod> periods = LocalPeriods(zone, options.By, since, until);
    if (periods.empty()) continue;
    const TWallClock::time_point first = periods.front().Start;
    const TWallClock::time_point last = periods.back().End;
    TEnergyAccumulator sums(std::move(periods), options.MaxGap);
    history.ForEachEnergy(meter, first, last, [&sums](const THistoryEnergy& reading) {
      sums.Add(reading);
      return true;
    });
    std::vector<TEnergyRow> rows = sums.Rows(meter);
    if (!rows.empty()) each(std::move(rows));
  }
}

std::vector<TEnergyRow> EnergyReport(THistoryReader& history, const TReportOptions& options) {
  std::vector<TEnergyRow> all;
  ForEachEnergyRows(history, options, [&all](std::vector<TEnergyRow>&& rows) {
    all.insert(all.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  });
  return all;
}

}  // namespace tezora
