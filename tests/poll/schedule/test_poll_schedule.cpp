// When and by which daemon each meter is read: the back-off of a failing
// meter, the hash that splits meters into shards and spreads their start
// times.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "poll/schedule/uPollSchedule.h"
#include "poll/schedule/uShard.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;

// Tables of exact values pin the back-off, the hash and the --shard argument, while the even split
// and the spread of start times are judged on 10000 made-up names. MeterNames supplies those names
// and Spread the allowed deviation for both statistical tests. The names are fixed, so the outcome
// is the same on each run.
TEST(PollWait, UpOnItsIntervalFailingDoublingToTheCapTimesJitter) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct TCase {
    std::chrono::milliseconds Interval;
    std::uint64_t Failures;
    double Jitter;
    std::chrono::milliseconds Wait;
  };
  // The wait doubles from the second failure on, stops at 300 s or at the interval if that is
  // longer, and is multiplied by the jitter last: 15 s after 6 failures is 480 s, cut to 300 s,
  // times 1.19 is 357 s. The largest failure count must reach the cap too, so the doubling may not
  // overflow.
  const TCase cases[] = {
      {15s, 0, 1.19, 15s},  // up: no jitter
      {15s, 1, 1.0, 15s},     {15s, 2, 1.0, 30s},     {15s, 3, 1.0, 60s},      {15s, 5, 1.0, 240s},
      {15s, 6, 1.0, 300s},    {15s, 7, 1.0, 300s},    {15s, max, 1.0, 300s},   {15s, 2, 1.1, 33s},
      {15s, 6, 1.19, 357s},   {100ms, 1, 1.0, 100ms}, {100ms, 3, 1.05, 420ms}, {200s, 2, 1.0, 300s},
      {10min, 1, 1.0, 10min}, {10min, 4, 1.0, 10min}, {10min, 4, 1.1, 11min},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(PollWait(c.Interval, c.Failures, c.Jitter), c.Wait)
        << c.Interval.count() << " ms, " << c.Failures << " failures, jitter " << c.Jitter;
  }
}

TEST(TPollShards, TheHashIsFnv1a64) {
  // The reference values of FNV-1a 64.
  EXPECT_EQ(MeterHash(""), 0xcbf29ce484222325u);
  // FNV-1a xors a byte in before it multiplies; the reverse order, FNV-1, gives another value
  // here.
  EXPECT_EQ(MeterHash("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(MeterHash("foobar"), 0x85944171f73967e8u);
  EXPECT_EQ(MeterHash("Цех"), MeterHash("\xD0\xA6\xD0\xB5\xD1\x85")) << "bytes, not characters";
}

std::vector<std::string> MeterNames(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("meter-" + std::to_string(i));
  return names;
}

// Five standard deviations of the count in one of `parts` equal parts, were
// the names thrown at random.
double Spread(int names, std::uint32_t parts) {
  const double p = 1.0 / parts;
  // This is the binomial deviation: 10000 names in 4 parts give 5 * sqrt(1875), so a part may hold
  // 2500 give or take 216. With one part the result is 0 and the count must be exact.
  return 5 * std::sqrt(names * p * (1 - p));
}

// Every meter falls in exactly one shard, and shards are nearly equal.
TEST(TPollShards, SplitTenThousandMetersEvenly) {
  const auto names = MeterNames(10000);
  TPollConfig config;
  for (const auto& name : names) {
    TPollMeter meter;
    meter.Name = name;
    config.Meters.push_back(meter);
  }
  for (const std::uint32_t count : {1u, 2u, 3u, 4u, 7u, 16u, 100u}) {
    std::set<std::string> seen;
    for (std::uint32_t index = 0; index < count; ++index) {
      const TPollConfig shard = SelectShard(config, {index, count});
      EXPECT_NEAR(static_cast<double>(shard.Meters.size()), 10000.0 / count, Spread(10000, count))
          << index << "/" << count;
      for (const auto& meter : shard.Meters) {
        EXPECT_TRUE(InShard(meter.Name, index, count));
        EXPECT_TRUE(seen.insert(meter.Name).second) << meter.Name << " in two shards of " << count;
      }
    }
    // No name came twice, so an equal size means that no meter was left out.
    EXPECT_EQ(seen.size(), names.size()) << count;
  }
}

TEST(TPollShards, ShardArguments) {
  for (const auto& [text, index, count] :
       {std::tuple{"0/1", 0u, 1u}, {"2/3", 2u, 3u}, {"999/1000", 999u, 1000u}}) {
    const TShard shard = ParseShard(text);
    EXPECT_EQ(shard.Index, index) << text;
    EXPECT_EQ(shard.Count, count) << text;
  }
  for (const char* bad :
       {"", "1", "/2", "1/", "3/3", "0/0", "-1/2", "1/1001", "a/b", "1/2/3", " 0/1"}) {
    try {
      (void)ParseShard(bad);
      ADD_FAILURE() << "taken: " << bad;
    } catch (const ETzUsage& e) {
      EXPECT_EQ(e.what(),
                "--shard takes I/N, shard I of N counted from 0 (0/2 and 1/2), N from 1 "
                "to 1000, not \"" +
                    std::string(bad) + "\"");
    }
  }
}

// Offsets lie inside the interval and spread over it, also within one shard.
TEST(TPollShards, StartOffsetsSpreadOverTheInterval) {
  const auto names = MeterNames(10000);
  for (const auto interval : {1ms, 100ms, 15000ms, std::chrono::milliseconds(24h)}) {
    for (const auto& name : names) {
      const auto offset = StartOffset(name, interval);
      ASSERT_GE(offset, 0ms) << name;
      ASSERT_LT(offset, interval) << name;
    }
  }
  // No offset lies inside an empty interval, so this case has an answer of its own.
  EXPECT_EQ(StartOffset("a", 0ms), 0ms);
  std::vector<int> tenths(10);
  int inShard = 0;
  for (const auto& name : names) {
    // The shard and the offset come from the same hash, so choosing one shard could favour one
    // part of the interval.
    if (!InShard(name, 1, 4)) continue;
    ++inShard;
    // Whole division gives 0 to 9, as 14999 ms / 1500 ms is 9; an offset equal to the interval
    // would index past the end.
    ++tenths[static_cast<std::size_t>(StartOffset(name, 15s) / 1500ms)];
  }
  for (const int count : tenths) EXPECT_NEAR(count, inShard / 10.0, Spread(inShard, 10));
}

}  // namespace
}  // namespace tezora
