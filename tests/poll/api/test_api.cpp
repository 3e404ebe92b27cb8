// tezora-poll's JSON API: the meters' query over a registry built by hand,
// the readings merged from a history written through TSqliteHistory, and the
// endpoints through the routes of a daemon over that history.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "poll/api/uApiMeters.h"
#include "poll/api/uApiParams.h"
#include "poll/api/uApiReadings.h"
#include "poll/web/uPollRoutes.h"
#include "tests/poll/uHistoryFixture.h"

namespace tezora {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Tests the JSON answers at three depths. The meters query runs over a fleet built in memory by
// Fleet(), with Now passed in as the clock so that ages and times are exact. The readings tests
// write a SQLite history, flush it and close the writer, then merge it through a reader over a
// window starting at Midnight. The fixture at the end writes such a history too, adds a config
// file, and sends whole HTTP requests through the routes on an event loop that runs only while a
// request is being handled.
const TWallClock::time_point Now = Dec15(std::chrono::hours(12));

// Splits a query string as it stands, with no percent-decoding, so the cases can hold spaces and
// Cyrillic directly. Repeated names are kept as separate entries, which lets "limit=5&limit=5"
// reach the parser as a duplicate. An empty string gives no parameters.
TApiParams Params(const std::string& query) {
  TApiParams params;
  std::size_t at = 0;
  while (at < query.size()) {
    // For the last pair find() gives npos, which min() turns into the length; `at` then becomes
    // one past the end and the loop stops.
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    // Only the first "=" divides: "filter=site=north" gives the name "filter" and the value
    // "site=north". A pair without "=" is all name, with an empty value.
    params.emplace_back(pair.substr(0, equals),
                        equals == std::string::npos ? "" : pair.substr(equals + 1));
    at = end + 1;
  }
  return params;
}

// A full record plus a host, for a reading that is to stand in a fleet.
TMeterReading Reading(const std::string& name, TWallClock::time_point time) {
  TMeterReading reading = FullRecord(name, time);
  reading.Target.Endpoint.Host = "10.0.0.5";
  return reading;
}

// Five meters: two up in the hall, one whose voltage failed, one that was
// not reached after a success, one never polled.
TFleet Fleet() {
  TFleet registry;
  // Hands back the state inside the fleet for the caller to update. Each reference is done with
  // before the next meter is added, so nothing here depends on states keeping their place as the
  // fleet grows.
  const auto add = [&](const std::string& name, TMeterLabels labels) -> TMeterState& {
    TMeterState& meter = registry.Meter(registry.AddMeter(name, std::move(labels)));
    meter.SetTarget({name, {"10.0.0.5", 4001}, 3});
    return meter;
  };
  add("hall/1", {{"site", "North"}}).Update(Reading("hall/1", Now - seconds(3)));
  TMeterReading hall2 = Reading("hall/2", Now - seconds(1));
  // Values[0] is voltage_a. hall/1 keeps the 230 V of FullRecord, so with 235 here and 228 for
  // Yard 3 the three voltages differ and their sort order is definite.
  hall2.Values[0]->Raw = 235;
  add("hall/2", {{"site", "south"}, {"floor", "1"}, {"room", "Цех Ё"}}).Update(hall2);
  TMeterReading basement = Reading("Basement", Now - seconds(7));
  // The meter answered, only its voltage group did not, so it still counts as up: the three up are
  // hall/1, hall/2 and Basement.
  basement.Values[0] = basement.Values[1] = basement.Values[2] = std::nullopt;
  basement.Failures = {{"voltage", "no reply within 200 ms", TFailureStage::Timeout}};
  add("Basement", {{"site", "north"}}).Update(basement);
  TMeterState& yard = add("Yard 3", {});
  TMeterReading yardUp = Reading("Yard 3", Now - seconds(60));
  yardUp.Values[0]->Raw = 228;
  yard.Update(yardUp);
  // A failed connection carries no values. Coming after the success of 60 s ago, it must turn the
  // meter down and set its error, yet leave the values and the time of that success in place.
  TMeterReading yardDown;
  yardDown.Target = yardUp.Target;
  yardDown.Time = Now - seconds(2);
  yardDown.ConnectError = "Connection refused";
  yard.Update(yardDown);
  // Never updated, so it has neither values nor a last success; it sorts after the others by
  // voltage and by age in both directions.
  add("attic", {{"site", "a=b"}});
  return registry;
}

// The meter names in the order of the answer, so that one comparison checks the filter, the sort
// and the page together.
std::vector<std::string> Names(const json& answer) {
  std::vector<std::string> names;
  for (const json& meter : answer["meters"]) names.push_back(meter["name"]);
  return names;
}

// Equal keys fall back to the name in ascending order, also when the sort is descending: "-up"
// gives Basement, hall/1, hall/2 and then Yard 3, attic. Names compare by bytes, capitals first. A
// missing value goes last either way. A plain filter looks for a part of a name or label in any
// letter case, while "site=north" wants the exact label value and so passes over the "North" of
// hall/1.
TEST(ApiMeters, SortsFiltersAndPages) {
  const TFleet registry = Fleet();
  struct TCase {
    std::string Query;
    std::vector<std::string> Names;
    std::size_t Matched;
  };
  // Yard 3's voltage stays for a missed poll; Basement's is gone.
  const std::vector<TCase> cases = {
      {"", {"Basement", "Yard 3", "attic", "hall/1", "hall/2"}, 5},
      {"sort=-name", {"hall/2", "hall/1", "attic", "Yard 3", "Basement"}, 5},
      {"sort=voltage_a", {"Yard 3", "hall/1", "hall/2", "Basement", "attic"}, 5},
      {"sort=-voltage_a", {"hall/2", "hall/1", "Yard 3", "Basement", "attic"}, 5},
      {"sort=up", {"Yard 3", "attic", "Basement", "hall/1", "hall/2"}, 5},
      {"sort=-up", {"Basement", "hall/1", "hall/2", "Yard 3", "attic"}, 5},
      {"sort=age", {"hall/2", "hall/1", "Basement", "Yard 3", "attic"}, 5},
      {"sort=-age", {"Yard 3", "Basement", "hall/1", "hall/2", "attic"}, 5},
      {"sort=error", {"Yard 3", "Basement", "attic", "hall/1", "hall/2"}, 5},
      {"sort=-error", {"Basement", "Yard 3", "attic", "hall/1", "hall/2"}, 5},
      {"filter=HALL", {"hall/1", "hall/2"}, 2},
      {"filter=north", {"Basement", "hall/1"}, 2},
      {"filter=site=north", {"Basement"}, 1},
      {"filter=floor=1", {"hall/2"}, 1},
      {"filter=site=a=b", {}, 0},
      {"filter=nowhere", {}, 0},
      {"filter=d 3", {"Yard 3"}, 1},
      {"filter=цЕХ ё", {"hall/2"}, 1},  // Cyrillic in either case
      {"offset=1&limit=2", {"Yard 3", "attic"}, 5},
      {"offset=4&limit=1000", {"hall/2"}, 5},
      {"offset=5", {}, 5},
      {"sort=-voltage_a&filter=hall&limit=1", {"hall/2"}, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    const json answer = json::parse(MetersJson(registry, ParseMetersQuery(Params(c.Query)), Now));
    EXPECT_EQ(Names(answer), c.Names);
    // Counted after the filter but before the page: "offset=1&limit=2" returns two meters and
    // still reports 5.
    EXPECT_EQ(answer["matched"], c.Matched);
    // These three describe the whole fleet, so they stay the same under any filter, even one that
    // matches nothing.
    EXPECT_EQ(answer["total"], 5);
    EXPECT_EQ(answer["up"], 3);
    EXPECT_EQ(answer["down"], 2);
  }
}

// The limit runs from 1 to 1000, so 0 and 1001 are the nearest values outside it. Unknown and
// repeated parameters are refused rather than ignored, so a misspelt name cannot pass for a
// default.
TEST(ApiMeters, BadParametersAreRefused) {
  for (const std::string query :
       {"limit=0", "limit=1001", "limit=", "limit=ten", "limit=-1", "offset=-1", "offset=1.5",
        "sort=volts", "sort=--name", "sort=", "limit=5&limit=5", "page=2"}) {
    EXPECT_THROW((void)ParseMetersQuery(Params(query)), ETzApiParameter) << query;
  }
}

TEST(ApiMeters, AMeterInFull) {
  const TFleet registry = Fleet();
  const json answer =
      json::parse(MetersJson(registry, ParseMetersQuery(Params("filter=Yard")), Now));
  EXPECT_EQ(answer["time"], "2026-12-15T12:00:00.000Z");
  EXPECT_EQ(answer["offset"], 0);
  EXPECT_EQ(answer["limit"], 100);
  // Refers into `answer`, which lives to the end of the test.
  const json& yard = answer["meters"][0];
  EXPECT_EQ(yard["address"], "10.0.0.5:4001");
  EXPECT_EQ(yard["net"], 3);
  EXPECT_EQ(yard["labels"], json::object());
  EXPECT_EQ(yard["up"], false);
  EXPECT_EQ(yard["polled"], true);
  // The poll that failed was 2 s ago, but success and age go by the last good one: 12:00:00 less
  // 60 s is 11:59:00.
  EXPECT_EQ(yard["last_success"], "2026-12-15T11:59:00.000Z");
  EXPECT_EQ(yard["age_seconds"], 60.0);
  EXPECT_EQ(yard["error"], "Connection refused");
  ASSERT_EQ(yard["values"].size(), static_cast<std::size_t>(PanelCount));
  EXPECT_EQ(yard["values"]["voltage_a"], 228.0);
  EXPECT_EQ(yard["values"]["current_b"], 5.2);
  EXPECT_EQ(yard["values"]["power_factor_c"], 0.92);
  // Compared as text, because the digits written matter here: a number comparison would also
  // accept a longer spelling of the same double.
  EXPECT_EQ(yard["values"]["energy2_t2"].dump(), "1013.001");

  // Held by value: the parsed document is a temporary, and a reference to its element would dangle
  // after this statement.
  const json attic =
      json::parse(MetersJson(registry, ParseMetersQuery(Params("filter=attic")), Now))["meters"][0];
  EXPECT_EQ(attic["up"], false);
  EXPECT_EQ(attic["polled"], false);
  // The keys have to be present with null as their value. `attic` is const, and the const
  // operator[] of nlohmann::json requires that the key exists.
  EXPECT_TRUE(attic["last_success"].is_null());
  EXPECT_TRUE(attic["age_seconds"].is_null());
  EXPECT_TRUE(attic["values"]["voltage_a"].is_null());
  EXPECT_TRUE(attic["error"].is_null());
}

// A time is either RFC 3339 with a zone or plain Unix seconds, each with an optional fraction.
// Without a zone it is refused, since the instant would be ambiguous.
TEST(ApiParams, Times) {
  using namespace std::chrono;
  // A time on the day of the tests, in UTC. The offset cases come out at the same instant:
  // 07:47:05 less 2 h, and 00:17:05 plus 5 h 30 min, are both 05:47:05.
  const auto at = [](int h, int m, int s, int ms) {
    return Dec15(hours(h) + minutes(m) + seconds(s) + milliseconds(ms));
  };
  struct TCase {
    std::string Text;
    std::optional<TWallClock::time_point> Time;  // none: refused
  };
  // Digits beyond milliseconds are cut, not rounded: .1239 gives 123 ms. At the upper end, 2^63 -
  // 1 nanoseconds are about 9223372036.85 s, so 9223372036 is the last whole second that fits and
  // 9223372037 must be refused.
  const std::vector<TCase> cases = {
      {"2026-12-15T05:47:05Z", at(5, 47, 5, 0)},
      {"2026-12-15T05:47:05.123Z", at(5, 47, 5, 123)},
      {"2026-12-15t05:47:05.1239z", at(5, 47, 5, 123)},
      {"2026-12-15T07:47:05+02:00", at(5, 47, 5, 0)},
      {"2026-12-15T00:17:05-05:30", at(5, 47, 5, 0)},
      {"1797313625", at(5, 47, 5, 0)},
      {"1797313625.25", at(5, 47, 5, 250)},
      {"2026-12-15T05:47:05", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T05:47:05.Z", std::nullopt},
      {"2026-12-15T05:47:05+2:00", std::nullopt},
      {"-1", std::nullopt},
      {"1e9", std::nullopt},
      {"", std::nullopt},
      {"now", std::nullopt},
      // The wall clock ends in 2262; a later time must not wrap around into the history.
      {"2262-04-11T23:47:16Z", TWallClock::time_point(seconds(9223372036))},
      {"9223372036", TWallClock::time_point(seconds(9223372036))},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2600-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"9999-12-31T23:59:59-23:59", std::nullopt},
      {"9223372037", std::nullopt},
      {"20000000000", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    if (c.Time) {
      EXPECT_EQ(ParseApiTime("since", c.Text), *c.Time);
    } else {
      EXPECT_THROW((void)ParseApiTime("since", c.Text), ETzApiParameter);
    }
  }
}

// `count` readings of `name` every `every` from `since`, as FullRecord has
// them but for voltage_a, which rises by 1 V a reading, and energy3_t1, by
// `wattHours` a reading.
void WriteReadings(TSqliteHistory& history, const std::string& name, TWallClock::time_point since,
                   milliseconds every, int count, std::int64_t wattHours) {
  // Does not flush; the callers do so and check the result before they open a reader.
  for (int i = 0; i < count; ++i) {
    TMeterReading reading = FullRecord(name, since + i * every);
    reading.Values[0]->Raw = 220 + i;
    // Values[9] is energy3_t1, and Raw counts watt-hours: 1000000 reads as 1000.0 kWh in the
    // answers. The other registers stay the same from reading to reading, so this one alone moves
    // the energy sum and the power derived from it.
    reading.Values[9]->Raw = 1000000 + i * wattHours;
    history.Add(reading);
  }
}

// The readings answer gives the start of each step as Unix milliseconds, not as text.
std::int64_t UnixMs(TWallClock::time_point time) {
  return std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
}

// The start of the UTC day whose noon is Now; the histories below begin here.
const TWallClock::time_point Midnight = Dec15(milliseconds(0));

// Five minutes in five points make steps of 60 s, and each minute holds a different case. The
// arrays of the answer run parallel to "time", with null where a step has no value.
TEST(ApiReadings, StepsHoldAveragesExtremesPowerAndFailures) {
  using std::chrono::minutes;
  TTempFolder folder;
  const std::string path = folder.Path("history.sqlite");
  {
    TSqliteHistory history(path);
    // Minute 0: 220, 221, 222 V at 0, 20 and 40 s; the energy up 1 kWh each.
    WriteReadings(history, "hall/1", Midnight, seconds(20), 3, 1000);
    // Minute 1, at 60 s: 1 kWh more in the 20 s since the last: 180 kW.
    TMeterReading next = FullRecord("hall/1", Midnight + minutes(1));
    // The last reading of minute 0 was 1002000 at 40 s. This one is 1000 Wh more after 20 s, and
    // 1000 * 3600 / 20 = 180000 W.
    next.Values[9]->Raw = 1003000;
    history.Add(next);
    // Minute 2: the voltage group failed, and energy3_t1 went down.
    TMeterReading failed = FullRecord("hall/1", Midnight + minutes(2));
    // Entries 0 to 2 are the voltages of the three phases. The reading still counts in its step,
    // but the voltage columns must show null there, not zero.
    failed.Values[0] = failed.Values[1] = failed.Values[2] = std::nullopt;
    failed.Values[9]->Raw = 900000;
    failed.Failures = {{"voltage", "no reply within 200 ms", TFailureStage::Timeout}};
    history.Add(failed);
    // Minute 3: energy3_t3 missing, a value held back.
    TMeterReading partial = FullRecord("hall/1", Midnight + minutes(3));
    // Values[11] is energy3_t3. With one register missing there is no energy sum, which costs this
    // point its power and the next one too.
    partial.Values[11] = std::nullopt;
    history.Add(partial, {{}, "energy2_t1: below the last"});
    // Minute 4: up again from minute 2, but after a point without a sum.
    history.Add(FullRecord("hall/1", Midnight + minutes(4)));
    // Another meter's, and one at until, are left out.
    WriteReadings(history, "hall/2", Midnight, seconds(20), 3, 1000);
    // `until` is exclusive: this reading lies exactly on it and must not open a sixth step.
    history.Add(FullRecord("hall/1", Midnight + minutes(5)));
    // Waits for the writes before the writer is closed at the end of this scope, so the reader
    // finds every row.
    ASSERT_TRUE(history.Flush());
  }
  TSqliteHistoryReader reader(path);
  const TReadingsQuery query{"hall/1", Midnight, Midnight + minutes(5), 5};
  const json answer = json::parse(ReadingsJson(query, MergeReadings(reader, query)));

  EXPECT_EQ(answer["meter"], "hall/1");
  EXPECT_EQ(answer["since"], "2026-12-15T00:00:00.000Z");
  EXPECT_EQ(answer["until"], "2026-12-15T00:05:00.000Z");
  EXPECT_EQ(answer["step_seconds"], 60.0);
  const std::int64_t ms = UnixMs(Midnight);
  EXPECT_EQ(answer["time"], json({ms, ms + 60000, ms + 120000, ms + 180000, ms + 240000}));
  EXPECT_EQ(answer["count"], json({3, 1, 1, 1, 1}));
  EXPECT_EQ(answer["avg"]["voltage_a"], json({221.0, 230.0, nullptr, 230.0, 230.0}));
  EXPECT_EQ(answer["min"]["voltage_a"], json({220.0, 230.0, nullptr, 230.0, 230.0}));
  EXPECT_EQ(answer["max"]["voltage_a"], json({222.0, 230.0, nullptr, 230.0, 230.0}));
  // Minute 0 averages 1000, 1001 and 1002 kWh. Minutes 3 and 4 show the 1009.001 of FullRecord,
  // which the test leaves untouched there.
  EXPECT_EQ(answer["avg"]["energy3_t1"], json({1001.0, 1003.0, 900.0, 1009.001, 1009.001}));
  EXPECT_EQ(answer["avg"]["energy3_t3"], json({1011.001, 1011.001, 1011.001, nullptr, 1011.001}));
  EXPECT_EQ(answer["avg"].size(), static_cast<std::size_t>(PanelCount));
  EXPECT_EQ(answer["max"].size(), static_cast<std::size_t>(PanelCount));
  // None at the first point, after the sum went down, where a register is
  // missing, and after a point without a sum.
  EXPECT_EQ(answer["power_w"], json({nullptr, 180000.0, nullptr, nullptr, nullptr}));
  // Newest first, though the steps run oldest first. A value held back by the writer is listed
  // like a failed group, with its text as the error.
  EXPECT_EQ(
      answer["failures"],
      json::parse(R"([{"time":"2026-12-15T00:03:00.000Z","error":"energy2_t1: below the last"},
                            {"time":"2026-12-15T00:02:00.000Z","error":"voltage: no reply within 200 ms"}])"));
}

// The 40 readings at 15 s fill ten minutes, the last one at 585 s. However finely the window is
// cut, the counts must add up to 40.
TEST(ApiReadings, AnyNumberOfPointsKeepsEveryReadingAndTheLastFailures) {
  TTempFolder folder;
  const std::string path = folder.Path("history.sqlite");
  constexpr int Readings = 40;
  {
    TSqliteHistory history(path);
    // Every 15 s 250 Wh more: 60 kW; each with an energy 2 group failed.
    for (int i = 0; i < Readings; ++i) {
      TMeterReading reading = FullRecord("hall/1", Midnight + i * seconds(15));
      reading.Values[9]->Raw = 1000000 + 250 * i;
      // The power must still come out, so it cannot depend on this register.
      reading.Values[13] = std::nullopt;
      reading.Failures = {{"energy 10", "failure " + std::to_string(i), TFailureStage::Reply}};
      history.Add(reading);
    }
    ASSERT_TRUE(history.Flush());
  }
  TSqliteHistoryReader reader(path);
  struct TCase {
    std::size_t Points;
    std::size_t Expected;
  };
  // 5000 points make steps of 0.12 s, nearly all of them empty. Empty steps are left out, so 40
  // points remain, one for each reading.
  for (const TCase c : {TCase{1, 1}, TCase{7, 7}, TCase{40, 40}, TCase{5000, 40}}) {
    SCOPED_TRACE(c.Points);
    const TReadingsQuery query{"hall/1", Midnight, Midnight + std::chrono::minutes(10), c.Points};
    const TReadingsSummary summary = MergeReadings(reader, query);
    ASSERT_EQ(summary.Points.size(), c.Expected);
    std::uint32_t count = 0;
    for (const TReadingPoint& point : summary.Points) {
      count += point.Count;
      // The first point has none before it to measure from, so it has no power; with a single
      // point that is all there is. It is recognised by its address, which works only because the
      // loop takes the points by reference. Elsewhere 250 Wh in 15 s is 250 * 240 = 60000 W,
      // whatever the width of the step.
      EXPECT_EQ(point.PowerW,
                &point == &summary.Points.front() ? std::nullopt : std::optional(60000.0));
      EXPECT_FALSE(point.Avg[13]);
    }
    EXPECT_EQ(count, static_cast<std::uint32_t>(Readings));
    ASSERT_EQ(summary.Failures.size(), ReadingFailures);
    // The list is cut to the latest ReadingFailures, newest first: 39 down to 20, with the older
    // twenty dropped.
    EXPECT_EQ(summary.Failures.front().Error, "energy 10: failure 39");
    EXPECT_EQ(summary.Failures.back().Error, "energy 10: failure 20");
  }
}

// The endpoints through the routes of a daemon (never started) over a
// history of two meters, one named with "/" and a space.
class TApiRoutesTest : public ::testing::Test {
 protected:
  // Call it once, before any request. The history is written, flushed and closed first, then the
  // config is written and parsed, and the daemon and its routes are built from that. With
  // `history` false the database file still exists and only the config leaves it out, so the
  // refusal tested comes from the settings, not from a missing file.
  void StartRoutes(THistoryQueryLimits limits = DefaultHistoryQueryLimits, bool history = true) {
    {
      TSqliteHistory writer(FFolder.Path("history.sqlite"));
      WriteReadings(writer, "hall/1 a", Midnight, seconds(15), Rows, 250);
      ASSERT_TRUE(writer.Flush());
    }
    const std::string config = FFolder.Path("poll.yaml");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before it is parsed.
    std::ofstream(config) << (history ? "history: history.sqlite\n" : "")
                          << "meters:\n"
                             "  - {name: \"hall/1 a\", address: \"127.0.0.1:9\"}\n"
                             "  - {name: plain, address: \"127.0.0.1:7\", labels: {site: north}}\n";
    const TPollConfig parsed = ParsePollConfig(config);
    FDaemon.emplace(*FLoop, parsed, [](std::string_view) {});
    // Built on the daemon, so it has to come after it.
    FRoutes.emplace(*FDaemon, RoutesSections(parsed), parsed.History, nullptr, limits);
  }

  // The target goes in as written, so percent-encoding is up to the caller; 11 stands for
  // HTTP/1.1.
  THttpRequest Get(const std::string& target) const {
    THttpRequest request{http::verb::get, target, 11};
    return request;
  }

  // Runs the loop until the one request is answered, then frames the response for that request.
  THttpResponse Send(const THttpRequest& request) {
    THttpResponse response = RunBlocking(*FLoop, FRoutes->Handle(request), {}, {});
    FrameResponse(request, response);
    return response;
  }

  // A coroutine that keeps references to its arguments, so the routes, the request and the
  // response slot must outlive its run.
  static TTask<> SendInto(TPollRoutes& routes, const THttpRequest& request, THttpResponse& into) {
    into = co_await routes.Handle(request);
  }

  // The requests handled on the loop at once.
  std::vector<THttpResponse> SendAtOnce(const std::vector<THttpRequest>& requests) {
    // Sized in full beforehand: each coroutine writes into its own slot, and a vector that grew
    // would move the slots away from under them.
    std::vector<THttpResponse> responses(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      boost::asio::co_spawn(FLoop->Context, SendInto(*FRoutes, requests[i], responses[i]),
                            boost::asio::detached);
    // A context that has run out of work stays stopped, and run() would return at once without
    // handling anything. The restart is what allows several calls in one test.
    FLoop->Context.restart();
    FLoop->Context.run();
    return responses;
  }

  // 200 readings at 15 s end at 49 min 45 s, so they all fall into the first hour of the day.
  static constexpr int Rows = 200;
  // Starts with "&" because it is appended after a first parameter. The end is given in Unix
  // seconds and is the next midnight, so one range uses both forms of time.
  const std::string FDay = "&since=2026-12-15T00:00:00Z&until=1797379200";
  // Members are destroyed in reverse order: the routes before the daemon they were built on, then
  // the loop, and the folder with the database last. Keep that order when adding one.
  TTempFolder FFolder;
  std::shared_ptr<TEventLoop> FLoop = MakeEventLoop();
  std::optional<TPollDaemon> FDaemon;
  std::optional<TPollRoutes> FRoutes;
};

TEST_F(TApiRoutesTest, AnswersJsonWithTheirStatuses) {
  StartRoutes();
  struct TCase {
    std::string Target;
    http::status Status;
  };
  // The meter name arrives both as %2F with %20 and as a bare "/" with "+"; both must decode to
  // "hall/1 a". A configured meter without readings answers ok, while an unknown name is not
  // found. Hourly energy over a year, 8760 rows, is allowed; from 2024 to the start of 2026 it
  // would be 731 days or 17544 rows, and is refused.
  const std::vector<TCase> cases = {
      {"/api/v1/meters", http::status::ok},
      {"/api/v1/meters?filter=site%3Dnorth&sort=-age", http::status::ok},
      {"/api/v1/meters?limit=0", http::status::bad_request},
      {"/api/v1/readings?meter=hall%2F1%20a" + FDay, http::status::ok},
      {"/api/v1/readings?meter=hall/1+a&points=5" + FDay, http::status::ok},
      {"/api/v1/readings?meter=plain", http::status::ok},
      {"/api/v1/readings?meter=hall%2F1", http::status::not_found},
      {"/api/v1/readings", http::status::bad_request},
      {"/api/v1/readings?meter=plain&points=5001", http::status::bad_request},
      {"/api/v1/readings?meter=plain&since=2026-12-16T00:00:00Z&until=2026-12-15T00:00:00Z",
       http::status::bad_request},
      {"/api/v1/readings?meter=plain&since=yesterday", http::status::bad_request},
      {"/api/v1/energy?meter=hall%2F1%20a&by=hour&timezone=Europe%2FSofia" + FDay,
       http::status::ok},
      {"/api/v1/energy?meter=plain", http::status::ok},
      {"/api/v1/energy?meter=plain&by=fortnight", http::status::bad_request},
      {"/api/v1/energy?meter=plain&timezone=Mars%2FOlympus", http::status::bad_request},
      {"/api/v1/energy?meter=plain&points=5", http::status::bad_request},
      {"/api/v1/energy?meter=plain&by=hour&since=2025-12-15T00:00:00Z&until=2026-12-15T00:00:00Z",
       http::status::ok},
      {"/api/v1/energy?meter=plain&by=hour&since=2024-01-01T00:00:00Z&until=1767225600",
       http::status::bad_request},
      {"/api/v1/energy?meter=nobody", http::status::not_found},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    const THttpResponse response = Send(Get(c.Target));
    EXPECT_EQ(response.result(), c.Status);
    EXPECT_EQ(std::string(response[http::field::content_type]), "application/json; charset=utf-8");
    EXPECT_EQ(std::string(response[http::field::cache_control]), "no-store");
    const json body = json::parse(response.body());
    // A body has "error" exactly when the status is not ok, so a client can go by either.
    EXPECT_EQ(body.contains("error"), c.Status != http::status::ok) << response.body();
  }
  const json readings = json::parse(Send(Get("/api/v1/readings?meter=hall%2F1%20a" + FDay)).body());
  EXPECT_EQ(readings["meter"], "hall/1 a");
  int count = 0;
  // No `points` was given, so this also checks that the default number of steps loses no reading.
  for (const json& n : readings["count"]) count += n.get<int>();
  EXPECT_EQ(count, Rows);
  const json meters = json::parse(Send(Get("/api/v1/meters?filter=site%3Dnorth")).body());
  EXPECT_EQ(meters["matched"], 1);
  EXPECT_EQ(meters["meters"][0]["address"], "127.0.0.1:7");

  const json energy = json::parse(
      Send(Get("/api/v1/energy?meter=hall%2F1%20a&by=hour&timezone=UTC" + FDay)).body());
  EXPECT_EQ(energy["meter"], "hall/1 a");
  EXPECT_EQ(energy["by"], "hour");
  EXPECT_EQ(energy["timezone"], "UTC");
  // Hours without readings get a row too: a day by the hour is 24 rows, though only the first has
  // data.
  ASSERT_EQ(energy["rows"].size(), 24U);
  EXPECT_EQ(energy["rows"][0]["start"], "2026-12-15T00:00:00+00:00");
  // 199 readings after the first, 250 Wh each.
  EXPECT_EQ(energy["rows"][0]["energy3_t1"], 49.75);
  // The other energy3 registers do not change in these rows, so the total grows by just what
  // energy3_t1 does.
  EXPECT_EQ(energy["rows"][0]["energy3_total"], 49.75);

  THttpRequest gzip = Get("/api/v1/readings?meter=hall%2F1%20a" + FDay);
  gzip.set(http::field::accept_encoding, "gzip");
  EXPECT_EQ(std::string(Send(gzip)[http::field::content_encoding]), "gzip");
}

// The meter itself is configured, so the not-found status here is about the history; the exact
// body tells it apart from an unknown meter.
TEST_F(TApiRoutesTest, ADaemonWithoutHistoryHasNoReadings) {
  StartRoutes(DefaultHistoryQueryLimits, false);
  const THttpResponse response = Send(Get("/api/v1/readings?meter=plain"));
  EXPECT_EQ(response.result(), http::status::not_found);
  EXPECT_EQ(response.body(), R"({"error":"this daemon keeps no history"})");
}

// One request more than the limit is started in a single run of the loop. The surplus one is
// answered at once with a retry time instead of being queued.
TEST_F(TApiRoutesTest, QueriesBeyondTheBoundAreTurnedAway) {
  StartRoutes();
  const std::size_t bound = DefaultHistoryQueryLimits.MaxQueries;
  const std::vector<THttpRequest> requests(bound + 1,
                                           Get("/api/v1/readings?meter=hall%2F1%20a" + FDay));
  // The check relies on the requests starting in order and on the last one arriving while the
  // others still hold their places.
  const std::vector<THttpResponse> responses = SendAtOnce(requests);
  for (std::size_t i = 0; i < bound; ++i) EXPECT_EQ(responses[i].result(), http::status::ok) << i;
  const THttpResponse& last = responses.back();
  EXPECT_EQ(last.result(), http::status::service_unavailable);
  EXPECT_EQ(std::string(last[http::field::retry_after]), "1");
  EXPECT_TRUE(json::parse(last.body()).contains("error"));
  // Those ended make room again.
  EXPECT_EQ(SendAtOnce({requests.front()}).front().result(), http::status::ok);
}

TEST_F(TApiRoutesTest, AQueryPastItsTimeLimitIsStopped) {
  THistoryQueryLimits limits;
  // A limit of zero is over as soon as the query starts, so the test needs neither a slow query
  // nor a large history.
  limits.TimeLimit = milliseconds(0);
  StartRoutes(limits);
  const THttpResponse response = Send(Get("/api/v1/readings?meter=hall%2F1%20a" + FDay));
  // The status is the same as for too many queries; the body is what tells the two apart.
  EXPECT_EQ(response.result(), http::status::service_unavailable);
  EXPECT_EQ(response.body(), R"({"error":"the query took too long"})");
}

}  // namespace
}  // namespace tezora
