#include "uApiEnergy.h"

#include "uApiJson.h"
#include "uEnergyRowText.h"
#include "uPacketText.h"

namespace tezora {

TReportOptions ParseEnergyQuery(const TApiParams& params, TWallClock::time_point now) {
  const TApiArguments arguments(params, {"meter", "by", "since", "until", "timezone"});
  TReportOptions options;
  const auto meter = arguments.Text("meter");
  if (!meter || meter->empty()) throw EApiParameter("give meter=NAME");
  options.Meter = *meter;
  const std::string by = arguments.Text("by").value_or("day");
  const auto period = ParseReportPeriod(by);
  if (!period)
    throw EApiParameter("by takes hour, day, week or month, not \"" + EscapePacketText(by, true) +
                        "\"");
  options.By = *period;
  options.Until = arguments.Time("until").value_or(std::chrono::floor<std::chrono::seconds>(now));
  options.Since = arguments.Time("since").value_or(*options.Until - DefaultEnergySpan);
  if (*options.Since >= *options.Until) throw EApiParameter("since is not before until");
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
