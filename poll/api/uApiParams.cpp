#include "poll/api/uApiParams.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "reading/uPacketText.h"

namespace tezora {

namespace {

using namespace std::chrono;

using TMsTime = sys_time<milliseconds>;

// The earliest time taken is Unix time's start, the latest the wall clock's
// last second (in 2262): a later one would wrap around to another century.
constexpr TMsTime LatestTime =
    floor<seconds>(time_point_cast<milliseconds>(TWallClock::time_point::max()));

std::optional<TWallClock::time_point> Held(TMsTime time) {
  if (time > LatestTime) return std::nullopt;
  return time;
}

std::string Quoted(std::string_view text) {
  return "\"" + EscapePacketText(text, true) + "\"";
}

// `digits` decimal digits at `at` of `text`, advancing `at`; none otherwise.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += digits;
  return value;
}

bool Expect(std::string_view text, std::size_t& at, std::string_view any) {
  if (at >= text.size() || any.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), the fraction to the millisecond.
std::optional<TWallClock::time_point> Rfc3339(std::string_view text) {
  std::size_t at = 0;
  const auto y = Digits(text, at, 4);
  if (!y || !Expect(text, at, "-")) return std::nullopt;
  const auto mo = Digits(text, at, 2);
  if (!mo || !Expect(text, at, "-")) return std::nullopt;
  const auto d = Digits(text, at, 2);
  if (!d || !Expect(text, at, "Tt ")) return std::nullopt;
  const auto h = Digits(text, at, 2);
  if (!h || !Expect(text, at, ":")) return std::nullopt;
  const auto mi = Digits(text, at, 2);
  if (!mi || !Expect(text, at, ":")) return std::nullopt;
  const auto s = Digits(text, at, 2);
  if (!s) return std::nullopt;
  milliseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    int scale = 100;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
      fraction += milliseconds((text[at] - '0') * scale);
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  if (!Expect(text, at, "Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto oh = Digits(text, at, 2);
    if (!oh || !Expect(text, at, ":")) return std::nullopt;
    const auto om = Digits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (hours(*oh) + minutes(*om));
  }
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  if (at != text.size() || !date.ok() || *y < 1970 || *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;
  // A leap second is the last of its minute.
  return Held(sys_days(date) + hours(*h) + minutes(*mi) + seconds(std::min(*s, 59)) + fraction -
              offset);
}

// Whole or fractional Unix seconds, not negative.
std::optional<TWallClock::time_point> UnixSeconds(std::string_view text) {
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
      !(value <= static_cast<double>(LatestTime.time_since_epoch().count()) / 1000))
    return std::nullopt;
  return Held(TMsTime(milliseconds(std::llround(value * 1000))));
}

}  // namespace

TWallClock::time_point ParseApiTime(std::string_view key, std::string_view text) {
  if (!text.empty()) {
    if (auto time = Rfc3339(text)) return *time;
    if (auto time = UnixSeconds(text)) return *time;
  }
  throw ETzApiParameter(std::string(key) +
                        " takes an RFC 3339 time (2026-12-16T05:47:05Z) or Unix seconds, not " +
                        Quoted(text));
}

TApiArguments::TApiArguments(const TApiParams& params,
                             std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) FValues.emplace_back(key, std::nullopt);
  for (const auto& [key, value] : params) {
    const auto found =
        std::ranges::find(FValues, key, [](const auto& entry) { return entry.first; });
    if (found == FValues.end()) throw ETzApiParameter("unknown parameter " + Quoted(key));
    if (found->second) throw ETzApiParameter(key + " is given twice");
    found->second = value;
  }
}

std::optional<std::string> TApiArguments::Text(std::string_view key) const {
  const auto found = std::ranges::find(FValues, key, [](const auto& entry) { return entry.first; });
  return found == FValues.end() ? std::nullopt : found->second;
}

std::size_t TApiArguments::Count(std::string_view key, std::size_t fallback, std::size_t least,
                                 std::size_t most) const {
  const auto text = Text(key);
  if (!text) return fallback;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size() ||
      value < least || value > most)
    throw ETzApiParameter(std::string(key) + " takes a whole number from " + std::to_string(least) +
                          " to " + std::to_string(most) + ", not " + Quoted(*text));
  return value;
}

std::optional<TWallClock::time_point> TApiArguments::Time(std::string_view key) const {
  const auto text = Text(key);
  if (!text) return std::nullopt;
  return ParseApiTime(key, *text);
}

}  // namespace tezora
