#include "poll/web/uEndpoints.h"

#include <algorithm>

#include "link/uNameLookups.h"
#include "poll/api/uApiEnergy.h"
#include "poll/api/uApiMeters.h"
#include "poll/api/uApiReadings.h"
#include "poll/api/uHistoryQueries.h"
#include "poll/text/uDurationText.h"
#include "poll/web/uGzip.h"
#include "poll/web/uProbe.h"

namespace tezora {

namespace {

namespace http = boost::beast::http;

constexpr std::size_t HelpWidth = 80;

std::string MetricsHelp() {
  return "every meter's last poll and the daemon's own metrics: OpenMetrics 1.0.0 when the Accept "
         "header prefers application/openmetrics-text (as Prometheus does), else the Prometheus "
         "text format 0.0.4; gzipped when Accept-Encoding takes gzip, unless " +
         std::to_string(MaxGzips) +
         " answers are being compressed already. /probe answers the same way";
}

std::string ProbeHelp() {
  return "one reading of that meter now, outside the schedule and the history, for Prometheus' "
         "multi-target pattern: 200 with tezora_up, whether the meter answers or not; it ends "
         "within the scrape's time-out "
         "(the header X-Prometheus-Scrape-Timeout-Seconds) less " +
         SecondsText(ProbeMargin) + ", or " + SecondsText(DefaultProbeDeadline) + " without it, " +
         SecondsText(MaxProbeDeadline) +
         " at most. A bad target (a serial device among them) gets 400; one outside "
         "probe.allow 403, before any lookup or "
         "connection, and any 403 with probe.enabled: false; 503 beyond probe.concurrency "
         "probes at once, while the daemon stops, and when it cannot look up the host name now "
         "(" +
         std::to_string(DefaultMaxLookups) + " name lookups in flight already)";
}

std::string MetersHelp() {
  return "the meters as JSON: their address, labels, up, last success and its age, last "
         "values and error; filter: a substring of the name or of a label value in any case, "
         "or KEY=VALUE of a label; sort: name, up, age, error or a value key (voltage_a ... "
         "energy2_t2), - in front for descending; limit 1 to " +
         std::to_string(MaxMetersLimit) + " (" + std::to_string(DefaultMetersLimit) +
         "). 400 for a bad parameter";
}

std::string ReadingsHelp() {
  return "a meter's history as JSON, [since, until) cut into points equal steps (" +
         std::to_string(DefaultReadingPoints) + ", at most " + std::to_string(MaxReadingPoints) +
         "; until now and since a day before by default), each step with readings one point of "
         "their average, minimum and maximum of each value, with the mean power from the "
         "three-tariff energy, and the last " +
         std::to_string(ReadingFailures) +
         " failed readings; times in RFC 3339 or Unix seconds. 400 for a bad parameter, 404 for "
         "a meter not polled here or without a history, 503 with Retry-After: 1 while " +
         std::to_string(DefaultHistoryQueryLimits.MaxQueries) +
         " history queries are under way, and 503 for one stopped after " +
         SecondsText(DefaultHistoryQueryLimits.TimeLimit);
}

std::string EnergyHelp() {
  return "a meter's energy per local hour, day, week or month of an IANA time zone (day, the "
         "machine's zone; the last " +
         std::to_string(DefaultEnergySpan.count()) +
         " days by default) as JSON: meter, by, timezone and the rows of tezora-poll "
         "report --json. 400 for a bad parameter, an unknown zone or more than " +
         std::to_string(MaxEnergyPeriods) + " periods, 404 and 503 as for /api/v1/readings";
}

// "GET /metrics"; with its query when `query`.
std::string Request(const TEndpointEntry& entry, bool query) {
  return std::string(http::to_string(entry.Method)) + " " + std::string(entry.Path) +
         std::string(query ? entry.Query : "");
}

// The help of an entry, its query first.
std::string FullHelp(const TEndpointEntry& entry) {
  return entry.Query.empty() ? entry.Help : std::string(entry.Query) + ": " + entry.Help;
}

// `text` after `head` padded to `column`, wrapped at HelpWidth with the
// following lines indented to `column`.
std::string Wrapped(const std::string& head, std::size_t column, std::string_view text) {
  std::string out = head + std::string(column - head.size(), ' ');
  std::size_t lineStart = 0;
  bool first = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    if (!first && out.size() - lineStart + 1 + word.size() > HelpWidth) {
      out += '\n';
      lineStart = out.size();
      out.append(column, ' ');
    } else if (!first) {
      out += ' ';
    }
    out.append(word);
    first = false;
  }
  return out + '\n';
}

}  // namespace

const std::array<TEndpointEntry, 10>& Endpoints() {
  static const std::array<TEndpointEntry, 10> entries{{
      {TEndpoint::Metrics, http::verb::get, "/metrics", "",
       "every meter's last poll and the daemon's own metrics", MetricsHelp()},
      {TEndpoint::Probe, http::verb::get, "/probe", "?target=HOST:PORT[&net=N]",
       "one reading of a meter now", ProbeHelp()},
      {TEndpoint::Healthy, http::verb::get, "/-/healthy", "", "200 while the daemon runs",
       "200 while the daemon runs"},
      {TEndpoint::Ready, http::verb::get, "/-/ready", "", "200, or 503 while it stops",
       "200; 503 while it stops"},
      {TEndpoint::Reload, http::verb::post, "/-/reload", "", "reads the configuration file again",
       "reads the configuration again, as SIGHUP does: 200; 500 when it cannot be taken, the "
       "configuration in use kept and the reason in the log; 503 while another reload runs or "
       "the daemon stops"},
      {TEndpoint::ApiMeters, http::verb::get, "/api/v1/meters",
       "?offset=0&limit=100&sort=name&filter=TEXT", "the meters as JSON", MetersHelp()},
      {TEndpoint::ApiReadings, http::verb::get, "/api/v1/readings",
       "?meter=NAME&since=T&until=T&points=N", "a meter's history as JSON", ReadingsHelp()},
      {TEndpoint::ApiEnergy, http::verb::get, "/api/v1/energy",
       "?meter=NAME&by=day&since=T&until=T&timezone=ZONE", "a meter's energy per period as JSON",
       EnergyHelp()},
      {TEndpoint::Index, http::verb::get, "/", "", "",
       "the status page when the Accept header prefers text/html (as a browser's does), else "
       "the list of endpoints"},
      {TEndpoint::Assets, http::verb::get, "/assets/", "NAME", "",
       "the status page's scripts and styles, built into the program: with an ETag (304 for "
       "If-None-Match), gzipped when Accept-Encoding takes gzip"},
  }};
  return entries;
}

const TEndpointEntry* FindEndpoint(std::string_view path) {
  const auto& entries = Endpoints();
  const auto found = std::ranges::find_if(entries, [&](const TEndpointEntry& entry) {
    return entry.Path == path ||
           (entry.Path.size() > 1 && entry.Path.ends_with('/') && path.starts_with(entry.Path));
  });
  return found == entries.end() ? nullptr : &*found;
}

bool Allows(const TEndpointEntry& entry, http::verb method) {
  return method == entry.Method || (entry.Method == http::verb::get && method == http::verb::head);
}

std::string_view AllowedMethods(const TEndpointEntry& entry) {
  return entry.Method == http::verb::get ? "GET, HEAD" : http::to_string(entry.Method);
}

std::string EndpointIndex() {
  std::size_t width = 0;
  for (const TEndpointEntry& entry : Endpoints())
    width = std::max(width, entry.Path.size() + entry.Query.size());
  std::string text;
  for (const TEndpointEntry& entry : Endpoints()) {
    if (entry.IndexLine.empty()) continue;
    std::string method(http::to_string(entry.Method));
    method.resize(5, ' ');
    const std::string request = method + std::string(entry.Path) + std::string(entry.Query);
    text += request + std::string(method.size() + width + 2 - request.size(), ' ') +
            entry.IndexLine + '\n';
  }
  return text;
}

std::string EndpointHelp() {
  std::size_t width = 0;
  for (const TEndpointEntry& entry : Endpoints())
    width = std::max(width, Request(entry, false).size());
  std::string text;
  for (const TEndpointEntry& entry : Endpoints())
    text += Wrapped("  " + Request(entry, false), width + 4, FullHelp(entry));
  return text;
}

std::string EndpointTableRows() {
  std::string rows;
  for (const TEndpointEntry& entry : Endpoints())
    rows += "| `" + Request(entry, true) + "` | " + entry.Help + " |\n";
  return rows;
}

}  // namespace tezora
