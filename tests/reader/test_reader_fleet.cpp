// tezora-read with many meters: the targets file, one line of output per
// reading of each meter, the worst status, network numbers, schedules that
// do not wait on each other, the progress bar and the stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/uBoundedFile.h"
#include "reading/uTargets.h"
#include "tests/reader/uReaderRun.h"

namespace tezora {
namespace {

TEST(TTargets, LinesOfATargetsFile) {
  struct TGood {
    const char* Line;
    const char* Name;
    const char* Address;
    std::uint16_t Port;
    std::optional<std::uint8_t> Net;
  };
  const TGood good[] = {
      {"127.0.0.1:4001", "127.0.0.1:4001", "127.0.0.1", 4001, {}},
      {"  127.0.0.1:4001  # silent", "127.0.0.1:4001", "127.0.0.1", 4001, {}},
      {"127.0.0.1:4001# no blank before the comment", "127.0.0.1:4001", "127.0.0.1", 4001, {}},
      {"[::1]:4001 net=7 name=kitchen", "kitchen", "::1", 4001, 7},
      {"meter.local:1\tname=\"Кухня #2\" net=0\r", "Кухня #2", "meter.local", 1, 0},
      {"10.0.0.5:65535 name=a=b net=99", "a=b", "10.0.0.5", 65535, 99},
      {"[fe80::1]:4001 net=05", "[fe80::1]:4001", "fe80::1", 4001, 5},
      {"serial:/dev/ttyUSB0 net=3", "serial:/dev/ttyUSB0", "/dev/ttyUSB0", 0, 3},
      {"serial:/dev/ttyS1 baud=19200 parity=even stop_bits=2 data_bits=7 name=hall",
       "hall",
       "/dev/ttyS1",
       0,
       {}},
  };
  for (const auto& c : good) {
    const auto target = ParseTargetLine(c.Line);
    ASSERT_TRUE(target) << c.Line;
    EXPECT_EQ(target->Name, c.Name) << c.Line;
    EXPECT_EQ(target->Endpoint.Host, c.Address) << c.Line;
    EXPECT_EQ(target->Endpoint.Port, c.Port) << c.Line;
    EXPECT_EQ(target->Net, c.Net) << c.Line;
  }
  EXPECT_EQ(SerialSettingsText(ParseTargetLine(good[7].Line)->Serial), "9600 8N1");
  EXPECT_EQ(SerialSettingsText(ParseTargetLine(good[8].Line)->Serial), "19200 7E2");
  for (const char* blank : {"", "   ", "\t", "\r", "# a comment", "  # name=x"}) {
    EXPECT_FALSE(ParseTargetLine(blank)) << blank;
  }

  struct TBad {
    const char* Line;
    const char* Error;
  };
  const TBad bad[] = {
      {"127.0.0.1",
       R"(give the meter as HOST:PORT, [IPv6]:PORT or serial:DEVICE, not "127.0.0.1")"},
      {"127.0.0.1 4001",
       R"(give the meter as HOST:PORT, [IPv6]:PORT or serial:DEVICE, not "127.0.0.1")"},
      {"::1:4001", R"(give the meter as HOST:PORT, [IPv6]:PORT or serial:DEVICE, not "::1:4001")"},
      {":4001", R"(HOST is empty in ":4001")"},
      {"127.0.0.1:0", R"(PORT must be a whole number from 1 to 65535, not "0")"},
      {"127.0.0.1:4001 net=100", R"(net= takes N, a network number from 0 to 99, not "100")"},
      {"127.0.0.1:4001 net=", R"(net= takes N, a network number from 0 to 99, not "")"},
      {"127.0.0.1:4001 net=-1", R"(net= takes N, a network number from 0 to 99, not "-1")"},
      {"127.0.0.1:4001 net=??", R"(net= takes N, a network number from 0 to 99, not "??")"},
      {"127.0.0.1:4001 net=1 net=2", "net= is given twice"},
      {"127.0.0.1:4001 name=a name=b", "name= is given twice"},
      {"127.0.0.1:4001 name=", "name= is empty"},
      {"127.0.0.1:4001 name=\"\"", "name= is empty"},
      {"127.0.0.1:4001 name=\"open # ", "the quoted name has no closing quote"},
      {"127.0.0.1:4001 name=\"a\"b", "a blank must follow the quoted name"},
      {"127.0.0.1:4001 kitchen",
       R"(unknown field "kitchen": give net=N or name=TEXT after HOST:PORT)"},
      {"127.0.0.1:4001 NET=1", R"(unknown field "NET=1": give net=N or name=TEXT after HOST:PORT)"},
      {"127.0.0.1:4001 baud=9600",
       R"(unknown field "baud=9600": give net=N or name=TEXT after HOST:PORT)"},
      {"serial:ttyUSB0",
       R"(give a serial device by its whole path (serial:/dev/ttyUSB0), not "serial:ttyUSB0")"},
      {"serial:", R"(give a serial device by its whole path (serial:/dev/ttyUSB0), not "serial:")"},
      {"serial:/dev/ttyS0 baud=9601", R"(baud= takes a speed such as 9600 or 19200, not "9601")"},
      {"serial:/dev/ttyS0 data_bits=9", R"(data_bits= takes 5 to 8, not "9")"},
      {"serial:/dev/ttyS0 parity=mark", R"(parity= takes none, even or odd, not "mark")"},
      {"serial:/dev/ttyS0 stop_bits=0", R"(stop_bits= takes 1 or 2, not "0")"},
      {"serial:/dev/ttyS0 port=1",
       R"(unknown field "port=1": give net=N, name=TEXT, baud=, data_bits=, parity= or stop_bits=)"},
      {"127.0.0.1:4001 name=a\x1B[2J",
       R"(the line holds a control character: "127.0.0.1:4001 name=a\x1B[2J")"},
  };
  for (const auto& c : bad) {
    try {
      (void)ParseTargetLine(c.Line);
      ADD_FAILURE() << "taken: " << c.Line;
    } catch (const ETzUsage& e) {
      EXPECT_EQ(std::string(e.what()), c.Error) << c.Line;
    }
  }
}

TEST(TTargets, EachMeterOnce) {
  TTargetList list;
  list.Add({"a:1", "a", 1, 0}, "the command line");
  // The same address and port with another network number is another meter,
  // of the same bus, on which the broadcast number would reach them all.
  list.Add({"a:1", "a", 1, 1}, "line 1");
  list.Add({"a:1", "a", 1, 2}, "line 2");
  EXPECT_EQ(list.Targets().size(), 3u);
  EXPECT_THROW(list.Add({"A:1", "A", 1, 2}, "line 3"), ETzUsage);
  EXPECT_THROW(list.Add({"a:1", "a", 1, std::nullopt}, "line 3"), ETzUsage);
  list.Add({"g:1", "g", 1, std::nullopt}, "line 3");
  EXPECT_THROW(list.Add({"g:1", "g", 1, 1}, "line 3"), ETzUsage)
      << "a bus with the broadcast number";
  list.Add({"x", "b", 2, std::nullopt}, "line 4");
  EXPECT_THROW(list.Add({"x", "c", 3, std::nullopt}, "line 5"), ETzUsage) << "the name again";
  // A name= that is another meter's address names two meters alike, either way round.
  EXPECT_THROW(list.Add({"a:1", "d", 4, std::nullopt}, "line 6"), ETzUsage);
  list.Add({"e:5", "e", 5, std::nullopt}, "line 7");
  EXPECT_THROW(list.Add({"e:5", "f", 6, std::nullopt}, "line 8"), ETzUsage);
  EXPECT_EQ(list.Targets().size(), 6u);
}

// The settings belong to the device: every meter of it gives the same ones.
TEST(TTargets, TheMetersOfASerialDeviceGiveItTheSameSettings) {
  TTargetList list;
  std::istringstream same(
      "serial:/dev/ttyS0 net=1 baud=19200\n"
      "serial:/dev/ttyS0 net=2 baud=19200 parity=none\n"
      "serial:/dev/ttyS1 net=1\n");
  list.AddFile(same, "meters.txt");
  EXPECT_EQ(list.Targets().size(), 3u);
  std::istringstream other("serial:/dev/ttyS0 net=1\nserial:/dev/ttyS0 net=2 baud=19200\n");
  try {
    TTargetList().AddFile(other, "meters.txt");
    ADD_FAILURE() << "two settings of one device taken";
  } catch (const ETzUsage& e) {
    EXPECT_EQ(std::string(e.what()),
              "meters.txt:2: serial:/dev/ttyS0 net=2 sets its device to 19200 8N1, but the meter "
              "on line 1 set it to 9600 8N1: the settings belong to the device, give them alike");
  }
}

TEST(TTargets, AByteOrderMarkIsNoPartOfTheFirstHost) {
  TTargetList list;
  std::istringstream in(
      "\xEF\xBB\xBF"
      "127.0.0.1:4001\n127.0.0.1:4002\n");
  list.AddFile(in, "meters.txt");
  ASSERT_EQ(list.Targets().size(), 2u);
  EXPECT_EQ(list.Targets()[0].Endpoint.Host, "127.0.0.1");
}

// A bad targets file is bad usage, told in one line naming the file and line.
TEST(TTargets, ABadFileIsBadUsageNamingFileAndLine) {
  const TTempFile file("tezora-read-targets");
  file.Write("# meters\n127.0.0.1:4001\n\n127.0.0.1:4002 net=100\n");
  const TRun fromFile = RunReaderWith({"--targets", file.Path()});
  EXPECT_EQ(fromFile.Status, ExitUsage);
  EXPECT_EQ(fromFile.Out, "");
  EXPECT_EQ(fromFile.Err, "tezora-read: " + file.Path() +
                              ":4: net= takes N, a network number from 0 to 99, not \"100\"\n");

  struct TCase {
    std::vector<std::string> Args;
    std::string Input;
    std::string Error;
  };
  const std::string missing = file.Path() + "-missing";
  const TCase cases[] = {
      {{"--targets", "-"},
       "127.0.0.1:4001\n127.0.0.1:4001 # again\n",
       "stdin:2: 127.0.0.1:4001 is given twice (first on line 1)"},
      {{"--targets", "-"},
       "Meter:1\nmeter:1\n",
       "stdin:2: meter:1 is given twice (first on line 1)"},
      {{"--targets", "-"},
       "a:1 name=x\nb:2 name=x\n",
       "stdin:2: the name \"x\" is given twice (first on line 1)"},
      {{"127.0.0.1:4001", "--targets", "-"},
       "\n127.0.0.1:4001\n",
       "stdin:2: 127.0.0.1:4001 is given twice (first on the command line)"},
      {{"127.0.0.1:4001", "127.0.0.1:4001"},
       "",
       "127.0.0.1:4001 is given twice (first on the command line)"},
      {{"--targets", "-"}, "# nothing yet\n\n", "stdin: no meter in it"},
      {{"127.0.0.1:4001", "--targets", "-"}, "", "stdin: no meter in it"},
      {{"--targets", "/"}, "", "/: a directory, not a regular file, pipe or terminal"},
      {{"--targets", "/dev/zero"},
       "",
       "/dev/zero: a character device, not a regular file, pipe or terminal"},
      {{"--targets", "-"},
       std::string(MaxListFileBytes, '\n') + "127.0.0.1:4001\n",
       "stdin: larger than the limit of 16 MiB"},
      {{"--targets", missing}, "", missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    TRunSetup setup;
    setup.Input = c.Input;
    const TRun run = RunReaderWith(c.Args, setup);
    EXPECT_EQ(run.Status, ExitUsage) << c.Error;
    EXPECT_EQ(run.Out, "") << c.Error;
    EXPECT_EQ(run.Err, "tezora-read: " + c.Error + "\n");
  }
}

TEST(TFleetUsage, ConcurrencyAndNetAreChecked) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--concurrency", "0", "127.0.0.1:4001"},
           {"--concurrency", "100001", "127.0.0.1:4001"},
           {"--concurrency", "1e3", "127.0.0.1:4001"},
           {"--net", "100", "127.0.0.1:4001"},
           {"--net", "x", "127.0.0.1:4001"},
           {"--targets"},
           {"--simulate", "--targets", "-"},
           {"127.0.0.1:4001", "meter"},
       }) {
    const TRun run = RunReaderWith(args);
    EXPECT_EQ(run.Status, ExitUsage) << args[0] << " " << args[1];
    EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
    EXPECT_TRUE(run.Err.ends_with(" (see --help)\n")) << run.Err;
  }
  const TRun net = RunReaderWith({"--net", "100", "127.0.0.1:4001"});
  EXPECT_EQ(
      net.Err,
      "tezora-read: --net takes N, a network number from 0 to 99, not \"100\" (see --help)\n");

  // HOST PORT and HOST:PORT mix; --net applies to every meter of the command line.
  std::vector<const char*> argv{"tezora-read", "--net", "3", "a:1", "b", "2", "[::1]:3"};
  std::ostringstream out;
  std::ostringstream err;
  const TCommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
  ASSERT_TRUE(line.Options) << err.str();
  ASSERT_EQ(line.Options->Targets.size(), 3u);
  EXPECT_EQ(line.Options->Targets[1].Name, "b:2");
  EXPECT_EQ(line.Options->Targets[2].Name, "[::1]:3");
  EXPECT_EQ(line.Options->Targets[2].Endpoint.Host, "::1");
  for (const auto& target : line.Options->Targets) EXPECT_EQ(target.Net, 3);
}

// Meters on loopback, each its own simulated meter.
class TFleetTest : public ::testing::Test {
 protected:
  // Starts a meter; returns its HOST:PORT.
  std::string Start(TSimConfig config = SteadyMeter()) {
    FMeters.push_back(std::make_unique<TSimMeter>(std::move(config)));
    return "127.0.0.1:" + std::to_string(FMeters.back()->Port());
  }
  // A port nobody listens on, held for the test.
  std::string Refused() {
    FOff.push_back(std::make_unique<TRefusingPort>());
    return "127.0.0.1:" + std::to_string(FOff.back()->Port());
  }
  // With short time-outs before the given arguments.
  static TRun ReadFleet(std::vector<std::string> args, TRunSetup setup = {}) {
    args.insert(args.begin(), {"--connect-timeout", "500", "--read-timeout", "50"});
    return RunReaderWith(std::move(args), std::move(setup));
  }

  std::vector<std::unique_ptr<TSimMeter>> FMeters;
  std::vector<std::unique_ptr<TRefusingPort>> FOff;
};

// Every energy reply names another register: five values missing.
TSimConfig PartialMeter() {
  TSimConfig config = SteadyMeter();
  config.ParamsFor = [](const TTezoraPacket& request) -> std::optional<std::string> {
    if (request.Command == 'N') return "0F,00000001";
    return std::nullopt;
  };
  return config;
}

std::map<std::string, nlohmann::json> ReadingsByName(const std::string& out) {
  std::map<std::string, nlohmann::json> readings;
  for (const auto& line : Lines(out)) {
    const auto reading = nlohmann::json::parse(line);
    readings.emplace(reading["name"].get<std::string>(), reading);
  }
  return readings;
}

TEST_F(TFleetTest, EveryMeterHasItsLineWithNameAddressPortAndNet) {
  const std::string kitchen = Start();
  TSimConfig numbered = SteadyMeter();
  numbered.NetAddress = 7;
  const std::string hall = Start(numbered);
  const std::string refused = Refused();
  TRunSetup targets;
  targets.Input = kitchen + " name=kitchen\n" + hall + " net=7 name=\"Hall 2\"  # upstairs\n";

  const TRun json = ReadFleet({"--json", "--targets", "-", refused}, targets);
  EXPECT_EQ(json.Status, ExitNoConnection) << "the worst of the meters";
  const auto readings = ReadingsByName(json.Out);
  ASSERT_EQ(Lines(json.Out).size(), 3u) << json.Out;
  ASSERT_EQ(readings.size(), 3u) << json.Out;
  const auto& first = readings.at("kitchen");
  EXPECT_EQ(first["address"], "127.0.0.1");
  EXPECT_EQ(first["port"], FMeters[0]->Port());
  EXPECT_TRUE(first["net"].is_null());
  EXPECT_TRUE(first["error"].is_null());
  const auto& second = readings.at("Hall 2");
  EXPECT_EQ(second["port"], FMeters[1]->Port());
  EXPECT_EQ(second["net"], 7);
  EXPECT_EQ(second["values"]["energy2_t2"], 48.0);
  const auto& third = readings.at(refused);
  EXPECT_EQ(third["port"], FOff[0]->Port());
  EXPECT_TRUE(third["error"].is_string());
  // Only the meter without connection says so, under its name.
  ASSERT_EQ(Lines(json.Err).size(), 1u) << json.Err;
  EXPECT_TRUE(json.Err.starts_with("tezora-read: " + refused + ": ")) << json.Err;

  const TRun csv = ReadFleet({"--csv", "--targets", "-"}, targets);
  EXPECT_EQ(csv.Status, ExitAllRead) << csv.Err;
  const auto rows = Lines(csv.Out);
  ASSERT_EQ(rows.size(), 3u) << csv.Out;
  EXPECT_TRUE(rows[0].starts_with("timestamp,name,address,port,net,voltage_a_V,")) << rows[0];
  const auto row = [&](const std::string& start) {
    return std::ranges::count_if(rows, [&](const std::string& r) {
      return r.find(start) == std::string("2024-01-01T00:00:00.000Z").size();
    });
  };
  EXPECT_EQ(row(",kitchen,127.0.0.1," + std::to_string(FMeters[0]->Port()) + ",,230,"), 1)
      << csv.Out;
  EXPECT_EQ(row(",Hall 2,127.0.0.1," + std::to_string(FMeters[1]->Port()) + ",7,230,"), 1)
      << csv.Out;
}

TEST_F(TFleetTest, TheStatusIsTheWorstOfTheMeters) {
  const std::string healthy = Start();
  const std::string partial = Start(PartialMeter());
  const std::string refused = Refused();
  struct TCase {
    std::vector<std::string> Targets;
    int Status;
  };
  for (const auto& c :
       {TCase{{healthy, partial}, ExitSomeMissing}, TCase{{healthy, refused}, ExitNoConnection},
        TCase{{partial, refused, healthy}, ExitNoConnection}}) {
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.Targets.begin(), c.Targets.end());
    const TRun run = ReadFleet(args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_EQ(Lines(run.Out).size(), c.Targets.size());
  }
  // The table names the meter whose values are missing.
  const TRun table = ReadFleet({healthy, partial});
  EXPECT_EQ(table.Status, ExitSomeMissing);
  ASSERT_EQ(Lines(table.Err).size(), 1u) << table.Err;
  EXPECT_TRUE(table.Err.starts_with("tezora-read: " + partial + ": 5 values missing: energy 6: "))
      << table.Err;
}

TEST_F(TFleetTest, TheNetworkNumberReachesOnlyThatMeter) {
  TSimConfig config = SteadyMeter();
  config.NetAddress = 7;
  const std::string meter = Start(config);
  const TRun asked = ReadFleet({"--json", "--net", "7", meter});
  EXPECT_EQ(asked.Status, ExitAllRead) << asked.Out;
  EXPECT_EQ(nlohmann::json::parse(asked.Out)["net"], 7);
  EXPECT_TRUE(FMeters[0]->Requests().back().starts_with("#R07")) << FMeters[0]->Requests().back();

  const TRun other = ReadFleet({"--json", "--net", "8", meter});
  EXPECT_EQ(other.Status, ExitSomeMissing);
  const auto reading = nlohmann::json::parse(other.Out);
  EXPECT_TRUE(reading["values"]["voltage_a"].is_null());
  EXPECT_TRUE(reading["error"].get<std::string>().starts_with("voltage: no reply within 50 ms"))
      << reading["error"];
  EXPECT_TRUE(FMeters[0]->Requests().back().starts_with("#R08"));
}

// Meters behind one endpoint (a gateway, other net= numbers) take turns on
// it: every request of one reading comes before those of the next.
TEST_F(TFleetTest, MetersBehindOneEndpointTakeTurns) {
  const std::string gateway = Start();
  TRunSetup targets;
  targets.Input = gateway + " net=7\n" + gateway + " net=8\n" + gateway + " net=9\n";
  const TRun run = ReadFleet({"--json", "--concurrency", "3", "--targets", "-"}, targets);
  EXPECT_EQ(run.Status, ExitAllRead) << run.Err;
  EXPECT_EQ(Lines(run.Out).size(), 3u);
  std::vector<std::string> nets;  // of the requests, a run of one net as one
  for (const std::string& request : FMeters[0]->Requests()) {
    const std::string net = request.substr(2, 2);
    if (nets.empty() || nets.back() != net) nets.push_back(net);
  }
  EXPECT_EQ(nets, (std::vector<std::string>{"07", "08", "09"}));
}

// Each meter keeps its own schedule: a silent meter's slow readings do not
// hold back the readings of a healthy one.
TEST_F(TFleetTest, ASilentMeterHoldsBackNoOther) {
  const std::string silent = Start(SteadyMeter(TSimFault::Silent));
  const std::string healthy = Start();
  const TRun run = ReadFleet({"--json", "--watch", "0", "--count", "3", silent, healthy});
  EXPECT_EQ(run.Status, ExitSomeMissing);
  const auto lines = Lines(run.Out);
  ASSERT_EQ(lines.size(), 6u) << run.Out;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nlohmann::json::parse(lines[i])["name"], healthy) << "line " << i;
  }
  EXPECT_TRUE(
      run.Err.ends_with("tezora-read: 2 meters, 6 readings, 42 values missing, 24 "
                        "resends, 48 time-outs\n"))
      << run.Err;
}

TEST_F(TFleetTest, TheTableHasABlockPerMeterAndTheTraceNamesItsMeter) {
  const std::string first = Start();
  const std::string second = Start();
  TRunSetup targets;
  targets.Input = first + " name=first\n" + second + " net=3\n";
  const TRun table = ReadFleet({"--targets", "-"}, targets);
  EXPECT_EQ(table.Status, ExitAllRead) << table.Err;
  const std::string time = "  \\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}Z";
  const auto lines = Lines(table.Out);
  const auto headings = std::ranges::count_if(lines, [&](const std::string& line) {
    return std::regex_match(line, std::regex("first  " + first + time)) ||
           std::regex_match(line, std::regex(second + " net 3" + time));
  });
  EXPECT_EQ(headings, 2) << table.Out;
  EXPECT_EQ(std::ranges::count(lines, std::string("Моментни стойности")), 2);
  EXPECT_NE(table.Out.find("kWh\n\n"), std::string::npos) << "a blank line between blocks";

  const TRun trace = ReadFleet({"--json", "--trace", "--targets", "-"}, targets);
  const auto traced = Lines(trace.Err);
  ASSERT_FALSE(traced.empty());
  for (const auto& line : traced) {
    EXPECT_TRUE(line.starts_with("first: ") || line.starts_with(second + ": ")) << line;
  }
  EXPECT_EQ(std::ranges::count_if(traced,
                                  [](const std::string& line) {
                                    return line.find(" -- connected to ") != std::string::npos;
                                  }),
            2);
}

TEST_F(TFleetTest, AProgressBarOfMetersOnATerminalOnly) {
  const std::string first = Start();
  const std::string second = Start();
  const TRun quiet = ReadFleet({"--json", first, second});
  EXPECT_EQ(quiet.Err, "");

  TRunSetup terminal;
  terminal.Terminal = true;
  const TRun shown = ReadFleet({"--json", first, second}, terminal);
  for (const char* bar : {"\r[0/2] meters read", "\r[1/2] meters read", "\r[2/2] meters read"}) {
    EXPECT_NE(shown.Err.find(bar), std::string::npos) << bar << "\n" << shown.Err;
  }
  EXPECT_EQ(shown.Err.find("Read voltage"), std::string::npos) << "no steps of one meter";
  EXPECT_TRUE(shown.Err.ends_with("\r")) << "wiped at the end";
  EXPECT_EQ(shown.Out.find('\r'), std::string::npos);

  const TRun repeated = ReadFleet({"--json", "--count", "2", first, second}, terminal);
  EXPECT_NE(repeated.Err.find("\r[4/4] readings"), std::string::npos) << repeated.Err;
}

TEST_F(TFleetTest, StopEndsEveryMeterAfterItsReadingWithOneSummary) {
  const std::string first = Start();
  const std::string second = Start();
  const std::atomic<bool> stop{true};
  TRunSetup stopped;
  stopped.Stop = &stop;
  const TRun run = ReadFleet({"--csv", "--watch", "0", first, second}, stopped);
  EXPECT_EQ(run.Status, ExitAllRead);
  EXPECT_EQ(Lines(run.Out).size(), 3u) << run.Out;
  EXPECT_EQ(run.Err,
            "tezora-read: 2 meters, 2 readings, 0 values missing, 0 resends, 0 time-outs\n");
}

TEST_F(TFleetTest, OutputThatCannotBeWrittenStopsEveryMeter) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string first = Start();
  const std::string second = Start();
  std::vector<const char*> argv{"tezora-read", "--json",      "--watch",
                                "0",           first.c_str(), second.c_str()};
  std::ofstream full("/dev/full");
  std::ostringstream err;
  std::istringstream in;
  TReaderIo io{full, err, in};
  EXPECT_EQ(ReaderMain(static_cast<int>(argv.size()), argv.data(), io), ExitOutputFailed);
  EXPECT_EQ(err.str(), "tezora-read: cannot write the output: No space left on device\n");
  EXPECT_LE(FMeters[0]->Requests().size() + FMeters[1]->Requests().size(), 16u)
      << "one reading of each at most";
}

}  // namespace
}  // namespace tezora
