#include "poll/api/uApiEnergy.h"

#include "poll/api/uApiJson.h"
#include "poll/report/uEnergyRowText.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace {

using namespace std::chrono;

// The shortest a period of `by` lasts: a day across a change to summer time
// 23 hours, a month 28 days.
hours ShortestPeriod(TReportPeriod by) {
  switch (by) {
    case TReportPeriod::Hour:
      return hours(1);
    case TReportPeriod::Day:
      return hours(23);
    case TReportPeriod::Week:
      return days(7) - hours(1);
    case TReportPeriod::Month:
      return days(28) - hours(1);
  }
  return hours(1);
}

}  // namespace

TReportOptions ParseEnergyQuery(const TApiParams& params, TWallClock::time_point now) {
  const TApiArguments arguments(params, {"meter", "by", "since", "until", "timezone"});
  TReportOptions options;
  const auto meter = arguments.Text("meter");
  if (!meter || meter->empty()) throw ETzApiParameter("give meter=NAME");
  options.Meter = *meter;
  const std::string by = arguments.Text("by").value_or("day");
  const auto period = ParseReportPeriod(by);
  if (!period)
    throw ETzApiParameter("by takes hour, day, week or month, not \"" + EscapePacketText(by, true) +
                          "\"");
  options.By = *period;
  options.Until = arguments.Time("until").value_or(floor<seconds>(now));
  options.Since = arguments.Time("since").value_or(*options.Until - DefaultEnergySpan);
  if (*options.Since >= *options.Until) throw ETzApiParameter("since is not before until");
  // Whole periods at both ends: two more than the span holds.
  if ((*options.Until - *options.Since) / ShortestPeriod(options.By) + 2 > MaxEnergyPeriods)
    throw ETzApiParameter("since to until holds more than " + std::to_string(MaxEnergyPeriods) +
                          " periods of a " + std::string(PeriodName(options.By)));
  options.TimeZone = arguments.Text("timezone").value_or("");
  return options;
}

std::string EnergyJson(THistoryReader& history, const TReportOptions& options) {
  const std::string zone = TimeZoneName(FindTimeZone(options.TimeZone));
  TJson rows = TJson::array();
  for (const TEnergyRow& row : EnergyReport(history, options)) rows.push_back(EnergyRowJson(row));
  return JsonText(TJson{{"meter", *options.Meter},
                        {"by", PeriodName(options.By)},
                        {"timezone", zone},
                        {"rows", std::move(rows)}});
}

}  // namespace tezora
