#include "poll/report/uEnergyReport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "reading/uPacketText.h"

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

// What a meter's register can count: 31 bits. Any other value in a history
// was never read from a meter, and would overflow the differences and sums.
std::optional<std::int64_t> RegisterCount(const std::optional<std::int64_t>& raw) {
  if (!raw || *raw < 0 || *raw > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return raw;
}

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
    std::array<std::optional<std::int64_t>, EnergyRegisters> raw;
    std::ranges::transform(reading.Raw, raw.begin(), RegisterCount);
    for (std::size_t i = 0; i < EnergyRegisters; ++i) {
      if (raw[i] && FLast[i] && *raw[i] < FLast[i]->Raw) {
        ++FSegment;
        break;
      }
    }
    const std::size_t at = PeriodAt(time, FReadingCursor);
    for (std::size_t i = 0; i < EnergyRegisters; ++i) {
      if (!raw[i]) continue;
      FReported[i] = true;
      if (at != NoPeriod) {
        FSums[at].Registers[i].Data = true;
        NoteSegment(at);
      }
      if (FLast[i] && FLast[i]->Segment == FSegment) Interval(i, *FLast[i], time, *raw[i]);
      FLast[i] = TCount{time, *raw[i], FSegment};
    }
  }

  [[nodiscard]] std::size_t Periods() const { return FPeriods.size(); }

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

// The periods of all meters at once that one walk of a fleet sums: some 70 MB.
constexpr std::size_t FleetWalkPeriods = 500000;

// A meter's sums over its periods, and the span of the readings they need:
// those of its periods and the neighbours across both ends.
struct TMeterReport {
  std::string Meter;
  TEnergyAccumulator Sums;
  TWallClock::time_point First;  // the periods' span
  TWallClock::time_point Last;
  TWallClock::time_point From;  // the readings', both inclusive
  TWallClock::time_point To;
};

// None when the meter has no readings or the range no periods.
std::optional<TMeterReport> PrepareMeter(THistoryReader& history, const TReportOptions& options,
                                         const date::time_zone& zone, const std::string& meter) {
  TWallClock::time_point since;
  TWallClock::time_point until;
  if (options.Since && options.Until) {
    since = *options.Since;
    until = *options.Until;
  } else {
    const auto span = history.TimeSpan(meter);
    if (!span) return std::nullopt;
    // The program writes the times of its clock: a reading beyond the years
    // a report covers is damage, not a range to refuse.
    for (const auto& [given, time] : {std::pair{options.Since.has_value(), span->first},
                                      std::pair{options.Until.has_value(), span->second}}) {
      if (!given && !InReportYears(time))
        throw ETzHistory(history.Path() + ": a damaged reading of " +
                         EscapePacketText(meter, true) + " at " + std::to_string(UnixMs(time)) +
                         " ms, outside the years a report covers");
    }
    since = options.Since.value_or(span->first);
    // A damaged time at the clock's end stays there rather than wrap round.
    until = options.Until.value_or(span->second < TWallClock::time_point::max() - milliseconds(1)
                                       ? span->second + milliseconds(1)
                                       : span->second);
  }
  if (until <= since) return std::nullopt;
  std::vector<TLocalPeriod> periods = LocalPeriods(zone, options.By, since, until);
  if (periods.empty()) return std::nullopt;
  const TWallClock::time_point first = periods.front().Start;
  const TWallClock::time_point last = periods.back().End;
  TMeterReport report{meter, TEnergyAccumulator(std::move(periods), options.MaxGap),
                      first, last,
                      first, last - milliseconds(1)};
  // An empty range yields the neighbours across its instant, and the readings there.
  history.ForEachEnergy(meter, first, first, [&report](const THistoryEnergy& reading) {
    report.From = std::min(report.From, reading.Time);
    return true;
  });
  history.ForEachEnergy(meter, last, last, [&report](const THistoryEnergy& reading) {
    report.To = std::max(report.To, reading.Time);
    return true;
  });
  return report;
}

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
    throw ETzReport("the start of the range is after its end");
  if (options.Meter) {
    if (auto report = PrepareMeter(history, options, zone, *options.Meter)) {
      history.ForEachEnergy(report->Meter, report->First, report->Last,
                            [&report](const THistoryEnergy& reading) {
                              report->Sums.Add(reading);
                              return true;
                            });
      std::vector<TEnergyRow> rows = report->Sums.Rows(report->Meter);
      if (!rows.empty()) each(std::move(rows));
    }
    return;
  }
  // A fleet in one walk of the file while its periods fit in memory, else
  // meter by meter.
  std::vector<TMeterReport> reports;
  std::size_t periods = 0;
  const auto walkFleet = [&] {
    auto from = reports.front().From;
    auto to = reports.front().To;
    std::map<std::string_view, TMeterReport*, std::less<>> byName;
    for (TMeterReport& report : reports) {
      from = std::min(from, report.From);
      to = std::max(to, report.To);
      byName.emplace(report.Meter, &report);
    }
    history.ForEachFleetEnergy(from, to,
                               [&](std::string_view meter, const THistoryEnergy& reading) {
                                 const auto found = byName.find(meter);
                                 if (found != byName.end() && reading.Time >= found->second->From &&
                                     reading.Time <= found->second->To)
                                   found->second->Sums.Add(reading);
                                 return true;
                               });
    for (TMeterReport& report : reports) {
      std::vector<TEnergyRow> rows = report.Sums.Rows(report.Meter);
      if (!rows.empty()) each(std::move(rows));
    }
    reports.clear();
    periods = 0;
  };
  for (const std::string& meter : history.Meters()) {
    auto report = PrepareMeter(history, options, zone, meter);
    if (!report) continue;
    periods += report->Sums.Periods();
    reports.push_back(std::move(*report));
    if (periods >= FleetWalkPeriods) walkFleet();
  }
  if (!reports.empty()) walkFleet();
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
