// libFuzzer target: tezora-poll's small text rules. The first byte picks the
// rule, the rest is its text: 0 a duration, 1 a time (8 bytes of a clock
// count), 2 a label name, 3 a bcrypt hash, 4 UTF-8. A duration taken is
// written back as the configuration takes it; a time is written as ISO 8601
// that reads back as the same millisecond.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/uTimeText.h"
#include "poll/config/uPollConfig.h"
#include "poll/text/uBcryptHash.h"
#include "poll/text/uDurationText.h"
#include "poll/text/uLabelNames.h"
#include "poll/text/uUtf8.h"

namespace {

using namespace std::chrono;

void Require(bool holds) {
  if (!holds) std::abort();
}

void CheckDuration(std::string_view text) {
  const auto duration = tezora::ParseDuration(text);
  if (!duration) return;
  Require(duration->count() >= 0 && *duration <= years(100));
  Require(tezora::ParseDuration(tezora::DurationText(*duration)) == *duration);
  Require(tezora::SecondsText(*duration).ends_with(" s"));
  Require(!tezora::DurationWords(*duration).empty());
}

void CheckTime(std::string_view bytes) {
  std::int64_t count = 0;
  std::memcpy(&count, bytes.data(), std::min(bytes.size(), sizeof count));
  const tezora::TWallClock::time_point when{tezora::TWallClock::duration(count)};
  const std::string iso = tezora::IsoUtc(when);
  const std::string time = tezora::TimeOfDayUtc(when);
  Require(iso.size() == 24 && iso.ends_with(time + "Z") && time.size() == 12);
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  Require(std::sscanf(iso.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3uZ", &year, &month, &day, &hour,
                      &minute, &second, &ms) == 7);
  const sys_days date =
      year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  Require(date + hours(hour) + minutes(minute) + seconds(second) + milliseconds(ms) ==
          floor<milliseconds>(when));
}

void CheckLabelName(std::string_view name) {
  const tezora::TLabelNameFault fault = tezora::LabelNameFault(name);
  if (fault == tezora::TLabelNameFault::NotAName) return;
  Require(!name.empty() && !(name[0] >= '0' && name[0] <= '9'));
  Require((fault == tezora::TLabelNameFault::Reserved) == name.starts_with("__"));
}

void CheckBcryptHash(std::string_view hash) {
  const auto cost = tezora::BcryptCost(hash);
  Require(cost.has_value() == tezora::IsBcryptHash(hash));
  if (!cost) return;
  Require(hash.size() == tezora::BcryptHashSize && *cost >= 4 && *cost <= 31);
  Require(tezora::BcryptCost(tezora::UnmatchableBcryptHash(*cost)) == cost);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      CheckDuration(text);
      break;
    case 1:
      CheckTime(text);
      break;
    case 2:
      CheckLabelName(text);
      break;
    case 3:
      CheckBcryptHash(text);
      break;
    default:
      (void)tezora::IsUtf8(text);
      break;
  }
  return 0;
}
