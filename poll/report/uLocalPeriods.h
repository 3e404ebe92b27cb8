#pragma once

// The local calendar periods of a time zone: the hours, days, ISO weeks (from
// Monday) and months of its clocks, as spans of real time. A day across a
// change to summer time lasts 23 hours and one back 25; an hour is always a
// span during which the clock shows one hour at one offset, so that the hour
// a change back repeats is two periods, told apart by their offsets.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uTimeText.h"
#include "protocol/uTezoraException.h"

namespace date {
class time_zone;
}

namespace tezora {

// A request the report cannot serve: an unknown time zone, a bad time, a
// range that is reversed or holds too many periods.
class ETzReport : public Exception {
 public:
  using Exception::Exception;
};

enum class TReportPeriod { Hour, Day, Week, Month };

// "hour", "day", "week", "month".
[[nodiscard]] std::string_view PeriodName(TReportPeriod period);
[[nodiscard]] std::optional<TReportPeriod> ParseReportPeriod(std::string_view name);

// The periods of one meter's report at the most: ten years of hours.
inline constexpr std::size_t MaxReportPeriods = 100000;

// A zone of the system's database by its IANA name ("Europe/Sofia"), or the
// machine's (TZ when set, else /etc/localtime) when `name` is empty. Raises
// ETzReport for a name the database does not hold.
[[nodiscard]] const date::time_zone& FindTimeZone(std::string_view name);
[[nodiscard]] std::string TimeZoneName(const date::time_zone& zone);

struct TLocalPeriod {
  TWallClock::time_point Start;
  TWallClock::time_point End;
  std::chrono::seconds StartOffset{0};  // the zone's offset from UTC at Start
  std::chrono::seconds EndOffset{0};    // and at End
};

// Whether `time` lies in the years a report covers, 1900 to 2200.
[[nodiscard]] bool InReportYears(TWallClock::time_point time);

// The periods that [since, until) touches, whole, in time order and each
// ending where the next starts; none when until is not after since. Raises
// ETzReport beyond MaxReportPeriods and for a time outside the report's years.
[[nodiscard]] std::vector<TLocalPeriod> LocalPeriods(const date::time_zone& zone, TReportPeriod by,
                                                     TWallClock::time_point since,
                                                     TWallClock::time_point until);

// RFC 3339 with the offset it is given, to the second:
// "2026-03-29T00:00:00+02:00"; "+00:00" at offset 0.
[[nodiscard]] std::string LocalTimeText(TWallClock::time_point time, std::chrono::seconds offset);

// An RFC 3339 time ("2026-03-01T10:00:00Z", "2026-03-01T12:00:00.5+02:00";
// the milliseconds count), or a date ("2026-03-01": its first instant in
// `zone`); none for any other text.
[[nodiscard]] std::optional<TWallClock::time_point> ParseReportTime(std::string_view text,
                                                                    const date::time_zone& zone);

}  // namespace tezora
