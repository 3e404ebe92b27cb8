#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "uPacketText.h"
#include "uReader.h"
#include "uReadingOutput.h"
#include "uSimMeter.h"

namespace tezora {
namespace {

using sim::TSimConfig;
using sim::TSimFault;
using sim::TSimMeter;

// Short time-outs: connect, read, first line, drain (milliseconds).
constexpr const char* ShortTimeouts = "--timeouts=500,150,50,50";

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

TRun RunReaderWith(std::vector<std::string> args, std::string input = {},
                   std::string separator = ".", bool terminal = false,
                   const std::atomic<bool>* stop = nullptr) {
  args.insert(args.begin(), "tezora-read");
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in(input);
  TReaderIo io{out, err, in, separator, terminal, stop};
  TRun run;
  run.Status = ReaderMain(static_cast<int>(argv.size()), argv.data(), io);
  run.Out = out.str();
  run.Err = err.str();
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TSimConfig SteadyMeter(TSimFault fault = TSimFault::None) {
  TSimConfig config;
  config.Drift = false;
  config.Greeting = "hello";
  config.Fault = fault;
  return config;
}

class TReaderTest : public ::testing::Test {
 protected:
  void StartMeter(TSimConfig config = SteadyMeter()) {
    FMeter.emplace(std::move(config));
    FPort = std::to_string(FMeter->Port());
  }
  // Reads the meter with short time-outs, then the given options.
  TRun Read(std::vector<std::string> options, std::string separator = ".", bool terminal = false) {
    options.insert(options.begin(), {"127.0.0.1", FPort, ShortTimeouts});
    return RunReaderWith(std::move(options), {}, std::move(separator), terminal);
  }

  std::optional<TSimMeter> FMeter;
  std::string FPort;
};

TEST_F(TReaderTest, TableGroupsValuesLikeTheWindowWithTheLocaleSeparator) {
  StartMeter();
  const TRun run = Read({}, ",");
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  EXPECT_EQ(run.Err, "");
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

TEST_F(TReaderTest, JsonIsOneObjectPerLineWithDotSeparator) {
  StartMeter();
  const TRun run = Read({"--json"}, ",");
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  ASSERT_EQ(Lines(run.Out).size(), 1u);
  const auto reading = nlohmann::json::parse(run.Out);
  EXPECT_EQ(reading["address"], "127.0.0.1");
  EXPECT_EQ(reading["port"], FMeter->Port());
  EXPECT_TRUE(std::regex_match(reading["timestamp"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  const auto& panels = reading["panels"];
  ASSERT_EQ(panels.size(), static_cast<std::size_t>(PanelCount));
  for (std::size_t i = 0; i < PanelCount; ++i) EXPECT_EQ(panels[i]["name"], PanelNames[i]);
  EXPECT_EQ(panels[0]["caption"], "230 V");
  EXPECT_EQ(panels[0]["value"], 230);
  EXPECT_TRUE(panels[0]["value"].is_number_integer());
  EXPECT_EQ(panels[4]["caption"], "10.1 A");
  EXPECT_DOUBLE_EQ(panels[4]["value"].get<double>(), 10.1);
  EXPECT_EQ(panels[8]["caption"], "0.94");
  EXPECT_EQ(panels[9]["caption"], "123.456");
  EXPECT_DOUBLE_EQ(panels[9]["value"].get<double>(), 123.456);
  EXPECT_NE(run.Out.find("{\"address\": \"127.0.0.1\", \"port\": "), std::string::npos);
}

TEST_F(TReaderTest, CsvHasHeaderAndOneRowPerReading) {
  StartMeter();
  const TRun run = Read({"--csv", "--count", "3"});
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  const auto lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], CsvHeader());
  EXPECT_EQ(lines[0].substr(0, 35), "timestamp,address,port,pnlVoltageA,");
  const std::regex row("\\d{4}-[0-9-]{5}T[0-9:.]{12}Z,127\\.0\\.0\\.1," + FPort +
                       ",230,229,231,10\\.0,10\\.1,10\\.2,0\\.95,0\\.96,0\\.94,"
                       "123\\.456,65\\.432,9\\.876,150\\.000,48\\.000");
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
  EXPECT_NE(run.Err.find("3 readings, 0 values missing, 0 resends, 0 time-outs"), std::string::npos)
      << run.Err;
}

TEST_F(TReaderTest, MissingValuesGiveNullEmptyFieldAndStatusOne) {
  TSimConfig config = SteadyMeter();
  // Every energy reply names another register, so the five energy panels stay empty.
  config.ParamsFor = [](const TTezoraPacket& request) -> std::optional<std::string> {
    if (request.Command == 'N') return "0F,00000001";
    return std::nullopt;
  };
  StartMeter(std::move(config));
  const TRun json = Read({"--json"});
  EXPECT_EQ(json.Status, ExitSomeMissing);
  const auto panels = nlohmann::json::parse(json.Out)["panels"];
  EXPECT_EQ(panels[8]["value"], 0.94);
  EXPECT_EQ(panels[9]["caption"], "---");
  EXPECT_TRUE(panels[13]["value"].is_null());

  const TRun csv = Read({"--csv"});
  EXPECT_EQ(csv.Status, ExitSomeMissing);
  EXPECT_TRUE(Lines(csv.Out).at(1).ends_with(",0.94,,,,,")) << csv.Out;

  const TRun table = Read({});
  EXPECT_NE(table.Out.find("  T3:         ---\n"), std::string::npos) << table.Out;
}

TEST_F(TReaderTest, NoConnectionIsStatusTwoWithTheClientsError) {
  StartMeter();
  FMeter->Stop();
  const TRun run = Read({"--json"});
  EXPECT_EQ(run.Status, ExitNoConnection);
  EXPECT_EQ(run.Out, "");
  ASSERT_EQ(Lines(run.Err).size(), 1u) << run.Err;
  EXPECT_TRUE(run.Err.starts_with("tezora-read: ")) << run.Err;
  EXPECT_NE(run.Err.find("127.0.0.1:" + FPort), std::string::npos) << run.Err;

  // A watch goes on after a reading without connection.
  const TRun watch = Read({"--csv", "--count", "2"});
  EXPECT_EQ(watch.Status, ExitNoConnection);
  EXPECT_EQ(Lines(watch.Out).size(), 1u);
  const auto errors = Lines(watch.Err);
  ASSERT_EQ(errors.size(), 3u) << watch.Err;
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_TRUE(errors[2].starts_with("tezora-read: 2 readings (2 without connection), "))
      << errors[2];
}

TEST(TReaderUsage, BadUsageIsStatus64WithOneLine) {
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
  };
  for (const auto& args : cases) {
    const TRun run = RunReaderWith(args);
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    EXPECT_EQ(run.Status, ExitUsage) << shown;
    EXPECT_EQ(run.Out, "") << shown;
    EXPECT_EQ(Lines(run.Err).size(), 1u) << shown << run.Err;
    EXPECT_TRUE(run.Err.starts_with("tezora-read: ")) << shown << run.Err;
  }
}

TEST(TReaderUsage, HelpDocumentsExitStatusesAndReturnsZero) {
  const TRun run = RunReaderWith({"--help"});
  EXPECT_EQ(run.Status, 0);
  for (const char* text : {"--json", "--csv", "--watch", "--count", "--trace", "--parse",
                           "--simulate", "Exit status:", "64  bad usage", "Examples:"}) {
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
  for (const char* bad : {"::1", "[::1]", "[::1]4001", "host"}) {
    EXPECT_THROW((void)SplitHostPort(bad), EUsage) << bad;
  }
}

TEST_F(TReaderTest, CountStopsAfterNReadingsAndWatchKeepsTheInterval) {
  StartMeter();
  const auto started = std::chrono::steady_clock::now();
  const TRun run = Read({"--json", "--watch", "0.2", "--count", "3"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  EXPECT_EQ(Lines(run.Out).size(), 3u);
  // Two intervals lie between three readings.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  EXPECT_EQ(FMeter->Requests().size(), 3u * 8u);
}

TEST_F(TReaderTest, StopRequestEndsAfterTheCurrentReadingWithASummary) {
  StartMeter();
  const std::atomic<bool> stop{true};
  const TRun run = RunReaderWith({"127.0.0.1", FPort, ShortTimeouts, "--csv", "--watch", "0"}, {},
                                 ".", false, &stop);
  EXPECT_EQ(run.Status, ExitAllRead);
  EXPECT_EQ(Lines(run.Out).size(), 2u);
  EXPECT_EQ(run.Err, "tezora-read: 1 reading, 0 values missing, 0 resends, 0 time-outs\n");
}

TEST_F(TReaderTest, TraceShowsEveryPacketAndTheResend) {
  StartMeter(SteadyMeter(TSimFault::MissFirst));
  const TRun run = Read({"--trace", "--json", "--count", "1"});
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  const auto lines = Lines(run.Err);
  const std::string time = "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}";
  const auto count = [&](const std::string& pattern) {
    const std::regex re(time + pattern);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return std::regex_match(line, re); });
  };
  EXPECT_EQ(count(" << hello  \\(first line, dropped\\)"), 1);
  EXPECT_EQ(count(" >> #R\\?\\?U\\*07\\\\r\\\\n  => type=R net=\\?\\? command=U params="), 2);
  EXPECT_EQ(count(" -- timed out"), 1);
  EXPECT_EQ(count(" !! no reply within 150 ms"), 1);
  EXPECT_EQ(count(" -- resend"), 1);
  EXPECT_EQ(count(" << (\\\\n)?#A\\?\\?U,E6,E5,E7\\*49  => type=A net=\\?\\? command=U "
                  "params=E6,E5,E7"),
            1);
  EXPECT_EQ(count(" >> .*"), 9);
  EXPECT_NE(run.Err.find("1 reading, 0 values missing, 1 resend, 1 time-out"), std::string::npos)
      << run.Err;
}

TEST_F(TReaderTest, ProgressOnlyWhenStderrIsATerminal) {
  StartMeter();
  const TRun quiet = Read({});
  EXPECT_EQ(quiet.Err, "");
  const TRun shown = Read({}, ".", true);
  for (const char* message :
       {"[0/6] Connecting...", "[1/6] Read voltage...", "[3/6] Read power factor...",
        "[5/6] Read energy 2...", "[6/6] Read energy 2..."}) {
    EXPECT_NE(shown.Err.find(message), std::string::npos) << message;
  }
  // The progress line is wiped at the end, and nothing of it reaches stdout.
  EXPECT_TRUE(shown.Err.ends_with("\r")) << shown.Err;
  EXPECT_EQ(shown.Out.find('\r'), std::string::npos);
}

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
  const std::string capture = "#A??U,E6,E5,E7*49\\r\\n\nA\\q\r\n\n#A??I,0064,0065,0066*25\n";
  const TRun json = RunReaderWith({"--parse", "-", "--json"}, capture);
  EXPECT_EQ(json.Status, ExitSomeMissing);
  const auto lines = Lines(json.Out);
  ASSERT_EQ(lines.size(), 4u) << json.Out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["ok"], true);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["error"], "EBadEscape");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["error"], "ETzBadPacket");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["params"], "0064,0065,0066");

  const TRun good = RunReaderWith({"--parse", "-"}, "#A??U,E6,E5,E7*49\n");
  EXPECT_EQ(good.Status, ExitAllRead);
  EXPECT_EQ(good.Out, "type=A net=?? command=U params=E6,E5,E7\n");
}

TEST(TPacketText, EscapesRoundTripAndBadEscapesRaise) {
  const std::string allBytes = [] {
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
    return bytes;
  }();
  EXPECT_EQ(UnescapePacketText(EscapePacketText(allBytes)), allBytes);
  EXPECT_EQ(UnescapePacketText("#R??U*07\\r\\n"), "#R??U*07\r\n");
  EXPECT_EQ(UnescapePacketText("\\\\x41\\x41\\xff"), "\\x41A\xFF");
  EXPECT_EQ(EscapePacketText("\x1B[2J\x7F\\"), "\\x1B[2J\\x7F\\\\");
  EXPECT_EQ(EscapePacketText("пакет \xFF\xD0", true), "пакет \\xFF\\xD0");
  EXPECT_EQ(EscapePacketText("пакет"), "\\xD0\\xBF\\xD0\\xB0\\xD0\\xBA\\xD0\\xB5\\xD1\\x82");
  for (const char* bad : {"\\", "A\\", "\\q", "\\t", "\\x", "\\x4", "\\xG0", "\\x4\\"}) {
    EXPECT_THROW((void)UnescapePacketText(bad), EBadEscape) << bad;
  }
}

TEST(TReadingOutput, CaptionNumbers) {
  struct TCase {
    const char* Caption;
    const char* Separator;
    const char* Text;
    nlohmann::ordered_json Value;
  };
  const TCase cases[] = {
      {"230 V", ".", "230", 230},           {"-5 V", ".", "-5", -5},
      {"10,1 A", ",", "10.1", 10.1},        {"-0.05", ".", "-0.05", -0.05},
      {"123٫456", "٫", "123.456", 123.456}, {"---", ",", "", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptionNumberText(c.Caption, c.Separator), c.Text) << c.Caption;
    EXPECT_EQ(CaptionValue(c.Caption, c.Separator), c.Value) << c.Caption;
  }
  EXPECT_EQ(EndpointText("::1", 4001), "[::1]:4001");
}

}  // namespace
}  // namespace tezora
