#include "poll/report/uLocalPeriods.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <date/tz.h>

#include "reading/uPacketText.h"

namespace tezora {

namespace {

using namespace std::chrono;
using TMs = sys_time<milliseconds>;

// The years a report may reach, well inside the wall clock's range.
constexpr year FirstYear{1900};
constexpr year LastYear{2200};

constexpr std::array<std::string_view, 4> PeriodNames = {"hour", "day", "week", "month"};

// The first instant of a local date: its midnight, or the end of the change
// that skips a midnight, or the first of two midnights.
TMs LocalDayStart(const date::time_zone& zone, local_days day) {
  const date::local_days local(duration_cast<date::days>(day.time_since_epoch()));
  return zone.to_sys(local, date::choose::earliest);
}

// The local date at `t`.
local_days LocalDay(const date::time_zone& zone, TMs t) {
  return local_days(floor<days>(t.time_since_epoch() + zone.get_info(t).offset));
}

// The span during which the clock shows the hour it shows at `t`, at the
// offset it has then.
std::pair<TMs, TMs> HourAround(const date::time_zone& zone, TMs t) {
  const date::sys_info info = zone.get_info(t);
  const milliseconds local = t.time_since_epoch() + info.offset;
  const milliseconds intoHour = local - floor<hours>(local);
  return {std::max<TMs>(t - intoHour, info.begin),
          std::min<TMs>(t - intoHour + hours(1), info.end)};
}

std::pair<TMs, TMs> DaysAround(const date::time_zone& zone, TReportPeriod by, TMs t) {
  const local_days day = LocalDay(zone, t);
  local_days first = day;
  local_days next = day + days(1);
  if (by == TReportPeriod::Week) {
    first = day - (weekday(day) - Monday);
    next = first + days(7);
  } else if (by == TReportPeriod::Month) {
    const year_month month = year_month_day(day).year() / year_month_day(day).month();
    first = local_days(month / 1);
    next = local_days((month + months(1)) / 1);
  }
  return {LocalDayStart(zone, first), LocalDayStart(zone, next)};
}

std::pair<TMs, TMs> PeriodAround(const date::time_zone& zone, TReportPeriod by, TMs t) {
  return by == TReportPeriod::Hour ? HourAround(zone, t) : DaysAround(zone, by, t);
}

seconds OffsetAt(const date::time_zone& zone, TMs t) {
  return zone.get_info(t).offset;
}

std::optional<int> Number(std::string_view text) {
  int value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<year_month_day> DateOf(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = Number(text.substr(0, 4));
  const auto m = Number(text.substr(5, 2));
  const auto d = Number(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*m)),
                            day(static_cast<unsigned>(*d))};
  return date.ok() && date.year() >= FirstYear && date.year() <= LastYear ? std::optional(date)
                                                                          : std::nullopt;
}

// "Z", or "+02:00" / "-05:30".
std::optional<minutes> OffsetOf(std::string_view text) {
  if (text == "Z" || text == "z") return minutes(0);
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  const auto h = Number(text.substr(1, 2));
  const auto m = Number(text.substr(4, 2));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  const minutes offset = hours(*h) + minutes(*m);
  return text[0] == '-' ? -offset : offset;
}

// "HH:MM:SS" with an optional fraction, and the length it took.
std::optional<std::pair<milliseconds, std::size_t>> TimeOfDayOf(std::string_view text) {
  if (text.size() < 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = Number(text.substr(0, 2));
  const auto m = Number(text.substr(3, 2));
  const auto s = Number(text.substr(6, 2));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  milliseconds time = hours(*h) + minutes(*m) + seconds(std::min(*s, 59));
  std::size_t length = 8;
  if (text.size() > 8 && text[8] == '.') {
    const std::size_t digits = text.find_first_not_of("0123456789", 9);
    const std::size_t end = digits == std::string_view::npos ? text.size() : digits;
    if (end == 9 || end - 9 > 9) return std::nullopt;
    std::string ms(text.substr(9, std::min<std::size_t>(end - 9, 3)));
    ms.resize(3, '0');
    time += milliseconds(*Number(ms));
    length = end;
  }
  return std::pair(time, length);
}

}  // namespace

std::string_view PeriodName(TReportPeriod period) {
  return PeriodNames.at(static_cast<std::size_t>(period));
}

std::optional<TReportPeriod> ParseReportPeriod(std::string_view name) {
  const auto found = std::ranges::find(PeriodNames, name);
  if (found == PeriodNames.end()) return std::nullopt;
  return static_cast<TReportPeriod>(found - PeriodNames.begin());
}

const date::time_zone& FindTimeZone(std::string_view name) {
  try {
    if (!name.empty()) return *date::locate_zone(name);
    // The library reads /etc/localtime; TZ names the zone of a process as the C library takes it.
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0')
      return *date::locate_zone(std::string_view(tz).substr(tz[0] == ':' ? 1 : 0));
    return *date::current_zone();
  } catch (const std::runtime_error&) {
    const std::string shown =
        name.empty() ? "the machine's time zone" : "\"" + EscapePacketText(name, true) + "\"";
    throw ETzReport("unknown time zone " + shown + " (an IANA name such as Europe/Sofia or UTC)");
  }
}

std::string TimeZoneName(const date::time_zone& zone) {
  return std::string(zone.name());
}

bool InReportYears(TWallClock::time_point time) {
  const year y = year_month_day(floor<days>(time)).year();
  return y >= FirstYear && y <= LastYear;
}

std::vector<TLocalPeriod> LocalPeriods(const date::time_zone& zone, TReportPeriod by,
                                       TWallClock::time_point since, TWallClock::time_point until) {
  if (!InReportYears(since) || !InReportYears(until))
    throw ETzReport("a report reaches from the year " +
                    std::to_string(static_cast<int>(FirstYear)) + " to " +
                    std::to_string(static_cast<int>(LastYear)) + " only");
  std::vector<TLocalPeriod> periods;
  const TMs end = ceil<milliseconds>(until);
  TMs start = PeriodAround(zone, by, floor<milliseconds>(since)).first;
  while (start < end) {
    if (periods.size() == MaxReportPeriods)
      throw ETzReport("the range holds more than " + std::to_string(MaxReportPeriods) + " " +
                      std::string(PeriodName(by)) + "s; take a shorter one or longer periods");
    // Each period starts where the last ended, whatever a zone's history does.
    const TMs next = std::max(PeriodAround(zone, by, start).second, start + milliseconds(1));
    periods.push_back({start, next, OffsetAt(zone, start), OffsetAt(zone, next)});
    start = next;
  }
  return periods;
}

std::string LocalTimeText(TWallClock::time_point time, std::chrono::seconds offset) {
  const auto local = floor<seconds>(time) + offset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(local - day);
  const auto minutesOff = duration_cast<minutes>(offset < seconds(0) ? -offset : offset).count();
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), offset < seconds(0) ? '-' : '+',
                static_cast<int>(minutesOff / 60), static_cast<int>(minutesOff % 60));
  return text;
}

std::optional<TWallClock::time_point> ParseReportTime(std::string_view text,
                                                      const date::time_zone& zone) {
  const auto date = DateOf(text.substr(0, 10));
  if (!date) return std::nullopt;
  if (text.size() == 10) return LocalDayStart(zone, local_days(*date));
  if (text[10] != 'T' && text[10] != 't') return std::nullopt;
  const auto clock = TimeOfDayOf(text.substr(11));
  if (!clock) return std::nullopt;
  const auto offset = OffsetOf(text.substr(11 + clock->second));
  if (!offset) return std::nullopt;
  return sys_days(*date) + clock->first - *offset;
}

}  // namespace tezora
