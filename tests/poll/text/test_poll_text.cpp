// The text rules that tezora-poll's parts share: UTF-8, label names, bcrypt
// hashes, and the durations its help and messages quote.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "poll/text/uBcryptHash.h"
#include "poll/text/uDurationText.h"
#include "poll/text/uLabelNames.h"
#include "poll/text/uUtf8.h"

namespace tezora {
namespace {

// Checks four sets of text rules, each with a table of inputs and expected results that a loop
// runs through the functions under test. Many cases sit on the edge of a rule, such as the last
// valid value beside the first invalid one. The tests share no state, so a new case needs only a
// row in its table.
TEST(PollText, Utf8) {
  struct TCase {
    std::string Text;
    bool Valid;
  };
  // E2 82 is the euro sign E2 82 AC without its last byte; F4 90 80 80 would decode to U+110000,
  // one past the last code point.
  const TCase cases[] = {
      {"", true},
      {"meter-1", true},
      {"Цех € 𝄞", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last
      {"\x80", false},              // a stray continuation byte
      {"\xC0\xAF", false},          // an overlong "/"
      {"\xED\xA0\x80", false},      // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"ok\xFF", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsUtf8(c.Text), c.Valid) << c.Text;
}

TEST(PollText, LabelNames) {
  struct TCase {
    std::string_view Name;
    TLabelNameFault Fault;
  };
  // A name is made of ASCII letters, digits and underscores and does not start with a digit. Two
  // leading underscores are reserved, one is not, and case counts, so Meter passes where meter is
  // refused. Prometheus itself sets instance and job when it scrapes.
  const TCase cases[] = {
      {"site", TLabelNameFault::None},       {"_a1", TLabelNameFault::None},
      {"Site_2", TLabelNameFault::None},     {"", TLabelNameFault::NotAName},
      {"1a", TLabelNameFault::NotAName},     {"a-b", TLabelNameFault::NotAName},
      {"ä", TLabelNameFault::NotAName},      {"__x", TLabelNameFault::Reserved},
      {"__", TLabelNameFault::Reserved},     {"meter", TLabelNameFault::Family},
      {"phase", TLabelNameFault::Family},    {"count", TLabelNameFault::Family},
      {"tariff", TLabelNameFault::Family},   {"stage", TLabelNameFault::Family},
      {"instance", TLabelNameFault::Scrape}, {"job", TLabelNameFault::Scrape},
      {"Meter", TLabelNameFault::None},
  };
  for (const TCase& c : cases) EXPECT_EQ(LabelNameFault(c.Name), c.Fault) << c.Name;
}

TEST(PollText, BcryptHashForm) {
  // A bcrypt hash is 60 characters: 7 for version and cost, then 22 of salt and 31 of digest, the
  // 53 here.
  const std::string tail(53, 'a');
  struct TCase {
    std::string Hash;
    std::optional<int> Cost;
  };
  // The cost is two digits from 04 to 31. The $1$ case gets an extra character to make up 60, so
  // its length alone would not refuse it.
  const TCase cases[] = {
      {"$2y$10$" + tail, 10},
      {"$2a$04$" + tail, 4},
      {"$2b$31$./AZaz09" + tail.substr(8), 31},
      {"$2b$03$" + tail, std::nullopt},
      {"$2b$32$" + tail, std::nullopt},
      {"$2x$10$" + tail, std::nullopt},
      {"$1$10$" + tail + "a", std::nullopt},
      {"$2b$1a$" + tail, std::nullopt},
      {"$2b$10!" + tail, std::nullopt},
      {"$2b$10$" + tail.substr(1), std::nullopt},
      {"$2b$10$" + tail + "a", std::nullopt},
      {"$2b$10$" + tail.substr(1) + "!", std::nullopt},
      {"", std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(BcryptCost(c.Hash), c.Cost) << c.Hash;
    EXPECT_EQ(IsBcryptHash(c.Hash), c.Cost.has_value()) << c.Hash;
  }
  // The generated hash must pass the same form check and carry the cost asked for.
  for (const int cost : {4, 10, 31}) EXPECT_EQ(BcryptCost(UnmatchableBcryptHash(cost)), cost);
}

TEST(PollText, Durations) {
  using namespace std::chrono_literals;
  struct TCase {
    std::chrono::milliseconds Duration;
    std::string_view Text;     // DurationText
    std::string_view Seconds;  // SecondsText
    std::string_view Words;    // DurationWords
  };
  // DurationText leaves out zero units, so 25 h and 1 ms is 25h1ms. DurationWords takes the
  // largest of hours, minutes and seconds that divides the time evenly: 120 s is 2 minutes but 90
  // s stays 90 seconds. Zero and times with a part of a second take the form of SecondsText.
  const TCase cases[] = {{0ms, "0", "0 s", "0 s"},
                         {1ms, "1ms", "0.001 s", "0.001 s"},
                         {100ms, "100ms", "0.1 s", "0.1 s"},
                         {500ms, "500ms", "0.5 s", "0.5 s"},
                         {1250ms, "1s250ms", "1.25 s", "1.25 s"},
                         {10s, "10s", "10 s", "10 seconds"},
                         {1s, "1s", "1 s", "1 second"},
                         {90s, "1m30s", "90 s", "90 seconds"},
                         {120s, "2m", "120 s", "2 minutes"},
                         {5min, "5m", "300 s", "5 minutes"},
                         {1h, "1h", "3600 s", "1 hour"},
                         {24h, "24h", "86400 s", "24 hours"},
                         {25h + 1ms, "25h1ms", "90000.001 s", "90000.001 s"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Duration.count());
    EXPECT_EQ(DurationText(c.Duration), c.Text);
    EXPECT_EQ(SecondsText(c.Duration), c.Seconds);
    EXPECT_EQ(DurationWords(c.Duration), c.Words);
  }
}

}  // namespace
}  // namespace tezora
