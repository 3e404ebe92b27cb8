// The energy report over real histories: each case writes a meter's readings
// through TSqliteHistory and compares the report's rows, in their CSV form, with
// answers worked out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include <date/tz.h>

#include "poll/report/uEnergyReport.h"
#include "poll/report/uEnergyRowText.h"
#include "poll/report/uReport.h"
#include "tests/poll/uHistoryFixture.h"

namespace tezora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A register left out of a reading.
constexpr std::int64_t Nil = -1;

// A reading's time and its five energy registers in Wh, in the order
// energy3_t1..t3, energy2_t1..t2.
struct TSample {
  TWallClock::time_point Time;
  std::array<std::int64_t, EnergyRegisters> Raw;
};
using TSamples = std::vector<TSample>;

TWallClock::time_point Utc(std::string_view text) {
  const auto time = ParseReportTime(text, *date::locate_zone("UTC"));
  if (!time) throw std::invalid_argument(std::string(text));
  return *time;
}

// Readings every `step` from `from` to `to`, both included, energy3_t1
// counting `start` and `perStep` Wh more each time; the other registers unread.
TSamples Ramp(std::string_view from, std::string_view to, minutes step, std::int64_t start,
              std::int64_t perStep) {
  TSamples samples;
  for (auto t = Utc(from); t <= Utc(to); t += step, start += perStep)
    samples.push_back({t, {start, Nil, Nil, Nil, Nil}});
  return samples;
}

TSamples operator+(TSamples a, const TSamples& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void WriteHistory(const std::string& path, const std::string& meter, const TSamples& samples) {
  TSqliteHistory history(path);
  for (const TSample& sample : samples) {
    TMeterReading reading;
    reading.Target.Name = meter;
    reading.Target.Endpoint = {"127.0.0.1", 4001};
    reading.Time = sample.Time;
    for (std::size_t i = 0; i < EnergyRegisters; ++i) {
      if (sample.Raw[i] != Nil)
        reading.Values[static_cast<std::size_t>(EnergyPanels[i])] = TMeterValue{sample.Raw[i], 3};
    }
    // Every other value, so that the report is seen to read only the energies.
    reading.Values[static_cast<std::size_t>(TPanel::VoltageA)] = TMeterValue{230, 0};
    history.Add(reading);
  }
}

struct TReportCase {
  std::string_view Name;
  std::string_view Zone;
  TReportPeriod By;
  std::string_view Since;  // in the zone
  std::string_view Until;
  TSamples Readings;
  // The CSV rows without the meter's name: start, end, hours, energy3_t1..t3,
  // energy3_total, energy2_t1..t2 (kWh), complete, segments.
  std::vector<std::string_view> Rows;
};

// Only energy3_t1 read: its total is its own, the others are null.
const TReportCase Cases[] = {
    {"split_in_proportion_to_time",
     "UTC",
     TReportPeriod::Day,
     "2026-03-01",
     "2026-03-03",
     // 900 Wh over 9 hours, 6 of them on the first day: far apart, so incomplete.
     {{Utc("2026-03-01T18:00:00Z"), {1000, Nil, Nil, Nil, Nil}},
      {Utc("2026-03-02T03:00:00Z"), {1900, Nil, Nil, Nil, Nil}}},
     {"2026-03-01T00:00:00+00:00,2026-03-02T00:00:00+00:00,24,0.600,,,0.600,,,false,1",
      "2026-03-02T00:00:00+00:00,2026-03-03T00:00:00+00:00,24,0.300,,,0.300,,,false,1"}},
    {"neighbours_complete_the_ends",
     "UTC",
     TReportPeriod::Day,
     "2026-03-01",
     "2026-03-02",
     // 10 Wh every 15 minutes: 960 Wh a day, counted from readings outside the day.
     Ramp("2026-02-28T23:50:00Z", "2026-03-02T00:05:00Z", 15min, 5000, 10),
     {"2026-03-01T00:00:00+00:00,2026-03-02T00:00:00+00:00,24,0.960,,,0.960,,,true,1"}},
    {"gap_split_and_incomplete",
     "UTC",
     TReportPeriod::Day,
     "2026-03-01",
     "2026-03-05",
     // 40 Wh an hour, but 480 Wh over the 48 hours from noon of the 1st.
     Ramp("2026-03-01T00:00:00Z", "2026-03-01T12:00:00Z", 15min, 0, 10) +
         Ramp("2026-03-03T12:00:00Z", "2026-03-05T00:00:00Z", 15min, 960, 10),
     {"2026-03-01T00:00:00+00:00,2026-03-02T00:00:00+00:00,24,0.600,,,0.600,,,false,1",
      "2026-03-02T00:00:00+00:00,2026-03-03T00:00:00+00:00,24,0.240,,,0.240,,,false,1",
      "2026-03-03T00:00:00+00:00,2026-03-04T00:00:00+00:00,24,0.600,,,0.600,,,false,1",
      "2026-03-04T00:00:00+00:00,2026-03-05T00:00:00+00:00,24,0.960,,,0.960,,,true,1"}},
    {"register_down_new_segment",
     "UTC",
     TReportPeriod::Day,
     "2026-03-01",
     "2026-03-02",
     // 480 Wh to noon, a new meter from 12:15 (5 Wh) with 470 Wh more to midnight;
     // the quarter across the exchange is unknown.
     Ramp("2026-03-01T00:00:00Z", "2026-03-01T12:00:00Z", 15min, 1000, 10) +
         Ramp("2026-03-01T12:15:00Z", "2026-03-02T00:00:00Z", 15min, 5, 10),
     {"2026-03-01T00:00:00+00:00,2026-03-02T00:00:00+00:00,24,0.950,,,0.950,,,false,2"}},
    {"missing_register_skipped_alone",
     "UTC",
     TReportPeriod::Hour,
     "2026-03-01T10:00:00Z",
     "2026-03-01T11:00:00Z",
     // energy3_t2 unread at 10:20: its interval is 40 minutes, still covering.
     {{Utc("2026-03-01T10:00:00Z"), {0, 100, Nil, Nil, 7}},
      {Utc("2026-03-01T10:20:00Z"), {20, Nil, Nil, Nil, 7}},
      {Utc("2026-03-01T10:40:00Z"), {40, 130, Nil, Nil, 7}},
      {Utc("2026-03-01T11:00:00Z"), {60, 150, Nil, Nil, 7}}},
     {"2026-03-01T10:00:00+00:00,2026-03-01T11:00:00+00:00,1,0.060,0.050,,0.110,,0.000,true,1"}},
    {"values_no_register_holds_skipped",
     "UTC",
     TReportPeriod::Hour,
     "2026-03-01T10:00:00Z",
     "2026-03-01T11:00:00Z",
     // A meter counts in 31 bits: energy3_t2's extremes and energy3_t3's 2^31
     // are not counts, and would overflow the differences and the total.
     {{Utc("2026-03-01T10:00:00Z"), {0, 100, std::int64_t{1} << 31, Nil, Nil}},
      {Utc("2026-03-01T10:20:00Z"), {20, std::numeric_limits<std::int64_t>::max(), Nil, Nil, Nil}},
      {Utc("2026-03-01T10:40:00Z"), {40, std::numeric_limits<std::int64_t>::min(), Nil, Nil, Nil}},
      {Utc("2026-03-01T11:00:00Z"), {60, 150, Nil, Nil, Nil}}},
     {"2026-03-01T10:00:00+00:00,2026-03-01T11:00:00+00:00,1,0.060,0.050,,0.110,,,true,1"}},
    {"sofia_spring_day_23h",
     "Europe/Sofia",
     TReportPeriod::Day,
     "2026-03-29",
     "2026-03-30",
     Ramp("2026-03-28T22:00:00Z", "2026-03-29T21:00:00Z", 60min, 0, 10),
     {"2026-03-29T00:00:00+02:00,2026-03-30T00:00:00+03:00,23,0.230,,,0.230,,,true,1"}},
    {"sofia_autumn_day_25h",
     "Europe/Sofia",
     TReportPeriod::Day,
     "2026-10-25",
     "2026-10-26",
     Ramp("2026-10-24T21:00:00Z", "2026-10-25T22:00:00Z", 60min, 0, 10),
     {"2026-10-25T00:00:00+03:00,2026-10-26T00:00:00+02:00,25,0.250,,,0.250,,,true,1"}},
    {"sofia_repeated_hour_twice",
     "Europe/Sofia",
     TReportPeriod::Hour,
     "2026-10-25T02:00:00+03:00",
     "2026-10-25T04:00:00+02:00",
     Ramp("2026-10-24T23:00:00Z", "2026-10-25T02:00:00Z", 30min, 0, 5),
     {"2026-10-25T02:00:00+03:00,2026-10-25T03:00:00+03:00,1,0.010,,,0.010,,,true,1",
      "2026-10-25T03:00:00+03:00,2026-10-25T03:00:00+02:00,1,0.010,,,0.010,,,true,1",
      "2026-10-25T03:00:00+02:00,2026-10-25T04:00:00+02:00,1,0.010,,,0.010,,,true,1"}},
    {"sofia_skipped_hour",
     "Europe/Sofia",
     TReportPeriod::Hour,
     "2026-03-29T02:00:00+02:00",
     "2026-03-29T05:00:00+03:00",
     Ramp("2026-03-29T00:00:00Z", "2026-03-29T02:00:00Z", 30min, 0, 5),
     {"2026-03-29T02:00:00+02:00,2026-03-29T04:00:00+03:00,1,0.010,,,0.010,,,true,1",
      "2026-03-29T04:00:00+03:00,2026-03-29T05:00:00+03:00,1,0.010,,,0.010,,,true,1"}},
    // 2026-03-01 is a Sunday: its ISO week began on Monday 23 February.
    {"week_boundary",
     "UTC",
     TReportPeriod::Week,
     "2026-02-28",
     "2026-03-03",
     {{Utc("2026-02-28T00:00:00Z"), {0, Nil, Nil, Nil, Nil}},
      {Utc("2026-03-03T00:00:00Z"), {720, Nil, Nil, Nil, Nil}}},
     {"2026-02-23T00:00:00+00:00,2026-03-02T00:00:00+00:00,168,0.480,,,0.480,,,false,1",
      "2026-03-02T00:00:00+00:00,2026-03-09T00:00:00+00:00,168,0.240,,,0.240,,,false,1"}},
    {"month_boundary",
     "UTC",
     TReportPeriod::Month,
     "2026-02-28",
     "2026-03-03",
     {{Utc("2026-02-28T00:00:00Z"), {0, Nil, Nil, Nil, Nil}},
      {Utc("2026-03-03T00:00:00Z"), {720, Nil, Nil, Nil, Nil}}},
     {"2026-02-01T00:00:00+00:00,2026-03-01T00:00:00+00:00,672,0.240,,,0.240,,,false,1",
      "2026-03-01T00:00:00+00:00,2026-04-01T00:00:00+00:00,744,0.480,,,0.480,,,false,1"}},
};

void PrintTo(const TReportCase& c, std::ostream* out) {
  *out << c.Name;
}

class TEnergyReportCase : public ::testing::TestWithParam<TReportCase> {};

TEST_P(TEnergyReportCase, RowsAsWorkedOut) {
  const TReportCase& c = GetParam();
  TTempFolder folder;
  const std::string path = folder.Path("history.sqlite");
  WriteHistory(path, "hall/1", c.Readings);
  const date::time_zone& zone = FindTimeZone(c.Zone);
  TReportOptions options;
  options.By = c.By;
  options.TimeZone = c.Zone;
  options.Since = ParseReportTime(c.Since, zone);
  options.Until = ParseReportTime(c.Until, zone);
  TSqliteHistoryReader history(path);
  std::vector<std::string> expected;
  for (const std::string_view row : c.Rows) expected.push_back("hall/1," + std::string(row));
  // The walk of one meter, and that of the fleet.
  for (const auto& meter : {std::optional<std::string>("hall/1"), std::optional<std::string>()}) {
    options.Meter = meter;
    std::vector<std::string> rows;
    for (const TEnergyRow& row : EnergyReport(history, options)) rows.push_back(EnergyCsvRow(row));
    EXPECT_EQ(rows, expected) << (meter ? "of one meter" : "of the fleet");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TEnergyReportCase, ::testing::ValuesIn(Cases),
                         [](const auto& test) { return std::string(test.param.Name); });

// Every register at once, in the JSON of the shared contract: the
// two-tariff count beside the three-tariff total, never in it.
TEST(TEnergyReport, JsonRowOfEveryRegister) {
  TTempFolder folder;
  const std::string path = folder.Path("history.sqlite");
  WriteHistory(path, "hall/1",
               {{Utc("2026-03-28T22:00:00Z"), {1000, 2000, 3000, 4000, 5000}},
                {Utc("2026-03-29T09:00:00Z"), {1500, 2734, 3000, 5000, 5734}},
                {Utc("2026-03-29T21:00:00Z"), {2234, 2734, 3000, 5734, 6000}}});
  TReportOptions options;
  options.TimeZone = "Europe/Sofia";
  options.Since = Utc("2026-03-28T22:00:00Z");
  options.Until = Utc("2026-03-29T21:00:00Z");
  options.MaxGap = 12h;
  TSqliteHistoryReader history(path);
  const auto rows = EnergyReport(history, options);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(EnergyRowJson(rows[0]).dump(),
            R"({"meter":"hall/1","start":"2026-03-29T00:00:00+02:00",)"
            R"("end":"2026-03-30T00:00:00+03:00","hours":23,"energy3_t1":1.234,)"
            R"("energy3_t2":0.734,"energy3_t3":0.0,"energy3_total":1.968,"energy2_t1":1.734,)"
            R"("energy2_t2":1.0,"complete":true,"segments":1})");
}

// Without a meter or a range: each meter of the history in byte order, from
// its first reading's period to its last's.
TEST(TEnergyReport, EveryMeterOverItsOwnReadings) {
  TTempFolder folder;
  const std::string path = folder.Path("history.sqlite");
  WriteHistory(path, "b", Ramp("2026-03-02T23:00:00Z", "2026-03-03T01:00:00Z", 60min, 0, 10));
  WriteHistory(path, "a", Ramp("2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z", 60min, 0, 10));
  TReportOptions options;
  options.TimeZone = "UTC";
  TSqliteHistoryReader history(path);
  std::vector<std::string> rows;
  for (const TEnergyRow& row : EnergyReport(history, options)) rows.push_back(EnergyCsvRow(row));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "a,2026-03-01T00:00:00+00:00,2026-03-02T00:00:00+00:00,24,0.010,,,0.010,,,"
                      "false,1",
                      "b,2026-03-02T00:00:00+00:00,2026-03-03T00:00:00+00:00,24,0.010,,,0.010,,,"
                      "false,1",
                      "b,2026-03-03T00:00:00+00:00,2026-03-04T00:00:00+00:00,24,0.010,,,0.010,,,"
                      "false,1"}));
}

// A damaged time at the wall clock's end must not wrap the range round to an
// empty report that looks like a history without readings; it and any time
// beyond the years a report covers are a damaged history (status 66), not a
// range the user asked for (64).
TEST(TEnergyReport, RefusesAReadingBeyondTheReportsYearsAsDamage) {
  using namespace std::chrono;
  for (const TWallClock::time_point damaged :
       {TWallClock::time_point::max(), TWallClock::time_point(sys_days(year(2201) / 1 / 1)),
        TWallClock::time_point(sys_days(year(1899) / 12 / 31))}) {
    TTempFolder folder;
    const std::string path = folder.Path("history.sqlite");
    WriteHistory(path, "a",
                 Ramp("2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z", 60min, 0, 10) +
                     TSamples{{damaged, {30, Nil, Nil, Nil, Nil}}});
    TSqliteHistoryReader history(path);
    for (const bool since : {false, true}) {
      TReportOptions options;
      options.TimeZone = "UTC";
      if (since) options.Since = TWallClock::time_point(sys_days(year(2026) / 1 / 1));
      // A damaged reading before the range given is not read.
      if (since && damaged < *options.Since) {
        EXPECT_NO_THROW((void)EnergyReport(history, options));
        continue;
      }
      try {
        (void)EnergyReport(history, options);
        ADD_FAILURE() << "a report over " << damaged.time_since_epoch().count();
      } catch (const ETzHistory& e) {
        EXPECT_THAT(e.Message(), ::testing::HasSubstr("outside the years a report covers"));
      }
    }
  }
}

// A history that is not what the program wrote ends the report with the
// status of a file that cannot be read, with or without --meter: a meter
// stored as a BLOB once kept the walk over the meters going for ever.
TEST(TEnergyReport, ADamagedHistoryEndsInStatus66) {
  TTempFolder folder;
  const std::string path = folder.Path("history.sqlite");
  WriteHistory(path, "a", Ramp("2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z", 60min, 0, 10));
  WriteHistory(path, "b", Ramp("2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z", 60min, 0, 10));
  Damage(path,
         "UPDATE reading SET meter = X'62' WHERE meter = 'b';"
         " UPDATE reading SET energy3_t1 = 'x' WHERE meter = 'a'");
  for (const auto& meter : {std::vector<const char*>{}, {"--meter", "a"}}) {
    std::vector<const char*> argv = {"report", "--history", path.c_str(), "--by",
                                     "day",    "--csv",     "--timezone", "UTC"};
    argv.insert(argv.end(), meter.begin(), meter.end());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(ReportMain(static_cast<int>(argv.size()), argv.data(), out, err), 66) << argv.size();
    EXPECT_THAT(err.str(),
                ::testing::StartsWith("tezora-poll report: " + path + ": a damaged row: its "));
  }
}

// What the report refuses, before it reads a row.
TEST(TEnergyReport, RefusesBadOptions) {
  TTempFolder folder;
  const std::string path = folder.Path("history.sqlite");
  WriteHistory(path, "a", Ramp("2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z", 60min, 0, 10));
  TSqliteHistoryReader history(path);
  struct TBad {
    std::string_view Zone;
    TReportPeriod By;
    std::string_view Since;
    std::string_view Until;
  };
  for (const TBad& bad :
       {TBad{"Europe/Nowhere", TReportPeriod::Day, "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"},
        TBad{"UTC", TReportPeriod::Day, "2026-03-02T00:00:00Z", "2026-03-01T00:00:00Z"},
        TBad{"UTC", TReportPeriod::Hour, "2000-01-01T00:00:00Z", "2026-03-01T00:00:00Z"}}) {
    TReportOptions options;
    options.TimeZone = bad.Zone;
    options.By = bad.By;
    options.Since = Utc(bad.Since);
    options.Until = Utc(bad.Until);
    EXPECT_THROW((void)EnergyReport(history, options), ETzReport) << bad.Zone << " " << bad.Since;
  }
}

}  // namespace
}  // namespace tezora
