/*
 * Formats a wall-clock time as UTC text by splitting it into a day and the milliseconds since that
 * day's midnight, which both public functions pass to one helper.
 */
#include "common/uTimeText.h"

#include <cstdio>

namespace tezora {

namespace {

// Expects less than 24 hours, as the hours are not wrapped; the 12 characters and the terminator
// then fit the buffer.
std::string TimeOfDay(std::chrono::milliseconds sinceMidnight) {
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> t(sinceMidnight);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(t.hours().count()),
                static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
                static_cast<int>(t.subseconds().count()));
  return text;
}

}  // namespace

std::string IsoUtc(TWallClock::time_point when) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps times before 1970 right: 1 ms before the epoch gives
  // 1969-12-31 and 23:59:59.999.
  const auto ms = floor<milliseconds>(when);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text + TimeOfDay(ms - day) + "Z";
}

std::string TimeOfDayUtc(TWallClock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);
  return TimeOfDay(ms - floor<days>(ms));
}

}  // namespace tezora
