#include "poll/api/uApiReadings.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "poll/api/uApiJson.h"

namespace tezora {

namespace {

using std::chrono::milliseconds;

std::int64_t UnixMs(TWallClock::time_point time) {
  return std::chrono::floor<milliseconds>(time.time_since_epoch()).count();
}

constexpr std::array<TPanel, 3> Energy3{TPanel::Energy3T1, TPanel::Energy3T2, TPanel::Energy3T3};

// The sum of the three-tariff registers, in the registers' raw unit (Wh);
// none when one is missing.
std::optional<std::int64_t> Energy3Sum(const TMeterValues& values) {
  std::int64_t sum = 0;
  for (const TPanel panel : Energy3) {
    const auto& value = values[static_cast<std::size_t>(panel)];
    if (!value) return std::nullopt;
    sum += value->Raw;
  }
  return sum;
}

// A step being merged: sums rather than averages, the last energy sum and its time.
struct TStepSums {
  TReadingPoint Point;
  std::array<double, PanelCount> Sum{};
  std::array<std::uint32_t, PanelCount> Read{};
  std::optional<std::int64_t> EnergySum;
  std::int64_t EnergyMs = 0;

  void Add(const THistoryValues& row, std::int64_t ms) {
    ++Point.Count;
    for (std::size_t i = 0; i < PanelCount; ++i) {
      const auto& value = row.Values[i];
      if (!value) continue;
      Sum[i] += static_cast<double>(value->Raw);
      ++Read[i];
      auto& least = Point.Min[i];
      auto& most = Point.Max[i];
      if (!least || value->Raw < least->Raw) least = value;
      if (!most || value->Raw > most->Raw) most = value;
    }
    if (const auto sum = Energy3Sum(row.Values)) {
      EnergySum = sum;
      EnergyMs = ms;
    }
  }
};

// Watt-hours between two sums over the milliseconds between them, in watts.
std::optional<double> MeanPower(const TStepSums& previous, const TStepSums& step) {
  if (!previous.EnergySum || !step.EnergySum || *step.EnergySum < *previous.EnergySum ||
      step.EnergyMs <= previous.EnergyMs)
    return std::nullopt;
  constexpr double MsPerHour = 3'600'000.0;
  const double wattHours = static_cast<double>(*step.EnergySum - *previous.EnergySum);
  return wattHours * MsPerHour / static_cast<double>(step.EnergyMs - previous.EnergyMs);
}

// `value` rounded to `decimals` decimals, so that an average carries no
// digits beyond what tells.
double Rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// An average keeps two digits more than the values.
constexpr int AverageDigits = 2;

std::string FailureText(const THistoryValues& row) {
  if (row.Error.empty() || row.Held.empty())
    return std::string(row.Error.empty() ? row.Held : row.Error);
  return std::string(row.Error) + "; " + std::string(row.Held);
}

}  // namespace

TReadingsQuery ParseReadingsQuery(const TApiParams& params, TWallClock::time_point now) {
  const TApiArguments arguments(params, {"meter", "since", "until", "points"});
  TReadingsQuery query;
  const auto meter = arguments.Text("meter");
  if (!meter || meter->empty()) throw ETzApiParameter("give meter=NAME");
  query.Meter = *meter;
  query.Until = arguments.Time("until").value_or(std::chrono::floor<milliseconds>(now));
  query.Since = arguments.Time("since").value_or(query.Until - DefaultReadingSpan);
  query.Points = arguments.Count("points", DefaultReadingPoints, 1, MaxReadingPoints);
  if (query.Since >= query.Until) throw ETzApiParameter("since is not before until");
  return query;
}

TReadingsSummary MergeReadings(THistoryReader& history, const TReadingsQuery& query) {
  const std::int64_t since = UnixMs(query.Since);
  const std::int64_t span = UnixMs(query.Until) - since;
  const auto points = static_cast<std::int64_t>(query.Points);
  TReadingsSummary summary;
  std::deque<TReadingFailure> failures;
  std::optional<TStepSums> previous;
  std::optional<TStepSums> step;
  std::int64_t stepIndex = -1;

  const auto close = [&] {
    if (!step) return;
    TReadingPoint& point = step->Point;
    for (std::size_t i = 0; i < PanelCount; ++i) {
      if (step->Read[i] > 0)
        point.Avg[i] =
            Rounded(step->Sum[i] / step->Read[i] / std::pow(10.0, MeterValues[i].Decimals),
                    MeterValues[i].Decimals + AverageDigits);
    }
    if (previous) point.PowerW = MeanPower(*previous, *step);
    summary.Points.push_back(point);
    previous = std::move(step);
    step.reset();
  };
  const std::function<void(const THistoryValues&)> each = [&](const THistoryValues& row) {
    const std::int64_t ms = UnixMs(row.Time);
    // Exact in integers: the times are bounded to years 1970 to 2262.
    const std::int64_t index = (ms - since) * points / span;
    if (index != stepIndex) {
      close();
      stepIndex = index;
      step.emplace();
      step->Point.StartMs = since + index * span / points;
    }
    step->Add(row, ms);
    if (!row.Error.empty() || !row.Held.empty()) {
      failures.push_front({row.Time, FailureText(row)});
      if (failures.size() > ReadingFailures) failures.pop_back();
    }
  };
  history.ForEachValues(query.Meter, query.Since, query.Until, each);
  close();
  summary.Failures.assign(std::make_move_iterator(failures.begin()),
                          std::make_move_iterator(failures.end()));
  return summary;
}

std::string ReadingsJson(const TReadingsQuery& query, const TReadingsSummary& summary) {
  const std::int64_t spanMs =
      std::chrono::duration_cast<milliseconds>(query.Until - query.Since).count();
  TJson time = TJson::array();
  TJson count = TJson::array();
  TJson power = TJson::array();
  for (const TReadingPoint& point : summary.Points) {
    time.push_back(point.StartMs);
    count.push_back(point.Count);
    power.push_back(point.PowerW ? TJson(Rounded(*point.PowerW, 1)) : TJson(nullptr));
  }
  TJson avg = TJson::object();
  TJson min = TJson::object();
  TJson max = TJson::object();
  for (std::size_t i = 0; i < PanelCount; ++i) {
    TJson& avgColumn = avg[std::string(MeterValues[i].Key)] = TJson::array();
    TJson& minColumn = min[std::string(MeterValues[i].Key)] = TJson::array();
    TJson& maxColumn = max[std::string(MeterValues[i].Key)] = TJson::array();
    for (const TReadingPoint& point : summary.Points) {
      avgColumn.push_back(point.Avg[i] ? TJson(*point.Avg[i]) : TJson(nullptr));
      minColumn.push_back(point.Min[i] ? TJson(ValueNumber(*point.Min[i])) : TJson(nullptr));
      maxColumn.push_back(point.Max[i] ? TJson(ValueNumber(*point.Max[i])) : TJson(nullptr));
    }
  }
  TJson failures = TJson::array();
  for (const TReadingFailure& failure : summary.Failures)
    failures.push_back({{"time", IsoUtc(failure.Time)}, {"error", failure.Error}});
  const TJson answer = {
      {"meter", query.Meter},
      {"since", IsoUtc(query.Since)},
      {"until", IsoUtc(query.Until)},
      {"step_seconds", static_cast<double>(spanMs) / static_cast<double>(query.Points) / 1000.0},
      {"time", std::move(time)},
      {"count", std::move(count)},
      {"avg", std::move(avg)},
      {"min", std::move(min)},
      {"max", std::move(max)},
      {"power_w", std::move(power)},
      {"failures", std::move(failures)},
  };
  return JsonText(answer);
}

}  // namespace tezora
