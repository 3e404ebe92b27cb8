/*
 * Runs the tezora-read command line inside the test process and checks what it puts on stdout and
 * stderr and which status it returns. Most reader tests start a simulated meter on a loopback
 * port, pass its port with short time-outs to the reader, and compare the table, JSON, CSV or
 * trace text with the values the meter is set up to answer. Other tests need no meter: they feed
 * the option parser, the packet parser, the address splitter and the escaping and number
 * formatting functions directly. Expected texts are whole lines or regular expressions, because
 * time stamps and ports differ from run to run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/uEndpointText.h"
#include "formats/uReadingOutput.h"
#include "reader/uConsole.h"
#include "reader/uReader.h"
#include "reader/uTrace.h"
#include "reading/uPacketText.h"
#include "reading/uTargets.h"
#include "sim/uSimMeter.h"
#include "tests/reader/uReaderRun.h"

namespace tezora {
namespace {

// The members of a JSON reading, in their order, with and without connection.
const std::vector<std::string> ReadingKeys = {"name",      "address", "port",   "net",
                                              "timestamp", "panels",  "values", "error"};

// Returns the member names in document order. This works because ordered_json keeps the order of
// insertion; the plain nlohmann::json sorts its keys, and a comparison with ReadingKeys would then
// say nothing about the order printed.
std::vector<std::string> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Holds one simulated meter and the port the reader is sent to. A test calls StartMeter before
// Read, or sets FPort itself when no meter should answer. FPort and FReadTimeout are looked up at
// each Read, so a change applies to the next run.
class TReaderTest : public ::testing::Test {
 protected:
  // May be called again within a test: emplace destroys the running meter before it builds the
  // next one. The port is taken afresh each time, since the new meter need not have the old one's
  // port.
  void StartMeter(TSimConfig config = SteadyMeter()) {
    FMeter.emplace(std::move(config));
    FPort = std::to_string(FMeter->Port());
  }
  // Reads the meter with short time-outs, then the given options. The
  // time-outs stand before HOST and PORT, which they must not take as values.
  TRun Read(std::vector<std::string> options, TRunSetup setup = {}) {
    options.insert(options.begin(), {"--connect-timeout", "500", "--read-timeout", FReadTimeout,
                                     "127.0.0.1", FPort});
    return RunReaderWith(std::move(options), std::move(setup));
  }

  // Optional because the test chooses the configuration first, and because the test without a
  // connection never starts a meter. Dereferencing it before StartMeter is undefined behaviour.
  std::optional<TSimMeter> FMeter;
  std::string FPort;
  // Kept as text, since it is passed on as an argument. Tests with a meter that does not answer
  // lower it to 20, and their expected messages then name 20 ms.
  std::string FReadTimeout = "150";  // milliseconds
};

// Stdout is split at its first line feed: the heading holds the time of the reading and is matched
// by pattern, and the rest is compared byte for byte, column widths included.
TEST_F(TReaderTest, TableGroupsValuesLikeTheWindowWithTheLocaleSeparator) {
  StartMeter();
  TRunSetup comma;
  comma.Separator = ",";
  const TRun run = Read({}, comma);
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  EXPECT_EQ(run.Err, "");
  // The twelve characters after the T are HH:MM:SS.mmm, which is why the pattern can take digits,
  // colons and dots as one run of that length.
  const auto heading = run.Out.substr(0, run.Out.find('\n'));
  EXPECT_TRUE(std::regex_match(
      heading, std::regex("127\\.0\\.0\\.1:" + FPort + "  \\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}Z")))
      << heading;
  EXPECT_EQ(run.Out.substr(run.Out.find('\n')),
            "\n\n"
            "Моментни стойности\n"
            "                A          B          C\n"
            "  U:        230 V      229 V      231 V\n"
            "  I:       10,0 A     10,1 A     10,2 A\n"
            "  PF:        0,95       0,96       0,94\n"
            "\n"
            "Тритарифно отчитане\n"
            "  T1:     123,456 kWh\n"
            "  T2:      65,432 kWh\n"
            "  T3:       9,876 kWh\n"
            "\n"
            "Двутарифно отчитане\n"
            "  T1:     150,000 kWh\n"
            "  T2:      48,000 kWh\n");
}

// The comma separator is passed on purpose: captions and numbers must still come out with a dot,
// because a comma would break the JSON numbers. The output is checked twice, once parsed for its
// values and once as raw text for its spacing and digits.
TEST_F(TReaderTest, JsonIsOneObjectPerLineWithDotSeparator) {
  StartMeter();
  TRunSetup comma;
  comma.Separator = ",";
  const TRun run = Read({"--json"}, comma);
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  ASSERT_EQ(Lines(run.Out).size(), 1u);
  // Parsed as ordered_json so that the order of the members can be checked below.
  const auto reading = nlohmann::ordered_json::parse(run.Out);
  EXPECT_EQ(KeysOf(reading), ReadingKeys);
  EXPECT_TRUE(reading["error"].is_null());
  EXPECT_EQ(reading["address"], "127.0.0.1");
  EXPECT_EQ(reading["port"], FMeter->Port());
  EXPECT_TRUE(std::regex_match(reading["timestamp"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  const auto& panels = reading["panels"];
  // An assertion rather than an expectation, because the lines below index up to the last panel.
  ASSERT_EQ(panels.size(), static_cast<std::size_t>(PanelCount));
  for (std::size_t i = 0; i < PanelCount; ++i)
    EXPECT_EQ(panels[i]["name"], MeterValues[i].PanelName);
  EXPECT_EQ(panels[0]["caption"], "230 V");
  EXPECT_EQ(panels[0]["value"], 230);
  // The comparison above would also accept 230.0, since the library compares integers and
  // floating-point numbers by value. This line makes sure that a value without decimals is written
  // as an integer.
  EXPECT_TRUE(panels[0]["value"].is_number_integer());
  EXPECT_EQ(panels[4]["caption"], "10.1 A");
  EXPECT_DOUBLE_EQ(panels[4]["value"].get<double>(), 10.1);
  EXPECT_EQ(panels[8]["caption"], "0.94");
  EXPECT_EQ(panels[9]["caption"], "123.456");
  EXPECT_DOUBLE_EQ(panels[9]["value"].get<double>(), 123.456);
  // Parsing drops blanks and the way a number was written, so these parts are looked for in the
  // raw line. The port must stand there without quotes, and the absent net number as null.
  EXPECT_NE(
      run.Out.find("{\"name\": \"127.0.0.1:" + FPort +
                   "\", \"address\": \"127.0.0.1\", \"port\": " + FPort + ", \"net\": null, "),
      std::string::npos)
      << run.Out;

  // The values by their keys, in the table's order, printed exactly.
  const auto& values = reading["values"];
  std::vector<std::string> keys;
  for (const TValueRow& row : MeterValues) keys.emplace_back(row.Key);
  EXPECT_EQ(KeysOf(values), keys);
  EXPECT_TRUE(values["voltage_a"].is_number_integer());
  // A value with decimals keeps at least one of them: 10.0 is not cut to 10, and 150.000 kWh
  // becomes 150.0. The last text also fixes that "error" follows the values and closes the object.
  for (const char* text : {"\"values\": {\"voltage_a\": 230, \"voltage_b\": 229, \"voltage_c\": "
                           "231, \"current_a\": 10.0, ",
                           "\"power_factor_c\": 0.94, \"energy3_t1\": 123.456, ",
                           "\"energy2_t1\": 150.0, \"energy2_t2\": 48.0}, \"error\": null}"}) {
    EXPECT_NE(run.Out.find(text), std::string::npos) << text << "\n" << run.Out;
  }
  // The same reading appears in two shapes, by position in "panels" and by key in "values"; both
  // must carry the same number for a given row of MeterValues.
  for (std::size_t i = 0; i < PanelCount; ++i)
    EXPECT_EQ(values[std::string(MeterValues[i].Key)], panels[i]["value"]) << MeterValues[i].Key;
}

TEST_F(TReaderTest, CsvHasHeaderAndOneRowPerReading) {
  StartMeter();
  const TRun run = Read({"--csv", "--count", "3"});
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  const auto lines = Lines(run.Out);
  // Three readings and one header line, so the header is not repeated between readings.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], CsvHeader());
  EXPECT_EQ(
      lines[0],
      "timestamp,name,address,port,net,voltage_a_V,voltage_b_V,voltage_c_V,current_a_A,current_b_A,"
      "current_c_A,power_factor_a,power_factor_b,power_factor_c,energy3_t1_kWh,"
      "energy3_t2_kWh,energy3_t3_kWh,energy2_t1_kWh,energy2_t2_kWh,error");
  // Five characters after the year are -MM-DD without its first dash. The two commas after the
  // port enclose the empty net field, and the comma at the very end precedes the empty error
  // field. Energies keep all three decimals here, 150.000, where JSON has 150.0.
  const std::regex row("\\d{4}-[0-9-]{5}T[0-9:.]{12}Z,127\\.0\\.0\\.1:" + FPort +
                       ",127\\.0\\.0\\.1," + FPort +
                       ",,230,229,231,10\\.0,10\\.1,10\\.2,0\\.95,0\\.96,0\\.94,"
                       "123\\.456,65\\.432,9\\.876,150\\.000,48\\.000,");
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
  EXPECT_NE(run.Err.find("3 readings, 0 values missing, 0 resends, 0 time-outs"), std::string::npos)
      << run.Err;
}

// Excel in a locale with a decimal comma opens this as columns of numbers,
// and the byte order mark makes it take the file as UTF-8.
TEST_F(TReaderTest, CsvForExcelHasAByteOrderMarkSemicolonsAndDecimalCommas) {
  StartMeter();
  // The UTF-8 byte order mark, U+FEFF as three bytes.
  const std::string bom = "\xEF\xBB\xBF";
  // A pattern, not plain text: the three parts are joined and matched against the complete output,
  // so the closing line feed belongs to the row. The header below contains no character that is
  // special in a regular expression and can be joined in unescaped.
  const std::string row = "\\d{4}-[0-9-]{5}T[0-9:.]{12}Z;127\\.0\\.0\\.1:" + FPort +
                          ";127\\.0\\.0\\.1;" + FPort +
                          ";;230;229;231;10,0;10,1;10,2;0,95;0,96;0,94;"
                          "123,456;65,432;9,876;150,000;48,000;\n";
  const std::string header =
      "timestamp;name;address;port;net;voltage_a_V;voltage_b_V;voltage_c_V;"
      "current_a_A;current_b_A;current_c_A;power_factor_a;power_factor_b;"
      "power_factor_c;energy3_t1_kWh;energy3_t2_kWh;energy3_t3_kWh;"
      "energy2_t1_kWh;energy2_t2_kWh;error\n";
  EXPECT_EQ(CsvHeader(ExcelCsv) + "\n", header);
  // Tells the reader that its output already holds text, as when a shell appends to a log. Mark
  // and header are then both left out, because in the middle of a file they would be read as data.
  TRunSetup appending;
  appending.OutHasContent = true;
  // Option --no-header drops the header but keeps the mark, which concerns the encoding and not
  // the columns. Only output that already has content goes without both.
  const struct {
    const char* Name;
    std::vector<std::string> Options;
    TRunSetup Setup;
    std::string Expected;
  } cases[] = {
      {"new file", {"--csv-excel", "--count", "2"}, {}, bom + header + row + row},
      {"without header", {"--csv-excel", "--no-header"}, {}, bom + row},
      {"appended to a log", {"--csv-excel"}, appending, row},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun run = Read(c.Options, c.Setup);
    EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
    EXPECT_TRUE(std::regex_match(run.Out, std::regex(c.Expected))) << run.Out;
  }

  // A field that holds the separator is quoted; commas need no quotes there.
  StartMeter(SteadyMeter(TSimFault::Silent));
  // Keeps the waits for the silent meter short. The same number shows up in the message looked for
  // below.
  FReadTimeout = "20";
  const std::string excel = Read({"--csv-excel", "--no-header"}).Out;
  // The reasons of the groups are joined with "; ", and the semicolon is the separator in this
  // form, so the whole error field has to stand in quotes.
  EXPECT_NE(excel.find(";\"voltage: no reply within 20 ms; current: "), std::string::npos) << excel;
  EXPECT_EQ(CsvField("a,b", ExcelCsv), "a,b");
  // The quotes inside are doubled and the field is wrapped once more: a;"b" becomes "a;""b""",
  // where the last three quotes are the doubled inner one and the closing one.
  EXPECT_EQ(CsvField("a;\"b\"", ExcelCsv), "\"a;\"\"b\"\"\"");
}

TEST(TConsole, FileHasContentOnlyWhenTheFileHoldsBytes) {
  const TTempFile log("tezora-read-log");
  // Mode "w" creates or empties the file, so the first check sees an open stream with no bytes
  // behind it.
  std::FILE* file = std::fopen(log.Path().c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(FileHasContent(file));
  std::fputs("header\nrow\n", file);
  // Seeking also writes out what stdio still buffers, so the bytes are in the file when it is
  // checked. Position 3 is neither start nor end, which shows whether the check puts the position
  // back.
  std::fseek(file, 3, SEEK_SET);
  EXPECT_TRUE(FileHasContent(file));
  EXPECT_EQ(std::ftell(file), 3) << "the position is kept";
  std::fclose(file);

  // Appending: the stream may stand at 0 before its first write, yet the log has content.
  file = std::fopen(log.Path().c_str(), "a");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(FileHasContent(file));
  std::fclose(file);
}

// Follows a log through two runs: the first finds an empty file and writes header and row, the
// second finds content and writes a row alone. That makes three lines.
TEST_F(TReaderTest, CsvAppendedToALogAfterARestartHasOneHeader) {
  StartMeter();
  const TTempFile log("tezora-read-log");
  // Two runs of "tezora-read --csv ... >> log", the second one after a restart.
  for (int run = 0; run < 2; ++run) {
    std::FILE* file = std::fopen(log.Path().c_str(), "a");
    ASSERT_NE(file, nullptr);
    TRunSetup appending;
    // Has to be asked before this run's text is written. The test does by hand what the program
    // does with its real stdout: look at the file first, then append.
    appending.OutHasContent = FileHasContent(file);
    const TRun csv = Read({"--csv"}, appending);
    EXPECT_EQ(csv.Status, ExitAllRead) << csv.Err;
    std::fputs(csv.Out.c_str(), file);
    std::fclose(file);
  }
  const auto lines = Lines(log.Text());
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_EQ(lines[0], CsvHeader());
  // The year begins with 20, which tells a row from a header, whose first column is "timestamp".
  EXPECT_TRUE(lines[1].starts_with("20") && lines[2].starts_with("20")) << log.Text();

  const TRun bare = Read({"--csv", "--no-header"});
  ASSERT_EQ(Lines(bare.Out).size(), 1u) << bare.Out;
  EXPECT_NE(bare.Out.substr(0, 9), "timestamp");
}

TEST_F(TReaderTest, MissingValuesGiveNullEmptyFieldAndStatusOne) {
  TSimConfig config = SteadyMeter();
  // Every energy reply names another register, so the five energy panels stay empty.
  config.ParamsFor = [](const TTezoraPacket& request) -> std::optional<std::string> {
    // The register in the reply is hexadecimal, so 0F is reported as register 15. The requests ask
    // for 6 to 10, and none of them matches. Returning no text leaves the other commands to the
    // meter's normal answers.
    if (request.Command == 'N') return "0F,00000001";
    return std::nullopt;
  };
  StartMeter(std::move(config));
  const std::string why =
      "energy 6: the reply is for register 15, not 6; energy 7: the reply is for register 15, "
      "not 7; energy 8: the reply is for register 15, not 8; energy 9: the reply is for "
      "register 15, not 9; energy 10: the reply is for register 15, not 10";
  const TRun json = Read({"--json"});
  EXPECT_EQ(json.Status, ExitSomeMissing);
  const auto reading = nlohmann::json::parse(json.Out);
  const auto& panels = reading["panels"];
  // Index 8 is the last power factor and index 9 the first energy, so the two checks stand on both
  // sides of the border between read and missing values.
  EXPECT_EQ(panels[8]["value"], 0.94);
  EXPECT_EQ(panels[9]["caption"], "---");
  EXPECT_TRUE(panels[13]["value"].is_null());
  EXPECT_EQ(reading["values"]["power_factor_c"], 0.94);
  EXPECT_TRUE(reading["values"]["energy3_t1"].is_null());
  EXPECT_EQ(reading["error"], why);
  // JSON carries the reasons in "error", so stderr stays empty; the table has no place for them
  // and reports them on stderr, as checked at the end.
  EXPECT_EQ(json.Err, "");

  const TRun csv = Read({"--csv"});
  EXPECT_EQ(csv.Status, ExitSomeMissing);
  // Six commas follow 0.94: five empty energy fields lie between them, and the error comes after
  // the last. The reasons contain commas themselves, hence the quotes.
  EXPECT_TRUE(Lines(csv.Out).at(1).ends_with(",0.94,,,,,,\"" + why + "\"")) << csv.Out;

  const TRun table = Read({});
  EXPECT_NE(table.Out.find("  T3:         ---\n"), std::string::npos) << table.Out;
  EXPECT_EQ(table.Err, "tezora-read: 5 values missing: " + why + "\n");
}

// The error column of a CSV row: the field after the timestamp, the meter and
// the fourteen values, unquoted.
std::string CsvError(const std::string& row) {
  std::size_t at = 0;
  // Skips nineteen separators: five fields for time, name, address, port and net, and fourteen
  // values. Commas inside the error text come later and are not counted. This relies on the
  // earlier fields holding no comma, which is true for the loopback address and numbers with a
  // dot. A row that is too short ends the loop early.
  for (int field = 0; field < 19 && at != std::string::npos; ++field) at = row.find(',', at + 1);
  if (at == std::string::npos) return "(no error column)";
  const std::string field = row.substr(at + 1);
  if (!field.starts_with('"')) return field;
  // Takes off the outer quotes first and then turns each doubled quote back into one; in the other
  // order a quote at the edge of the text could be merged with the outer one.
  return std::regex_replace(field.substr(1, field.size() - 2), std::regex("\"\""), "\"");
}

// One way for the meter to misbehave, with the status and error text expected in JSON, in CSV and,
// if only values are missing, on stderr.
struct TReasonCase {
  const char* Name;
  TSimFault Fault;
  int Status;
  std::string Error;  // a regular expression for the whole of "error"
};

// Each group left empty is named with its last failure: the client's message,
// the silent abort's reason or the packet error's message.
TEST_F(TReaderTest, MissingValuesSayWhyInJsonCsvAndOnStderr) {
  // Builds the full error text for a reading in which nothing arrived. There are eight groups for
  // fourteen values: voltage, current and power factor bring three values each, and the five
  // energy registers one each.
  const auto eachGroup = [](const std::string& reason) {
    std::string all;
    for (const char* group : {"voltage", "current", "power factor", "energy 6", "energy 7",
                              "energy 8", "energy 9", "energy 10"}) {
      all += (all.empty() ? "" : "; ") + std::string(group) + ": " + reason;
    }
    return all;
  };
  // The port is left open as \d+ because each case starts its own meter.
  const std::string where = "the connection to 127\\.0\\.0\\.1:\\d+";
  const TReasonCase cases[] = {
      {"silent", TSimFault::Silent, ExitSomeMissing, eachGroup("no reply within 20 ms")},
      // Usually the resend finds the connection gone.
      {"reset", TSimFault::ResetMidReply, ExitSomeMissing,
       eachGroup("(Not connected|Connection lost): " + where + " was reset")},
      {"bad checksum", TSimFault::BadChecksum, ExitSomeMissing,
       eachGroup("Некоректна контролна сума в пакета: \"#A[^\"]*\"\\.")},
      {"closing", TSimFault::CloseAfterConnect, ExitNoConnection,
       "Connection lost: " + where + " was closed by the meter"},
  };
  // Must agree with the 20 ms written into the expected text of the silent case.
  FReadTimeout = "20";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartMeter(SteadyMeter(c.Fault));
    const TRun json = Read({"--json"});
    EXPECT_EQ(json.Status, c.Status);
    // The member is compared after parsing, so the quotes that a packet message contains appear
    // plain and not as JSON escapes.
    const auto error = nlohmann::json::parse(json.Out)["error"];
    ASSERT_TRUE(error.is_string()) << json.Out;
    EXPECT_TRUE(std::regex_match(error.get<std::string>(), std::regex(c.Error))) << error;

    const TRun csv = Read({"--csv", "--no-header"});
    EXPECT_EQ(csv.Status, c.Status);
    // Uses at(), which throws on empty output and so fails the test instead of reading past the
    // end.
    const auto row = Lines(csv.Out).at(0);
    EXPECT_TRUE(std::regex_match(CsvError(row), std::regex(c.Error))) << row;

    // The case without a connection is left out, because its stderr line does not count missing
    // values.
    if (c.Status == ExitSomeMissing) {
      const TRun table = Read({});
      EXPECT_EQ(table.Status, c.Status);
      // The expected error is pasted into a longer pattern. Alternatives in it must stay in
      // parentheses, or the "|" would split the whole pattern, prefix included.
      EXPECT_TRUE(std::regex_match(table.Err,
                                   std::regex("tezora-read: 14 values missing: " + c.Error + "\n")))
          << table.Err;
    }
  }
}

TEST_F(TReaderTest, NoConnectionIsStatusTwoWithTheClientsError) {
  // Has to live until the end of the test, as the port is used by all the runs below.
  const TRefusingPort off;
  FPort = std::to_string(off.Port());
  const TRun table = Read({});
  EXPECT_EQ(table.Status, ExitNoConnection);
  EXPECT_EQ(table.Out, "");
  ASSERT_EQ(Lines(table.Err).size(), 1u) << table.Err;
  EXPECT_TRUE(table.Err.starts_with("tezora-read: ")) << table.Err;
  EXPECT_NE(table.Err.find("127.0.0.1:" + FPort), std::string::npos) << table.Err;
  // The text after the program name is taken from this run and not written out, because the
  // wording of a connection failure can differ between systems. JSON and CSV are then held against
  // the same text.
  const std::string message = Lines(table.Err)[0].substr(std::strlen("tezora-read: "));

  // Machine output keeps the shape of a reading and carries the error, so a
  // log has no silent gaps.
  const TRun json = Read({"--json"});
  EXPECT_EQ(json.Status, ExitNoConnection);
  // Unlike missing values, a failed connection is reported on stderr even when the output is JSON.
  EXPECT_EQ(json.Err, table.Err);
  ASSERT_EQ(Lines(json.Out).size(), 1u) << json.Out;
  const auto reading = nlohmann::ordered_json::parse(json.Out);
  EXPECT_EQ(KeysOf(reading), ReadingKeys);
  EXPECT_EQ(reading["address"], "127.0.0.1");
  EXPECT_EQ(reading["error"], message);
  ASSERT_EQ(reading["panels"].size(), static_cast<std::size_t>(PanelCount));
  for (std::size_t i = 0; i < PanelCount; ++i) {
    EXPECT_EQ(reading["panels"][i]["name"], MeterValues[i].PanelName);
    EXPECT_EQ(reading["panels"][i]["caption"], "---");
    EXPECT_TRUE(reading["panels"][i]["value"].is_null());
    EXPECT_TRUE(reading["values"][std::string(MeterValues[i].Key)].is_null());
  }

  // A watch goes on after a reading without connection.
  const TRun watch = Read({"--csv", "--count", "2"});
  EXPECT_EQ(watch.Status, ExitNoConnection);
  const auto rows = Lines(watch.Out);
  // One header and two rows: the failure of the first reading does not end the run.
  ASSERT_EQ(rows.size(), 3u) << watch.Out;
  EXPECT_TRUE(rows[0].ends_with(",energy2_t2_kWh,error")) << rows[0];
  // Whether the CSV field needs quotes depends on the message, so the expected row is built to
  // suit it.
  const bool quoted = message.find_first_of(",\"") != std::string::npos;
  // Starts behind the header. The time stamp is cut off by its fixed length of 24 characters. The
  // sixteen commas come from one before the net field, fourteen before the values and one before
  // the error.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // After the timestamp: the meter, fourteen empty values and the error.
    EXPECT_EQ(rows[i].substr(std::strlen("2024-01-01T00:00:00.000Z")),
              ",127.0.0.1:" + FPort + ",127.0.0.1," + FPort + std::string(16, ',') +
                  (quoted ? "\"" + message + "\"" : message));
  }
  // One line for each failed reading, and the summary last.
  const auto errors = Lines(watch.Err);
  ASSERT_EQ(errors.size(), 3u) << watch.Err;
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_TRUE(errors[2].starts_with("tezora-read: 2 readings (2 without connection), "))
      << errors[2];
}

TEST(TReaderUsage, BadUsageIsStatus64WithOneLine) {
  // Each entry is a complete argument list. The groups cover ports out of range or not plain
  // digits, a missing port, options that exclude each other, intervals and counts out of range,
  // and options that need another one, such as --no-header without a CSV form. The empty list
  // stands for a call without arguments.
  const std::vector<std::vector<std::string>> cases = {
      {"127.0.0.1", "0"},
      {"127.0.0.1", "65536"},
      {"127.0.0.1", "abc"},
      {"127.0.0.1", "40x"},
      {"127.0.0.1", "+40"},
      {"127.0.0.1", ""},
      {"127.0.0.1:99999"},
      {"127.0.0.1"},
      {"::1"},
      {},
      {"--bogus", "127.0.0.1", "4001"},
      {"--json", "--csv", "127.0.0.1", "4001"},
      {"--simulate", "127.0.0.1", "4001"},
      {"--watch", "-1", "127.0.0.1", "4001"},
      {"--watch", "1e300", "127.0.0.1", "4001"},
      {"--count", "0", "127.0.0.1", "4001"},
      {"--count", "-1", "127.0.0.1", "4001"},
      {"--count", "1.5", "127.0.0.1", "4001"},
      {"--watch", "x", "127.0.0.1", "4001"},
      {"--parse", "A\\q"},
      {"--parse", "A??U*14", "127.0.0.1"},
      {"--no-header", "127.0.0.1", "4001"},
      {"--json", "--no-header", "127.0.0.1", "4001"},
      {"--csv", "--csv-excel", "127.0.0.1", "4001"},
      {"--json", "--csv-excel", "127.0.0.1", "4001"},
      {"--parse", "A??U*14", "--csv-excel"},
  };
  for (const auto& args : cases) {
    // Calls the runner directly, not through the fixture, so that no address or time-out is added
    // to the arguments under test.
    const TRun run = RunReaderWith(args);
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    EXPECT_EQ(run.Status, ExitUsage) << shown;
    EXPECT_EQ(run.Out, "") << shown;
    EXPECT_EQ(Lines(run.Err).size(), 1u) << shown << run.Err;
    EXPECT_TRUE(run.Err.starts_with("tezora-read: ")) << shown << run.Err;
  }
}

TEST(TReaderUsage, TimeOutsAreWholeMillisecondsWithinBounds) {
  // Parses options followed by a fixed address and port, and hands back the result with the error
  // text. The pointers are collected only after all strings are in place, because inserting into
  // the vector may move the strings and leave earlier pointers dangling.
  const auto parse = [](std::vector<std::string> args, std::string& err) {
    args.insert(args.begin(), "tezora-read");
    args.insert(args.end(), {"127.0.0.1", "4001"});
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream errors;
    const TCommandLine line =
        ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, errors);
    err = errors.str();
    return line;
  };
  using std::chrono::milliseconds;
  // Compared with default-constructed time-outs rather than with numbers, so a changed default
  // needs no change here.
  const TLinkTimeouts defaults;
  struct TGood {
    std::vector<std::string> Args;
    milliseconds Connect;
    milliseconds Read;
  };
  // Both ends of the range are allowed, 1 and 600000, and an option may take its value after "="
  // or as the next word. Leading zeros do not mean octal: 0075 is 75 ms.
  const TGood good[] = {
      {{}, defaults.Connect, defaults.Read},
      {{"--connect-timeout", "1"}, milliseconds(1), defaults.Read},
      {{"--read-timeout=600000"}, defaults.Connect, milliseconds(600000)},
      {{"--connect-timeout=250", "--read-timeout", "0075"}, milliseconds(250), milliseconds(75)},
  };
  for (const auto& c : good) {
    std::string err;
    const TCommandLine line = parse(c.Args, err);
    ASSERT_TRUE(line.Options) << err;
    EXPECT_EQ(line.Options->Timeouts.Connect, c.Connect);
    EXPECT_EQ(line.Options->Timeouts.Read, c.Read);
    // The greeting and drain waits are no user settings.
    EXPECT_EQ(line.Options->Timeouts.FirstLine, defaults.FirstLine);
    EXPECT_EQ(line.Options->Timeouts.Drain, defaults.Drain);
  }
  // The refused values include the neighbours of the range, 0 and 600001, a number too large for
  // 64 bits, and spellings that a lenient number parser would take, such as 1e3, 0x10, +5 or one
  // with a leading blank.
  for (const char* option : {"--connect-timeout", "--read-timeout"}) {
    for (const char* value :
         {"0", "-1", "600001", "99999999999999999999", "1.5", "1e3", "0x10", "+5", " 5", "", "x"}) {
      std::string err;
      const TCommandLine line = parse({option, value}, err);
      EXPECT_FALSE(line.Options) << option << " " << value;
      EXPECT_EQ(line.ExitStatus, ExitUsage) << option << " " << value;
      EXPECT_EQ(Lines(err).size(), 1u) << err;
      EXPECT_TRUE(err.starts_with("tezora-read: ")) << err;
    }
  }
  std::string err;
  (void)parse({"--read-timeout", "0"}, err);
  EXPECT_EQ(err,
            "tezora-read: --read-timeout takes MS, a whole number of milliseconds from 1 to "
            "600000, not \"0\" (see --help)\n");
  (void)parse({"--timeouts", "500,150,50,50"}, err);
  EXPECT_TRUE(err.starts_with("tezora-read: ")) << "no hidden option left";
}

TEST(TReaderUsage, PortGivenTwiceIsBadUsage) {
  // A second port is refused even when it equals the first, as in the second and fourth entries.
  for (const auto& args : std::vector<std::vector<std::string>>{{"127.0.0.1:4001", "4002"},
                                                                {"127.0.0.1:4001", "4001"},
                                                                {"[::1]:4001", "4002"},
                                                                {"meter:4001", "4001"}}) {
    const TRun run = RunReaderWith(args);
    EXPECT_EQ(run.Status, ExitUsage) << args[0];
    EXPECT_EQ(run.Err, "tezora-read: the port is given twice: in \"" + args[0] +
                           "\" and as PORT \"" + args[1] + "\" (see --help)\n");
  }
  // An IPv6 address without brackets holds colons but no port.
  for (const char* host : {"::1", "[::1]", "fe80::1"}) {
    std::vector<const char*> argv{"tezora-read", host, "4001"};
    std::ostringstream out;
    std::ostringstream err;
    // The count must match the argv above: program name, host and port.
    const TCommandLine line = ParseCommandLine(3, argv.data(), out, err);
    ASSERT_TRUE(line.Options) << host << err.str();
    ASSERT_EQ(line.Options->Targets.size(), 1u) << host;
    EXPECT_EQ(line.Options->Targets[0].Endpoint.Host, HostWithoutBrackets(host));
    EXPECT_EQ(line.Options->Targets[0].Endpoint.Port, 4001);
  }
}

TEST(TReaderUsage, VersionPrintsNameAndVersion) {
  const TRun run = RunReaderWith({"--version"});
  EXPECT_EQ(run.Status, ExitAllRead);
  EXPECT_TRUE(std::regex_match(run.Out, std::regex("tezora-read [0-9]+\\.[0-9]+[^ \n]*\n")))
      << run.Out;
  EXPECT_EQ(run.Err, "");
}

TEST(TReaderUsage, HelpDocumentsExitStatusesAndReturnsZero) {
  const TRun run = RunReaderWith({"--help"});
  EXPECT_EQ(run.Status, 0);
  for (const char* text : {"--json",
                           "--csv",
                           "--no-header",
                           "--watch",
                           "--count",
                           "--trace",
                           "--parse",
                           "--simulate",
                           "Exit status:",
                           "64  bad usage",
                           "74  the output could not be written",
                           "Examples:",
                           "\"error\"",
                           "--connect-timeout MS",
                           "--read-timeout MS",
                           "--targets FILE",
                           "--net N",
                           "--concurrency N",
                           "Meters:",
                           "name=TEXT"}) {
    EXPECT_NE(run.Out.find(text), std::string::npos) << text;
  }
  // The defaults are the link's, wherever the help names them.
  const TLinkTimeouts defaults;
  // Built from the default time-outs and the upper limit, so help text with a number typed in by
  // hand fails here once a default changes.
  for (const auto& text :
       {"(default " + std::to_string(defaults.Connect.count()) + ")",
        "(default " + std::to_string(defaults.Read.count()) + ")",
        std::to_string(defaults.Connect.count()) + " ms each, --connect-timeout",
        std::to_string(defaults.Read.count()) + " ms for its reply (--read-timeout)",
        std::to_string(MaxTimeoutMs)}) {
    EXPECT_NE(run.Out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(run.Out.find("--timeouts"), std::string::npos);
}

TEST(TReaderUsage, MeterTargetForms) {
  EXPECT_EQ(SplitHostPort("[::1]:4001"), std::make_pair(std::string("::1"), std::string("4001")));
  EXPECT_EQ(SplitHostPort("meter.local:7"),
            std::make_pair(std::string("meter.local"), std::string("7")));
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort(" 4001 "), 4001) << "blanks around it, as the window takes it";
  // Without brackets the colons of an IPv6 address cannot be told from the one before a port, so
  // "::1" is refused rather than split. The others have no port, or no colon between bracket and
  // port.
  for (const char* bad : {"::1", "[::1]", "[::1]4001", "host"}) {
    EXPECT_THROW((void)SplitHostPort(bad), ETzUsage) << bad;
  }
}

// Brackets go around an IPv6 address alone: any other host in them, or a
// bracket elsewhere, would be a host whose text cannot be typed back.
TEST(TReaderUsage, BracketsHoldAnIpv6AddressOnly) {
  struct TCase {
    std::string_view Text;
    std::string_view Host;  // empty: refused
  };
  const std::vector<TCase> cases = {
      {"[::1]:40", "::1"},
      {"[fe80::1]:40", "fe80::1"},
      {"[::ffff:1.2.3.4]:40", "::ffff:1.2.3.4"},
      {"[[a]:40", ""},
      {"[a]:40", ""},
      {"[1.2.3.4]:40", ""},
      {"[meter.local]:40", ""},
      {"[]:40", ""},
      {"[::1:40", ""},
      {"a]:40", ""},
      {"a[b]:40", ""},
      {"[::1]]:40", ""},
  };
  for (const auto& [text, host] : cases) {
    // An empty host marks a text to refuse. Both entry points are tried: the one that reports
    // failure by its result and the one that throws.
    if (host.empty()) {
      EXPECT_FALSE(TrySplitHostPort(text)) << text;
      EXPECT_THROW((void)ParseMeterAddress(text), ETzUsage) << text;
    } else {
      const TMeterEndpoint endpoint = ParseMeterAddress(text);
      EXPECT_EQ(endpoint.Host, host);
      // Joining host and port again must give the text that was typed, brackets included, so that
      // a printed address can be used as input.
      EXPECT_EQ(EndpointText(endpoint.Host, endpoint.Port), text) << "typed back";
    }
  }
  EXPECT_EQ(HostWithoutBrackets("[::1]"), "::1");
  EXPECT_EQ(HostWithoutBrackets("[a]"), "[a]") << "left for its user to refuse";
  // HOST PORT, as two words (CLI11 takes the brackets off a whole word).
  for (const char* host : {"a]", "a[b]", "[a"}) {
    std::vector<const char*> argv{"tezora-read", host, "4001"};
    std::ostringstream out;
    std::ostringstream err;
    const TCommandLine line = ParseCommandLine(3, argv.data(), out, err);
    EXPECT_FALSE(line.Options) << host;
    EXPECT_THAT(err.str(), ::testing::HasSubstr("IPv6")) << host;
  }
}

TEST_F(TReaderTest, CountStopsAfterNReadingsAndWatchKeepsTheInterval) {
  StartMeter();
  const auto started = std::chrono::steady_clock::now();
  const TRun run = Read({"--json", "--watch", "0.2", "--count", "3"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  // A single run writes all three readings, one line each.
  EXPECT_EQ(Lines(run.Out).size(), 3u);
  // Two intervals lie between three readings.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  // A reading takes eight requests: voltage, current, power factor and five energy registers. The
  // steady meter answers them all, so no resend adds to the number.
  EXPECT_EQ(FMeter->Requests().size(), 3u * 8u);
}

TEST_F(TReaderTest, StopRequestEndsAfterTheCurrentReadingWithASummary) {
  StartMeter();
  // Set before the run begins, so the test needs no timing. The one reading that still appears
  // shows that the flag is heeded after a reading and not before. With --watch 0 and no count,
  // nothing else would end the run.
  const std::atomic<bool> stop{true};
  TRunSetup stopped;
  stopped.Stop = &stop;
  const TRun run =
      RunReaderWith({"127.0.0.1", FPort, "--read-timeout=150", "--csv", "--watch", "0"}, stopped);
  EXPECT_EQ(run.Status, ExitAllRead);
  // The header and one row.
  EXPECT_EQ(Lines(run.Out).size(), 2u);
  EXPECT_EQ(run.Err, "tezora-read: 1 reading, 0 values missing, 0 resends, 0 time-outs\n");
}

TEST_F(TReaderTest, TraceShowsEveryPacketAndTheResend) {
  StartMeter(SteadyMeter(TSimFault::MissFirst));
  const TRun run = Read({"--trace", "--json", "--count", "1"});
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  const auto lines = Lines(run.Err);
  const std::string time = "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}";
  // Counts the stderr lines that consist of a time stamp and the given pattern, from start to end.
  // The summary has no time stamp and is therefore not counted by any of the patterns below.
  const auto count = [&](const std::string& pattern) {
    const std::regex re(time + pattern);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return std::regex_match(line, re); });
  };
  EXPECT_EQ(count(" -- connected to 127\\.0\\.0\\.1:" + FPort), 1);
  EXPECT_EQ(count(" << hello  \\(first line, dropped\\)"), 1);
  // Appears twice, as the first voltage request and its resend. Line ends are shown in the trace
  // as the characters \r\n, hence the doubled escaping in the pattern.
  EXPECT_EQ(count(" >> #R\\?\\?U\\*07\\\\r\\\\n  => type=R net=\\?\\? command=U params="), 2);
  // One line per time-out.
  EXPECT_EQ(count(" -- timed out: no reply within 150 ms"), 1);
  EXPECT_EQ(count(" !! .*"), 0);
  EXPECT_EQ(count(" -- resend"), 1);
  // An escaped line feed may stand in front of the reply or not; both are accepted.
  EXPECT_EQ(count(" << (\\\\n)?#A\\?\\?U,E6,E5,E7\\*49  => type=A net=\\?\\? command=U "
                  "params=E6,E5,E7"),
            1);
  // Eight requests of one reading and the one resend.
  EXPECT_EQ(count(" >> .*"), 9);
  EXPECT_EQ(count(" -- closed"), 1);
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("tezora-read: 1 reading, .*"))) << run.Err;
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex(time + " -- closed")))
      << run.Err;
  EXPECT_NE(run.Err.find("1 reading, 0 values missing, 1 resend, 1 time-out"), std::string::npos)
      << run.Err;
}

TEST_F(TReaderTest, TraceShowsTheConnectionOfAMeterThatClosesAtOnce) {
  StartMeter(SteadyMeter(TSimFault::CloseAfterConnect));
  const TRun run = Read({"--trace"});
  EXPECT_EQ(run.Status, ExitNoConnection);
  const auto lines = Lines(run.Err);
  // The trace shows the connection opening and closing, and the last line is the reader's own
  // error.
  ASSERT_EQ(lines.size(), 3u) << run.Err;
  const std::string time = "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}";
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(time + " -- connected to 127\\.0\\.0\\.1:" + FPort)))
      << run.Err;
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(time + " -- closed"))) << run.Err;
  EXPECT_TRUE(lines[2].starts_with("tezora-read: Connection lost: ")) << run.Err;
}

// Packet bytes read the same in every part of every trace line: the packet,
// the parser's message that quotes it, a failure. Control characters, C1 ones
// included, never reach the terminal.
TEST(TTrace, EveryLineEscapesTheSameWay) {
  using enum TLinkEvent::TKind;
  // Mixes four kinds of bytes: D0 BF is a printable letter in UTF-8 and stays; C2 9B is valid
  // UTF-8 too but encodes the control character U+009B, so both bytes are escaped; FF cannot occur
  // in UTF-8; 1B is the escape character.
  const std::string bytes = "A??U,\xD0\xBF\xC2\x9B\xFF\x1B";
  const std::string shown = "A??U,\xD0\xBF\\xC2\\x9B\\xFF\\x1B";
  const auto when = TWallClock::now();
  const std::string received = TraceLine(when, {Received, bytes});
  EXPECT_TRUE(received.ends_with(" << " + shown + "  => ETzBadChecksum: " +
                                 "Некоректна контролна сума в пакета: \"" + shown + "\"."))
      << received;
  EXPECT_TRUE(TraceLine(when, {Failed, bytes}).ends_with(" !! " + shown));
  // The flag marks the first line of a connection, which is shown but not parsed, so the same
  // bytes bring no checksum message.
  EXPECT_TRUE(TraceLine(when, {Received, bytes}, true)
                  .ends_with(" << " + shown + "  (first line, dropped)"));
  EXPECT_TRUE(TraceLine(when, {TimedOut, "no reply within 5 ms"})
                  .ends_with(" -- timed out: no reply within 5 ms"));
  EXPECT_TRUE(TraceLine(when, {Connected, "[::1]:4001"}).ends_with(" -- connected to [::1]:4001"));
  EXPECT_TRUE(TraceLine(when, {Closed, ""}).ends_with(" -- closed"));
}

// Output that cannot be written is never lost silently: one line on stderr,
// status 74, and a watch ends at once.
TEST_F(TReaderTest, OutputThatCannotBeWrittenIsStatus74) {
  // On Linux this device can be opened, but writing to it fails with "No space left on device".
  // Systems without it skip the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  StartMeter();
  const std::vector<std::vector<std::string>> cases = {
      {"--json"},
      {"--csv", "--no-header"},
      {"--csv"},  // its header already
      {},         // the table
      {"--json", "--watch", "0"},
      {"--parse", "#A??U,E6,E5,E7*49"},
      {"--parse", "-"},
      {"--help"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    std::vector<std::string> line{"tezora-read"};
    // The parse and help cases take no meter. For the others the address goes in front, and the
    // emptiness check comes first because args[0] does not exist for the table case.
    if (args.empty() || (args[0] != "--parse" && args[0] != "--help")) {
      line.insert(line.end(), {"--read-timeout", "150", "127.0.0.1", FPort});
    }
    line.insert(line.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const auto& arg : line) argv.push_back(arg.c_str());

    // Opened anew for each case, since a stream that has failed once stays in its error state.
    std::ofstream full("/dev/full");
    ASSERT_TRUE(full) << "cannot open /dev/full";
    std::ostringstream err;
    std::istringstream in("#A??U,E6,E5,E7*49\nA??U\n");
    TReaderIo io{full, err, in};
    // The meter is shared by all cases and its list of requests keeps growing, so only the
    // difference belongs to this case.
    const std::size_t before = FMeter->Requests().size();
    EXPECT_EQ(ReaderMain(static_cast<int>(argv.size()), argv.data(), io), ExitOutputFailed)
        << shown;
    EXPECT_EQ(err.str(), "tezora-read: cannot write the output: No space left on device\n")
        << shown;
    // At most one reading of eight requests: the endless --watch 0 must stop at the first failed
    // write, and a header that cannot be written may end the run before the first request.
    EXPECT_LE(FMeter->Requests().size() - before, 8u) << shown << ": one reading at most";
  }
}

TEST_F(TReaderTest, ProgressOnlyWhenStderrIsATerminal) {
  StartMeter();
  const TRun quiet = Read({});
  EXPECT_EQ(quiet.Err, "");
  TRunSetup terminal;
  terminal.Terminal = true;
  const TRun shown = Read({}, terminal);
  for (const char* message :
       {"[0/6] Connecting...", "[1/6] Read voltage...", "[3/6] Read power factor...",
        "[5/6] Read energy 2...", "[6/6] Read energy 2..."}) {
    EXPECT_NE(shown.Err.find(message), std::string::npos) << message;
  }
  // The progress line is wiped at the end, and nothing of it reaches stdout.
  EXPECT_TRUE(shown.Err.ends_with("\r")) << shown.Err;
  EXPECT_EQ(shown.Out.find('\r'), std::string::npos);
}

// A packet as typed on the command line, with its line ends as escapes, and the expected output in
// both forms. The line feed that ends the output is added in the comparison.
struct TParseCase {
  const char* Name;
  const char* Escaped;
  int Status;
  const char* Text;
  const char* Json;
};

TEST(TReaderParse, PrintsFieldsOrErrorClassAndMessage) {
  const TParseCase cases[] = {
      {"reply", "#A??U,E6,E5,E7*49\\r\\n", ExitAllRead, "type=A net=?? command=U params=E6,E5,E7",
       R"({"ok": true, "type": "A", "net": 255, "command": "U", "params": "E6,E5,E7"})"},
      {"request", "#R??N,06*36\\r\\n", ExitAllRead, "type=R net=?? command=N params=06",
       R"({"ok": true, "type": "R", "net": 255, "command": "N", "params": "06"})"},
      {"net number", "A05U,E6*4E", ExitAllRead, "type=A net=5 command=U params=E6",
       R"({"ok": true, "type": "A", "net": 5, "command": "U", "params": "E6"})"},
      {"no checksum", "A??U", ExitSomeMissing,
       "ETzBadChecksum: Некоректна контролна сума в пакета: \"A??U\".",
       R"({"ok": false, "error": "ETzBadChecksum", "message": "Некоректна контролна сума в пакета: \"A??U\"."})"},
      {"short", "AB", ExitSomeMissing, "ETzBadPacket: Некоректен пакет: \"AB\".",
       R"({"ok": false, "error": "ETzBadPacket", "message": "Некоректен пакет: \"AB\"."})"},
      {"type", "X??U*0D", ExitSomeMissing,
       "ETzBadPacketType: Некоректен тип на пакет: \"X??U*0D\".",
       R"({"ok": false, "error": "ETzBadPacketType", "message": "Некоректен тип на пакет: \"X??U*0D\"."})"},
      {"NUL and FF bytes", "A??U,E6\\x00\\xFF\\\\*49\\r", ExitSomeMissing,
       "ETzBadChecksum: Некоректна контролна сума в пакета: \"A??U,E6\\x00\\xFF\\\\*49\\r\".",
       "{\"ok\": false, \"error\": \"ETzBadChecksum\", \"message\": \"Некоректна контролна сума в "
       "пакета: \\\"A??U,E6\\u0000\xEF\xBF\xBD\\\\*49\\r\\\".\"}"},
  };
  for (const auto& c : cases) {
    const TRun text = RunReaderWith({"--parse", c.Escaped});
    EXPECT_EQ(text.Status, c.Status) << c.Name;
    EXPECT_EQ(text.Out, std::string(c.Text) + "\n") << c.Name;
    const TRun json = RunReaderWith({"--json", "--parse", c.Escaped});
    EXPECT_EQ(json.Status, c.Status) << c.Name;
    EXPECT_EQ(json.Out, std::string(c.Json) + "\n") << c.Name;
    // The strict parser also checks that the line is valid UTF-8.
    EXPECT_TRUE(nlohmann::json::accept(json.Out)) << c.Name;
  }
}

TEST(TReaderParse, StandardInputGivesOneResultPerLine) {
  // Four lines: a packet whose \r\n is typed as escapes before the real line feed, an unknown
  // escape with a CR LF ending, an empty line, and a good packet. The empty line is not skipped
  // but reported as a bad packet, so results stay in step with the input.
  const std::string capture = "#A??U,E6,E5,E7*49\\r\\n\nA\\q\r\n\n#A??I,0064,0065,0066*25\n";
  TRunSetup setup;
  setup.Input = capture;
  const TRun json = RunReaderWith({"--parse", "-", "--json"}, setup);
  // One line that fails sets the status for the whole input, although the lines after it are still
  // parsed.
  EXPECT_EQ(json.Status, ExitSomeMissing);
  const auto lines = Lines(json.Out);
  ASSERT_EQ(lines.size(), 4u) << json.Out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["ok"], true);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["error"], "ETzBadEscape");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["error"], "ETzBadPacket");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["params"], "0064,0065,0066");

  setup.Input = "#A??U,E6,E5,E7*49\n";
  const TRun good = RunReaderWith({"--parse", "-"}, setup);
  EXPECT_EQ(good.Status, ExitAllRead);
  EXPECT_EQ(good.Out, "type=A net=?? command=U params=E6,E5,E7\n");
}

TEST(TPacketText, EscapesRoundTripAndBadEscapesRaise) {
  // Built byte by byte because it includes NUL, which would end a string made from a literal.
  const std::string allBytes = [] {
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
    return bytes;
  }();
  EXPECT_EQ(UnescapePacketText(EscapePacketText(allBytes)), allBytes);
  EXPECT_EQ(UnescapePacketText("#R??U*07\\r\\n"), "#R??U*07\r\n");
  // An escaped backslash uses up both of its characters, so the x41 behind it stays plain text,
  // while the following \x41 becomes A. Hex digits may be lower case.
  EXPECT_EQ(UnescapePacketText("\\\\x41\\x41\\xff"), "\\x41A\xFF");
  EXPECT_EQ(EscapePacketText("\x1B[2J\x7F\\"), "\\x1B[2J\\x7F\\\\");
  // With the flag set, valid UTF-8 stays readable. FF is escaped, and so is D0, because it starts
  // a two-byte character whose second byte is absent. Without the flag, as on the next line, the
  // letters are escaped too.
  EXPECT_EQ(EscapePacketText("пакет \xFF\xD0", true), "пакет \\xFF\\xD0");
  EXPECT_EQ(EscapePacketText("пакет"), "\\xD0\\xBF\\xD0\\xB0\\xD0\\xBA\\xD0\\xB5\\xD1\\x82");
  // Covers a backslash with nothing after it, letters that are no escapes here, \t among them, and
  // \x without two hex digits.
  for (const char* bad : {"\\", "A\\", "\\q", "\\t", "\\x", "\\x4", "\\xG0", "\\x4\\"}) {
    EXPECT_THROW((void)UnescapePacketText(bad), ETzBadEscape) << bad;
  }
}

// Machine forms print a value exactly from its integer: CSV with all its
// decimals, JSON as the shortest number that names it.
TEST(TReadingOutput, ValueNumbers) {
  // A value is an integer and its number of decimals: {101, 1} is 10.1. The separator applies to
  // the text form alone; JSON keeps the dot.
  struct TCase {
    TMeterValue Value;
    const char* Separator;
    const char* Text;
    const char* Json;
  };
  // The edge cases are a negative value whose whole part is 0, where the sign must survive as in
  // -0.05, a separator of more than one byte, and both ends of the 32-bit range; the lowest number
  // has no positive counterpart in 32 bits. JSON drops trailing zeros but leaves one decimal:
  // 150.000 becomes 150.0.
  const TCase cases[] = {
      {{230, 0}, ".", "230", "230"},
      {{-5, 0}, ".", "-5", "-5"},
      {{101, 1}, ",", "10,1", "10.1"},
      {{100, 1}, ".", "10.0", "10.0"},
      {{-5, 2}, ".", "-0.05", "-0.05"},
      {{0, 2}, ".", "0.00", "0.0"},
      {{123456, 3}, "٫", "123٫456", "123.456"},
      {{150000, 3}, ".", "150.000", "150.0"},
      {{1, 3}, ".", "0.001", "0.001"},
      {{2147483647, 3}, ".", "2147483.647", "2147483.647"},
      {{-2147483648, 1}, ".", "-214748364.8", "-214748364.8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueText(c.Value, c.Separator), c.Text) << c.Text;
    EXPECT_EQ(JsonLine(ValueJson(c.Value)), c.Json) << c.Text;
  }
  // A value that was not read becomes null and not 0, which would look like a real measurement.
  EXPECT_TRUE(ValueJson(std::nullopt).is_null());
  EXPECT_EQ(EndpointText("::1", 4001), "[::1]:4001");
}

// A blank follows every ":" and "," between items, never one inside a text,
// and bytes that are not UTF-8 become U+FFFD.
TEST(JsonLine, BlanksBetweenItemsOnly) {
  struct TCase {
    TJson Value;
    const char* Line;
  };
  // The texts hold ":" and "," next to escaped quotes and a final backslash. Code that misjudged
  // where a string ends would put blanks inside it, or leave them out after it.
  const TCase cases[] = {
      {TJson::object(), "{}"},
      {TJson::array(), "[]"},
      {TJson{{"a", 1}, {"b", TJson::array({1, 2})}}, R"({"a": 1, "b": [1, 2]})"},
      {TJson{{"t", "x: 1, y"}}, R"({"t": "x: 1, y"})"},
      {TJson{{"t", "say \"a, b\": \\"}, {"u", ","}}, R"({"t": "say \"a, b\": \\", "u": ","})"},
      {TJson{{"k:,", TJson{{"n", nullptr}}}}, R"({"k:,": {"n": null}})"},
      {TJson{{"bad", "a\xff,b"}}, "{\"bad\": \"a\xef\xbf\xbd,b\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonLine(c.Value), c.Line) << c.Line;
}

}  // namespace
}  // namespace tezora
