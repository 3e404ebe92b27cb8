// tezora-poll export on a real history: the filters select the right
// readings in time order, the lines are tezora-read's to the byte, and the
// exit statuses follow tezora-read's conventions.

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "formats/uReadingOutput.h"
#include "poll/export/uExport.h"
#include "tests/poll/uHistoryFixture.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;

// The time relative times count back from.
const TWallClock::time_point Now = Dec15(12h);

// Fourteen values in column order, shared by the three rows of meter a. The comma each row adds
// after them opens the last column, the message, which stays empty there.
const std::string FullValues =
    "230,231,232,5.1,5.2,5.3,0.90,0.91,0.92,1009.001,1010.001,1011.001,1012.001,1013.001";
// One millisecond before midnight, so that a bound of 2026-12-15 separates it from B, which falls
// exactly on midnight.
const std::string A1 = "2026-12-14T23:59:59.999Z,a,127.0.0.1,4001,," + FullValues + ",";
// Its energy was held back from the daemon's outputs, and is stored as read.
const std::string Held = "energy3_t1: 0.005 kWh is below the last 1009.001 kWh";
// Absent values keep their commas: nine after 229 put 0.005 at index 9, and five more pass the
// four missing values to reach the message. That field joins the reading's own error and the held
// reason with "; ". It is quoted, with inner quotes doubled and the carriage return spelled as a
// backslash and an r.
const std::string B =
    "2026-12-15T00:00:00.000Z,b,::1,4002,,229,,,,,,,,,0.005,,,,,"
    "\"energy 7: Грешка в \"\"#A??N\\r\"\"; " +
    Held + "\"";
const std::string A2 = "2026-12-15T10:00:00.000Z,a,127.0.0.1,4001,7," + FullValues + ",";
const std::string A3 = "2026-12-15T11:45:00.000Z,a,127.0.0.1,4001,," + FullValues + ",";

// A reading with only two of its values set; the rest must come out as empty CSV fields and JSON
// nulls. A value is a whole number with a count of decimals, so {5, 3} is 0.005 and {229, 0} is
// 229.
TMeterReading SparseRecord() {
  TMeterReading record;
  record.Target.Name = "b";
  record.Target.Endpoint.Host = "::1";
  record.Target.Endpoint.Port = 4002;
  record.Time = Dec15(0ms);
  record.Values[0] = TMeterValue{229, 0};
  record.Values[9] = TMeterValue{5, 3};
  record.Failures = StoredError("energy 7: Грешка в \"#A??N\r\"");
  return record;
}

struct TExportRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Runs the subcommand in process with the clock fixed at Now. The pointers in argv point into
// words, so they are collected only after "export" is inserted, which may move the strings. When
// the caller passes its own output stream, Out stays empty.
TExportRun Export(std::vector<std::string> words, std::ostream* output = nullptr) {
  words.insert(words.begin(), "export");
  std::vector<const char*> argv;
  for (const auto& word : words) argv.push_back(word.c_str());
  std::ostringstream out;
  std::ostringstream err;
  std::ostream& target = output != nullptr ? *output : out;
  TExportRun run;
  run.Status = RunSubcommand<TExportSubcommand>(static_cast<int>(argv.size()), argv.data(), target,
                                                err, Now);
  run.Out = out.str();
  run.Err = err.str();
  return run;
}

// The test framework builds a new fixture for each test, so every test exports from its own
// freshly filled history.
class TExport : public ::testing::Test {
 protected:
  // The history object is local, so it is destroyed before the test body opens the same file
  // through the export.
  void SetUp() override {
    TSqliteHistory history(FPath);
    // Out of order, as readings of several meters end.
    TMeterReading a2 = FullRecord("a", Dec15(10h));
    // Set on this reading alone, so the net column is seen both filled (A2) and empty (A1, A3).
    a2.Target.Net = 7;
    history.Add(a2);
    history.Add(FullRecord("a", Dec15(-1ms)));
    history.Add(FullRecord("a", Dec15(11h + 45min)));
    THeldValues held;
    // Marks the value at index 9, the 0.005 of the sparse record, as held. The export must still
    // show the number, with the reason beside it.
    held.Keys[static_cast<std::size_t>(TPanel::Energy3T1)] = true;
    held.Reason = Held;
    history.Add(SparseRecord(), held);
  }

  TTempFolder FFolder;
  // Built from FFolder, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string FPath = FFolder.Path("history.db");
};

TEST_F(TExport, FiltersSelectTheirReadingsOldestFirst) {
  struct TCase {
    std::string Name;
    std::vector<std::string> Filter;
    std::vector<std::string> Rows;
  };
  // Now is 12:00, so -1h means 11:00 and leaves only A3, while -900s is exactly A3's 11:45 and
  // shows that the lower bound is inclusive. The upper bound is exclusive and cut to milliseconds:
  // 10:00:00.0001 becomes 10:00:00.000 and leaves A2 out, but 10:00:00.001 lets it in.
  const std::vector<TCase> cases = {
      {"all", {}, {A1, B, A2, A3}},
      {"one meter", {"--meter", "a"}, {A1, A2, A3}},
      {"unknown meter", {"--meter", "c"}, {}},
      {"since a day, inclusive", {"--since", "2026-12-15"}, {B, A2, A3}},
      {"until a day, exclusive", {"--until", "2026-12-15"}, {A1}},
      {"since a time", {"--since", "2026-12-15T10:00:00Z"}, {A2, A3}},
      {"until a time with decimals", {"--until", "2026-12-15T10:00:00.0001Z"}, {A1, B}},
      {"until a millisecond later", {"--until", "2026-12-15T10:00:00.001Z"}, {A1, B, A2}},
      {"meter and window",
       {"--meter", "a", "--since", "2026-12-14", "--until", "2026-12-15T11:00:00Z"},
       {A1, A2}},
      {"relative hour", {"--since", "-1h"}, {A3}},
      {"relative window", {"--since=-3h", "--until", "-1h"}, {A2}},
      {"relative seconds", {"--since", "-900s"}, {A3}},
      {"relative days", {"--since", "-7d", "--meter", "b"}, {B}},
      {"nothing recent", {"--since", "-10m"}, {}},
  };
  for (const auto& [name, filter, rows] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> words = {"--history", FPath, "--csv"};
    words.insert(words.end(), filter.begin(), filter.end());
    const TExportRun run = Export(words);
    // The header is expected even when no reading matches, and the status is still 0.
    std::string expected = CsvHeader() + "\n";
    for (const auto& row : rows) expected += row + "\n";
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, expected);
    EXPECT_EQ(run.Err, "");
  }
}

TEST_F(TExport, JsonLinesAreTezoraReadsWithCaptionsRebuilt) {
  const TExportRun run = Export({"--json", "--history", FPath, "--since", "2026-12-15"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  std::istringstream lines(run.Out);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // A1 lies before the bound, leaving B, A2 and A3 in that order. This must be an ASSERT, as the
  // lines below index into the vector.
  ASSERT_EQ(all.size(), 3u);
  // The sparse reading is compared whole: a missing value has the caption "---" and a null value,
  // and unlike in CSV the error and the held reason are separate fields.
  EXPECT_EQ(all[0], R"({"name": "b", "address": "::1", "port": 4002, "net": null, )"
                    R"("timestamp": "2026-12-15T00:00:00.000Z", "panels": [)"
                    R"({"name": "pnlVoltageA", "caption": "229 V", "value": 229}, )"
                    R"({"name": "pnlVoltageB", "caption": "---", "value": null}, )"
                    R"({"name": "pnlVoltageC", "caption": "---", "value": null}, )"
                    R"({"name": "pnlCurrentA", "caption": "---", "value": null}, )"
                    R"({"name": "pnlCurrentB", "caption": "---", "value": null}, )"
                    R"({"name": "pnlCurrentC", "caption": "---", "value": null}, )"
                    R"({"name": "pnlPowerFactorA", "caption": "---", "value": null}, )"
                    R"({"name": "pnlPowerFactorB", "caption": "---", "value": null}, )"
                    R"({"name": "pnlPowerFactorC", "caption": "---", "value": null}, )"
                    R"({"name": "pnlEnergy3T1", "caption": "0.005", "value": 0.005}, )"
                    R"({"name": "pnlEnergy3T2", "caption": "---", "value": null}, )"
                    R"({"name": "pnlEnergy3T3", "caption": "---", "value": null}, )"
                    R"({"name": "pnlEnergy2T1", "caption": "---", "value": null}, )"
                    R"({"name": "pnlEnergy2T2", "caption": "---", "value": null}], )"
                    R"("values": {"voltage_a": 229, "voltage_b": null, "voltage_c": null, )"
                    R"("current_a": null, "current_b": null, "current_c": null, )"
                    R"("power_factor_a": null, "power_factor_b": null, "power_factor_c": null, )"
                    R"("energy3_t1": 0.005, "energy3_t2": null, "energy3_t3": null, )"
                    R"("energy2_t1": null, "energy2_t2": null}, )"
                    R"("error": "energy 7: Грешка в \"#A??N\r\"", )"
                    R"("held": "energy3_t1: 0.005 kWh is below the last 1009.001 kWh"})");
  // 76 is the length of the expected text, which stops just before the time; change both together.
  EXPECT_EQ(all[1].substr(0, 76),
            R"({"name": "a", "address": "127.0.0.1", "port": 4001, "net": 7, "timestamp": ")");
  EXPECT_NE(all[2].find(R"({"name": "pnlCurrentA", "caption": "5.1 A", "value": 5.1})"),
            std::string::npos);
  EXPECT_NE(all[2].find(R"("energy2_t2": 1013.001}, "error": null, "held": null})"),
            std::string::npos);
}

// Every write fails, as on a closed stdout.
class TFailingBuffer : public std::streambuf {
 protected:
  // No put area is ever set, so the first character written already lands here, and the
  // end-of-file result makes the stream go bad.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST_F(TExport, ExitStatusesFollowTezoraRead) {
  const std::string text = FFolder.Path("notes.txt");
  // A file that exists but is no database, to tell this failure from a missing file; both end with
  // 66.
  WriteFile(text, "timestamp,name\n");
  struct TCase {
    std::vector<std::string> Words;
    int Status;
    std::string Err;  // the start of the message
  };
  const std::vector<TCase> cases = {
      {{"--history", FPath, "--json", "--meter", "a"}, 0, ""},
      {{"--history", FFolder.Path("missing.db"), "--csv"},
       66,
       "tezora-poll export: cannot open " + FFolder.Path("missing.db") +
           ": No such file or directory\n"},
      {{"--history", text, "--csv"},
       66,
       "tezora-poll export: " + text + " is not a SQLite database\n"},
      {{"--history", FPath}, 64, "tezora-poll export: give --csv or --json (see --help)\n"},
      {{"--history", FPath, "--csv", "--json"},
       64,
       "tezora-poll export: give --csv or --json (see --help)\n"},
      {{"--csv"}, 64, "tezora-poll export: give --history FILE (see --help)\n"},
      {{"--history", FPath, "--csv", "--since", "yesterday"},
       64,
       "tezora-poll export: --since takes T: 2026-12-15T10:00:00Z, 2026-12-15, or -30m, -1h, -7d; "
       "not \"yesterday\" (see --help)\n"},
      {{"--history", FPath, "--csv", "--since", "-1h", "--until", "-2h"},
       64,
       "tezora-poll export: --since is after --until (see --help)\n"},
      {{"--history", FPath, "--csv", "--bogus"}, 64, "tezora-poll export: The following argument"},
  };
  for (const auto& [words, status, message] : cases) {
    const TExportRun run = Export(words);
    EXPECT_EQ(run.Status, status) << words.back();
    // Only the start is compared, so the wording after "The following argument" is left open. An
    // empty message matches anything, so the successful case does not check the error text.
    EXPECT_EQ(run.Err.substr(0, message.size()), message) << words.back();
    // A failed run must leave the output empty, without even a CSV header.
    if (status != 0) {
      EXPECT_EQ(run.Out, "");
    }
  }

  // Help succeeds without a history or a format, and goes to the output, not the error stream.
  const TExportRun help = Export({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("66  the history cannot be read"), std::string::npos) << help.Out;

  TFailingBuffer failing;
  std::ostream closed(&failing);
  // The history and the options are good here, so the 74 can come only from the output stream.
  const TExportRun lost = Export({"--history", FPath, "--csv"}, &closed);
  EXPECT_EQ(lost.Status, 74);
  EXPECT_EQ(lost.Err.substr(0, 45), "tezora-poll export: cannot write the output: ");
}

TEST(ExportTime, TakesIsoUtcTimesDaysAndSpansBackFromNow) {
  using namespace std::chrono;
  struct TCase {
    std::string Text;
    std::optional<TWallClock::time_point> Time;  // none: refused
  };
  // Decimals beyond milliseconds are dropped, so .123456789 gives 123 ms; nine digits are accepted
  // and ten refused. Days are checked against the calendar: February 29 passes in 2024 but not in
  // 2026. A span needs its minus sign, a number and a known unit, and one too large to count back
  // is refused, not wrapped round.
  const std::vector<TCase> cases = {
      {"2026-12-15T10:00:00Z", Dec15(10h)},
      {"2026-12-15T23:59:59.5Z", Dec15(24h - 500ms)},
      {"2026-12-15T10:00:00.123456789Z", Dec15(10h + 123ms)},
      {"2026-12-15", Dec15(0h)},
      {"2024-02-29", sys_days(year(2024) / February / 29)},
      {"-45s", Now - 45s},
      {"-30m", Now - 30min},
      {"-1h", Now - 1h},
      {"-7d", Now - 7 * 24h},
      {"-0h", Now},
      {"2026-12-15T10:00:00", std::nullopt},  // not said to be UTC
      {"2026-12-15T10:00:00+02:00", std::nullopt},
      {"2026-12-15 10:00:00Z", std::nullopt},
      {"2026-12-15T10:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T10:00:00.Z", std::nullopt},
      {"2026-12-15T10:00:00.1234567890Z", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-1-15", std::nullopt},
      {"+1h", std::nullopt},
      {"1h", std::nullopt},
      {"-1w", std::nullopt},
      {"-h", std::nullopt},
      {"--1h", std::nullopt},
      {"-99999999999d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, time] : cases) {
    if (time) {
      EXPECT_EQ(ParseExportTime("--since", text, Now), *time) << text;
    } else {
      // The cast discards the result, since only the exception type matters here.
      EXPECT_THROW((void)ParseExportTime("--since", text, Now), ETzUsage) << text;
    }
  }
}

}  // namespace
}  // namespace tezora
