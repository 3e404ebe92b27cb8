// The configuration of tezora-poll from real files: good configurations with
// their defaults, relative paths and targets files; bad ones each told as
// "FILE:LINE: KEY: why".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/uBoundedFile.h"
#include "poll/config/uPollConfig.h"
#include "poll/text/uDurationText.h"

namespace tezora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Has the shape of a bcrypt hash, not a real one: the 7 characters "$2y$10$" and 53 more make 60.
// Its cost of 10 lies under the limit of 12 that the table of mistakes quotes, so the
// configuration takes it. No password is checked against it here.
const std::string Hash = "$2y$10$" + std::string(53, 'a');

// A folder of its own for each test, removed after it.
class TPollConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps tests that run at the same time out of each other's folders.
    // create_directories does not complain about a folder that already exists, so the name alone
    // separates them.
    FDir = fs::temp_directory_path() /
           ("tezora-poll-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  // Replaces a file of the same name, so a test can edit a file by writing it again. Binary mode
  // keeps bytes such as "\r\n" and 0xFF as given. The stream is a temporary, closed at the end of
  // its statement, so the text is on disk before the path is returned. A folder in the name must
  // already exist.
  fs::path Write(const std::string& name, std::string_view text) const {
    const fs::path path = FDir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Each call overwrites the same poll.yaml, so a test may parse several texts in turn, and the
  // expected messages can all begin with {dir}/poll.yaml. Other files the text names must be
  // written before the call.
  TPollConfig Parse(std::string_view yaml) const {
    return ParsePollConfig(Write("poll.yaml", yaml));
  }
  // The text with {dir} standing for the test's folder.
  std::string InDir(std::string text) const {
    // Searches from the start again after each replacement until no mark is left; 5 is the length
    // of "{dir}". The loop ends because the folder's own path does not hold that mark.
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
      text.replace(at, 5, FDir.string());
    return text;
  }

  // Set in SetUp and gone after TearDown. The expected paths are built from it, so it must be
  // spelled the way the parser returns paths.
  fs::path FDir;
};

// A file that holds nothing but a comment has no map of keys at all, and still counts as a good
// configuration.
TEST_F(TPollConfigTest, AnEmptyFileGivesTheDefaults) {
  const TPollConfig config = Parse("# nothing yet\n");
  EXPECT_EQ(config.Http.Address, "127.0.0.1");
  EXPECT_EQ(config.Http.Port, 9464);
  EXPECT_EQ(config.Polling.Interval, 15s);
  EXPECT_EQ(config.Polling.Concurrency, 256u);
  // Compared with a default TLinkTimeouts instead of numbers, so the test still holds when those
  // defaults are changed there.
  EXPECT_EQ(config.Polling.Timeouts.Connect, TLinkTimeouts{}.Connect);
  EXPECT_EQ(config.Polling.Timeouts.Read, TLinkTimeouts{}.Read);
  EXPECT_FALSE(config.History.Path);
  // Zero means that every reading is kept; it is not a retention of no time at all. The message
  // for a too short retention says the same.
  EXPECT_EQ(config.History.Retention, 0ms);
  EXPECT_TRUE(config.Meters.empty());
  EXPECT_TRUE(config.Http.Users.empty());
  EXPECT_FALSE(config.Http.Tls);
  EXPECT_FALSE(config.Mqtt);
  EXPECT_EQ(config.Http.Limits.MaxConnections, 512u);
  EXPECT_EQ(config.Http.Limits.MaxConnectionsPerClient, 64u);
  EXPECT_EQ(config.Http.Limits.HeaderTimeout, 10s);
  EXPECT_EQ(config.Http.Limits.IdleTimeout, 60s);
  EXPECT_TRUE(config.Http.Lifecycle);
}

// One configuration sets the general keys together, away from their defaults, so a key that is
// read but not stored shows up. The mqtt and probe sections have tests of their own.
TEST_F(TPollConfigTest, EveryKeyTaken) {
  Write("server.crt", "cert");
  // The private key must be closed to group and others, or the parse would be refused for its
  // mode. A newly written file gets its mode from the umask, often 0644, so it is narrowed here.
  fs::permissions(Write("server.key", "key"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(FDir / "lists");
  Write("lists/meters.txt", "# the hall\n10.0.0.7:4001 net=3 name=\"Hall 2\"\n[::1]:4002\n");
  // In a JSON targets file the labels net and name are not kept as labels: they become the meter's
  // number and name. The other labels go to each target of their group, so both targets of the
  // first group get room and site.
  Write("lists/sd.json", R"([{"targets": ["10.0.1.1:4001", "10.0.1.2:4001"],
                              "labels": {"net": "7", "site": "plant-2", "room": "Цех №1"}},
                             {"targets": ["10.0.1.3:4001"], "labels": {"name": "roof"}}])");
  // The text is pieced together from raw strings so that the hash and the key's path can be put
  // in. The certificate is given by a relative path and the key by an absolute one, which covers
  // both forms.
  const TPollConfig config = Parse(R"(
listen: "[::1]:9500"
interval: 1m30s
concurrency: 100000
timeouts: {connect: 2500ms, read: 1s}
history: data/../tezora-history.sqlite
retention: 30d
meters:
  - {name: board-1, address: "192.168.0.10:4001", net: 5, interval: 5s, labels: {site: plant-1}}
  - address: meter.local:4001
targets_files: [lists/meters.txt, lists/sd.json]
auth: {users: {alice: ")" + Hash + R"("}}
tls: {cert: server.crt, key: ")" + (FDir / "server.key").string() +
                                   R"("}
http: {max_connections: 100, max_connections_per_client: 10, header_timeout: 2s, idle_timeout: 1m}
lifecycle: false
)");
  EXPECT_EQ(config.Http.Address, "::1");
  EXPECT_EQ(config.Http.Port, 9500);
  EXPECT_EQ(config.Polling.Interval, 90s);
  EXPECT_EQ(config.Polling.Concurrency, 100000u);
  EXPECT_EQ(config.Polling.Timeouts.Connect, 2500ms);
  EXPECT_EQ(config.Polling.Timeouts.Read, 1000ms);
  // No key sets this time-out, as timeouts knows just connect and read. It has to keep its default
  // when the other two are changed.
  EXPECT_EQ(config.Polling.Timeouts.FirstLine, TLinkTimeouts{}.FirstLine);
  // The path is compared part by part, so a "data/.." left in it would fail. It is folded although
  // no data folder exists, and the history file itself need not exist yet either.
  EXPECT_EQ(config.History.Path, FDir / "tezora-history.sqlite");
  EXPECT_EQ(config.History.Retention, std::chrono::hours(24 * 30));
  EXPECT_EQ(config.Http.Users, (std::map<std::string, std::string>{{"alice", Hash}}));
  ASSERT_TRUE(config.Http.Tls);
  EXPECT_EQ(config.Http.Tls->Cert, FDir / "server.crt");
  EXPECT_EQ(config.Http.Tls->Key, FDir / "server.key");
  EXPECT_EQ(config.Http.Limits.MaxConnections, 100u);
  EXPECT_EQ(config.Http.Limits.MaxConnectionsPerClient, 10u);
  EXPECT_EQ(config.Http.Limits.HeaderTimeout, 2s);
  EXPECT_EQ(config.Http.Limits.IdleTimeout, 60s);
  EXPECT_FALSE(config.Http.Lifecycle);

  // What is expected of one meter, in plain values, so the table below reads like the files it
  // comes from.
  struct TMeter {
    std::string Name, Address;
    std::uint16_t Port;
    // Empty when no number is given. That differs from 0, which is a network number of its own in
    // the range 0 to 99.
    std::optional<std::uint8_t> Net;
    std::chrono::milliseconds Interval;
    std::map<std::string, std::string> Labels;
  };
  // The file's meters in their order, then each targets file's.
  const std::vector<TMeter> expected = {
      {"board-1", "192.168.0.10", 4001, 5, 5s, {{"site", "plant-1"}}},
      {"meter.local:4001", "meter.local", 4001, {}, 90s, {}},
      {"Hall 2", "10.0.0.7", 4001, 3, 90s, {}},
      {"[::1]:4002", "::1", 4002, {}, 90s, {}},
      {"10.0.1.1:4001", "10.0.1.1", 4001, 7, 90s, {{"room", "Цех №1"}, {"site", "plant-2"}}},
      {"10.0.1.2:4001", "10.0.1.2", 4001, 7, 90s, {{"room", "Цех №1"}, {"site", "plant-2"}}},
      {"roof", "10.0.1.3", 4001, {}, 90s, {}},
  };
  // Stops the test when the counts differ, since the loop indexes both lists by the same i and
  // would otherwise read past the end of the shorter one.
  ASSERT_EQ(config.Meters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TPollMeter& got = config.Meters[i];
    EXPECT_EQ(got.Name, expected[i].Name) << i;
    EXPECT_EQ(got.Endpoint.Host, expected[i].Address) << i;
    EXPECT_EQ(got.Endpoint.Port, expected[i].Port) << i;
    EXPECT_EQ(got.Net, expected[i].Net) << i;
    EXPECT_EQ(got.Interval, expected[i].Interval) << i;
    EXPECT_EQ(got.Labels, expected[i].Labels) << i;
  }
}

// The commented example that ships with the program says what it does.
// Meters that share an address without names of their own are named by
// their address and network number; a meter alone at its address keeps the
// name it always had.
TEST_F(TPollConfigTest, MetersOfABusAreNamedByTheirNetworkNumbers) {
  Write("bus.txt", "10.0.0.9:4001 net=2\n10.0.0.9:4001 net=3 name=pump\n");
  const TPollConfig config = Parse(
      "meters:\n  - {address: 10.0.0.9:4001, net: 1}\n  - {address: 10.0.0.8:4001, net: 4}\n"
      "targets_files: [bus.txt]\n");
  std::vector<std::string> names;
  for (const TPollMeter& meter : config.Meters) names.push_back(meter.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.9:4001 net=1", "10.0.0.8:4001",
                                             "10.0.0.9:4001 net=2", "pump"}));
}

// A serial device is a line like any endpoint; its settings are 9600 8N1
// unless given, and the same for every meter of it.
TEST_F(TPollConfigTest, MetersOnASerialDevice) {
  // A text targets file gives the settings as words on the meter's line, where YAML has a serial
  // map. Both must come to the same settings, because this meter shares /dev/ttyS1 with one from
  // poll.yaml.
  Write("bus.txt", "serial:/dev/ttyS1 net=3 baud=19200 parity=even\n");
  const TPollConfig config = Parse(
      "meters:\n  - {address: serial:/dev/ttyS0, net: 1}\n"
      "  - {address: serial:/dev/ttyS0, net: 2, serial: {baud: 9600, data_bits: 8}}\n"
      "  - {address: serial:/dev/ttyS1, net: 4, serial: {baud: 19200, parity: even}}\n"
      "targets_files: [bus.txt]\n");
  std::vector<std::string> names;
  std::vector<std::string> settings;
  for (const TPollMeter& meter : config.Meters) {
    // Name and line are joined to show that they differ: the number is part of the name, while
    // meters of one device have the same line.
    names.push_back(meter.Name + " on " + LineOf(meter.Endpoint));
    settings.push_back(SerialSettingsText(meter.Serial));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "serial:/dev/ttyS0 net=1 on serial:/dev/ttyS0",
                       "serial:/dev/ttyS0 net=2 on serial:/dev/ttyS0",
                       "serial:/dev/ttyS1 net=4 on serial:/dev/ttyS1",
                       "serial:/dev/ttyS1 net=3 on serial:/dev/ttyS1",
                   }));
  // Settings left out are filled in before they are compared: the first meter gives none and the
  // second gives 9600 and 8 data bits, and both come to 9600 8N1. With baud 19200 and even parity
  // the other two come to 19200 8E1.
  EXPECT_EQ(settings, (std::vector<std::string>{"9600 8N1", "9600 8N1", "19200 8E1", "19200 8E1"}));
}

// Reads the shipped example where it lies, not a copy, so an edit to it that breaks the syntax or
// changes these values fails here.
TEST(TPollConfigExample, ParsesAsDocumented) {
  const fs::path path = TEZORA_POLL_EXAMPLE;
  const TPollConfig config = ParsePollConfig(path);
  EXPECT_EQ(config.Http.Port, 9464);
  // A relative history path follows the example's own folder, not the folder the test is started
  // in.
  EXPECT_EQ(config.History.Path, path.parent_path() / "tezora-history.sqlite");
  EXPECT_EQ(config.History.Retention, std::chrono::hours(24 * 30));
  ASSERT_EQ(config.Meters.size(), 2u);
  EXPECT_EQ(config.Meters[0].Interval, 5s);
  EXPECT_EQ(config.Meters[1].Labels.at("room"), "Цех 2");
  EXPECT_TRUE(config.Http.Users.empty());
  // The installed copy must not reach for a broker nobody set up.
  EXPECT_FALSE(config.Mqtt);
  // The whole section is compared at once, so the example may describe the probe but must not
  // change its behaviour.
  EXPECT_EQ(config.Probe, TProbeConfig{});
}

// Its mqtt section is commented out; taken in, it says what it does.
TEST_F(TPollConfigTest, ExampleMqttSectionTaken) {
  std::ifstream example(TEZORA_POLL_EXAMPLE);
  std::string line;
  std::string section;
  // Skips lines until one is exactly "# mqtt:", then collects lines as long as they start with "#
  // ". Cutting two characters keeps the YAML indentation: "#   key: x" becomes "  key: x". A bare
  // "#" or an empty line ends the section.
  while (std::getline(example, line)) {
    if (!section.empty() && !line.starts_with("# ")) break;
    if (!section.empty() || line == "# mqtt:") section += line.substr(2) + "\n";
  }
  const TPollConfig config = Parse(section);
  // Also catches an example whose "# mqtt:" line was renamed: nothing would be collected, and an
  // empty configuration has no mqtt. The test must stop here, as the lines below look into the
  // optional.
  ASSERT_TRUE(config.Mqtt);
  EXPECT_EQ(config.Mqtt->Host, "127.0.0.1");
  EXPECT_EQ(config.Mqtt->Port, 1883);
  EXPECT_FALSE(config.Mqtt->Password);
  EXPECT_TRUE(config.Mqtt->HomeAssistant);
}

TEST_F(TPollConfigTest, MqttTaken) {
  Write("ca.crt", "ca");
  // Mode 0400 is enough, since the file is just read. The text ends in "\r\n" to show that a
  // Windows line end is cut off as a whole.
  fs::permissions(Write("secret.txt", "s3cret\r\n"), fs::perms::owner_read);
  // The mqtts scheme turns TLS on, which is also what lets ca_file be given. The brackets around
  // the IPv6 address separate it from the port and are not kept in Host.
  const TPollConfig config = Parse(R"(
mqtt:
  broker: "mqtts://[::1]:8883"
  ca_file: ca.crt
  username: tezora
  password_file: secret.txt
  base: site/tezora
  retain_state: true
  home_assistant: {prefix: ha}
  queue_limit: 5
  instance: site-1
)");
  ASSERT_TRUE(config.Mqtt);
  const TMqttConfig& mqtt = *config.Mqtt;
  EXPECT_EQ(mqtt.Host, "::1");
  EXPECT_EQ(mqtt.Port, 8883);
  EXPECT_TRUE(mqtt.Tls);
  EXPECT_EQ(mqtt.CaFile, FDir / "ca.crt");
  EXPECT_EQ(mqtt.Username, "tezora");
  EXPECT_EQ(mqtt.Password, "s3cret") << "the line end is no part of it";
  EXPECT_EQ(mqtt.Base, "site/tezora");
  EXPECT_TRUE(mqtt.RetainState);
  EXPECT_TRUE(mqtt.HomeAssistant) << "home_assistant given enables it";
  EXPECT_EQ(mqtt.DiscoveryPrefix, "ha");
  EXPECT_EQ(mqtt.QueueLimit, 5u);
  EXPECT_EQ(mqtt.Instance, "site-1");

  // Copies the section out of a configuration that lives just until the end of this statement. A
  // reference to it would be left dangling for the checks below.
  const TMqttConfig defaults = *Parse("mqtt: {broker: \"mqtt://broker.local:1883\"}\n").Mqtt;
  EXPECT_EQ(defaults.Host, "broker.local");
  EXPECT_FALSE(defaults.Tls);
  EXPECT_FALSE(defaults.CaFile);
  EXPECT_FALSE(defaults.Username);
  EXPECT_EQ(defaults.Base, "tezora");
  EXPECT_FALSE(defaults.RetainState);
  EXPECT_FALSE(defaults.HomeAssistant);
  EXPECT_EQ(defaults.DiscoveryPrefix, "homeassistant");
  EXPECT_EQ(defaults.QueueLimit, DefaultMqttQueueLimit);
  EXPECT_FALSE(defaults.Instance);
  // A broker without a scheme is taken as well. The password stands in the configuration itself
  // here, which needs a username beside it but no password_file.
  EXPECT_EQ(Parse("mqtt: {broker: \"h:1\", password: pw, username: u}\n").Mqtt->Password, "pw");
}

// Relative paths are taken against the configuration's folder, whatever the
// working folder, and come back absolute.
TEST_F(TPollConfigTest, RelativePathsFollowTheFile) {
  Write("meters.txt", "127.0.0.1:4001\n");
  Write("poll.yaml", "history: h.sqlite\ntargets_files: [meters.txt]\n");
  // Goes from the working folder to the test's folder, so the path handed over is relative while
  // the expected history path is built from FDir. A parser that joined names to the working folder
  // would not find meters.txt.
  const fs::path relative = fs::relative(FDir / "poll.yaml");
  ASSERT_TRUE(relative.is_relative());
  const TPollConfig config = ParsePollConfig(relative);
  EXPECT_EQ(config.History.Path, FDir / "h.sqlite");
  ASSERT_EQ(config.Meters.size(), 1u);

  // Three ways to write no history: a key without a value, an empty text and a YAML null. All
  // leave the path empty instead of naming the configuration's folder or a file called "~".
  for (const char* none : {"history:\n", "history: \"\"\n", "retention: 0\nhistory: ~\n"})
    EXPECT_FALSE(Parse(none).History.Path) << none;
}

TEST(TPollDurations, PrometheusStyle) {
  // Parts are added up: "1h0m5s250ms" is 3600000 + 0 + 5000 + 250 = 3605250 ms. A day is 24 hours
  // and a year 365 days, so 1y is 8760h. Zero may stand without a unit. 100y is taken, and 101y in
  // the list below is not.
  const std::map<std::string, std::chrono::milliseconds> good = {
      {"0", 0ms},
      {"0s", 0ms},
      {"500ms", 500ms},
      {"15s", 15s},
      {"2m", 2min},
      {"1h", 1h},
      {"30d", 720h},
      {"2w", 336h},
      {"1y", 8760h},
      {"1m30s", 90s},
      {"1h0m5s250ms", 3605250ms},
      {"100y", 876000h},
  };
  for (const auto& [text, value] : good) {
    EXPECT_EQ(ParseDuration(text), value) << text;
  }
  // Units must go from large to small, each at most once, so "1s1m", "1h2d" and "1m1m" fail.
  // Signs, fractions, spaces and capital units are refused too. The number of twenty nines does
  // not fit 64 bits and has to be refused, not wrapped round to some shorter time.
  for (const char* bad : {"", "15", "s", "1.5s", "-1s", "+1s", "1 s", "15s ", "1S", "1sm", "1s1m",
                          "1ms5s", "1m1m", "1h2d", "101y", "99999999999999999999s", "0x10s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

// Each bad configuration raises ETzConfig with one exact message; {dir} is the
// test's folder. Other files are written first.
TEST_F(TPollConfigTest, EveryMistakeToldWithFileLineAndKey) {
  struct TBad {
    std::string Yaml;
    // The whole message, not a part of it: a change to any wording, line number or list of known
    // keys has to be made here too.
    std::string Error;
    // The defaults let a case that needs no other file give just its YAML and its message.
    std::map<std::string, std::string> Files = {};
    std::map<std::string, fs::perms> Modes = {};  // of Files; as written when not given
  };
  const std::string meters = "meters:\n  - address: 10.0.0.1:4001\n  - address: 10.0.0.2:4001\n";
  // Ends each message about a file's mode, whichever key named the file.
  const std::string remedy = "; make it chmod 600 (or 640 owned by root with group ssl-cert)";
  const std::vector<TBad> bad = {
      // The file itself.
      {"listen: [127.0.0.1:9464\n", "{dir}/poll.yaml:2: end of sequence flow not found"},
      {"just words\n", "{dir}/poll.yaml:1: must be a map of keys, not a single value"},
      {"meters: " + std::string(600, '[') + std::string(600, ']') + "\n",
       "{dir}/poll.yaml:1: nested deeper than 499 levels"},
      {"intervall: 5s\n",
       "{dir}/poll.yaml:1: intervall: unknown key (known here: listen, interval, concurrency, "
       "timeouts, history, retention, meters, targets_files, auth, tls, mqtt, probe, http, "
       "lifecycle)"},
      {"interval: 5s\nconcurrency: 4\ninterval: 6s\n", "{dir}/poll.yaml:3: interval: given twice"},
      {"interval: [5s]\n", "{dir}/poll.yaml:1: interval: must be a single value, not a list"},
      {"meters: {address: 10.0.0.1:4001}\n",
       "{dir}/poll.yaml:1: meters: must be a list, not a map"},
      {"timeouts: 5s\n", "{dir}/poll.yaml:1: timeouts: must be a map of keys, not a single value"},
      // The endpoint and the schedule.
      {"listen: localhost:9464\n",
       "{dir}/poll.yaml:1: listen: \"localhost\" is not an IP address (127.0.0.1, [::1]; 0.0.0.0 "
       "or "
       "[::] for every one)"},
      {"listen: 127.0.0.1\n",
       "{dir}/poll.yaml:1: listen: give ADDRESS:PORT ([::1]:9464 for IPv6), not \"127.0.0.1\""},
      {"listen: \"::1:9464\"\n",
       "{dir}/poll.yaml:1: listen: give ADDRESS:PORT ([::1]:9464 for IPv6), not \"::1:9464\""},
      {"listen: 127.0.0.1:65536\n",
       "{dir}/poll.yaml:1: listen: \"65536\" is not a port from 0 to 65535"},
      {"interval: 15\n",
       "{dir}/poll.yaml:1: interval: \"15\" is not a duration (500ms, 15s, 1m30s, 1h, 30d)"},
      {"interval: 50ms\n",
       "{dir}/poll.yaml:1: interval: 50ms is not an interval from 100ms to 24h"},
      {"interval: 1d1ms\n",
       "{dir}/poll.yaml:1: interval: 1d1ms is not an interval from 100ms to 24h"},
      {"concurrency: 0\n",
       "{dir}/poll.yaml:1: concurrency: 0 is not a whole number from 1 to 100000"},
      {"concurrency: 1e3\n",
       "{dir}/poll.yaml:1: concurrency: 1e3 is not a whole number from 1 to 100000"},
      {"timeouts:\n  connect: 0s\n",
       "{dir}/poll.yaml:2: timeouts.connect: 0s is not a time-out from 1ms to 10m"},
      {"timeouts:\n  read: 1s\n  write: 1s\n",
       "{dir}/poll.yaml:3: timeouts.write: unknown key (known here: connect, read)"},
      {"retention: 6m\n",
       "{dir}/poll.yaml:1: retention: 6m is shorter than 1h: give 0 to keep every reading, or days "
       "as 30d (m is minutes)"},
      {"history: [a, b]\n", "{dir}/poll.yaml:1: history: must be a single value, not a list"},
      // The meters.
      {meters + "  - {address: 10.0.0.3:4001, net: 120}\n",
       "{dir}/poll.yaml:4: meters[2].net: 120 is not a network number from 0 to 99"},
      {meters + "  - name: lost\n",
       "{dir}/poll.yaml:4: meters[2]: address is missing: give HOST:PORT"},
      {meters + "  - address: 10.0.0.3\n",
       "{dir}/poll.yaml:4: meters[2].address: give the meter as HOST:PORT, [IPv6]:PORT or "
       "serial:DEVICE, not "
       "\"10.0.0.3\""},
      {meters + "  - address: 10.0.0.3:0\n",
       "{dir}/poll.yaml:4: meters[2].address: PORT must be a whole number from 1 to 65535, not "
       "\"0\""},
      {meters + "  - address: 10.0.0.3:4001\n    nett: 5\n",
       "{dir}/poll.yaml:5: meters[2].nett: unknown key (known here: name, address, net, interval, "
       "labels, serial)"},
      {meters + "  - {address: 10.0.0.3:4001, name: \"\"}\n",
       "{dir}/poll.yaml:4: meters[2].name: the name is empty"},
      {meters + "  - {address: 10.0.0.3:4001, interval: 25h}\n",
       "{dir}/poll.yaml:4: meters[2].interval: 25h is not an interval from 100ms to 24h"},
      {meters + "  - address: 10.0.0.1:4001\n",
       "{dir}/poll.yaml:4: meters[2]: 10.0.0.1:4001 is given twice (first on {dir}/poll.yaml:2)"},
      // A meter without a name is named by its address, which must do as a name.
      {meters + "  - {address: \"h\xFF:4001\"}\n",
       "{dir}/poll.yaml:4: meters[2]: the name \"h\\xFF:4001\" is not UTF-8"},
      {"meters:\n  - {address: a:1, name: x}\n  - {address: b:1, name: x}\n",
       "{dir}/poll.yaml:3: meters[1]: the name \"x\" is given twice (first on {dir}/poll.yaml:2)"},
      // Every meter of a bus answers the broadcast number at once.
      {"meters:\n  - {address: a:1, net: 1}\n  - {address: a:1}\n",
       "{dir}/poll.yaml:3: meters[1]: a:1 without net= shares its address with the meter on "
       "{dir}/poll.yaml:2: give each meter of a bus its own net=N, not the broadcast number"},
      {"targets_files: [bus.txt]\n",
       "{dir}/bus.txt:2: a:1 net=1 shares its address with the meter without net= on "
       "{dir}/bus.txt:1: give each meter of a bus its own net=N, not the broadcast number",
       {{"bus.txt", "a:1\na:1 net=1\n"}}},
      // The settings of a serial device belong to the device.
      {"meters:\n  - {address: serial:/dev/ttyS0, net: 1}\n"
       "  - {address: serial:/dev/ttyS0, net: 2, serial: {baud: 19200}}\n",
       "{dir}/poll.yaml:3: meters[1]: serial:/dev/ttyS0 net=2 sets its device to 19200 8N1, but "
       "the meter on {dir}/poll.yaml:2 set it to 9600 8N1: the settings belong to the device, "
       "give them alike"},
      {meters + "  - {address: 10.0.0.3:4001, serial: {baud: 9600}}\n",
       "{dir}/poll.yaml:4: meters[2].serial: only a meter on a serial device (address: "
       "serial:/dev/ttyUSB0) takes it"},
      {"meters:\n  - {address: serial:/dev/ttyS0, serial: {baud: 9601}}\n",
       "{dir}/poll.yaml:2: meters[0].serial.baud: \"9601\" is not a speed such as 9600 or 19200"},
      {"meters:\n  - {address: serial:/dev/ttyS0, serial: {parity: mark}}\n",
       "{dir}/poll.yaml:2: meters[0].serial.parity: \"mark\" is not none, even or odd"},
      {"meters:\n  - {address: serial:/dev/ttyS0, serial: {flow: none}}\n",
       "{dir}/poll.yaml:2: meters[0].serial.flow: unknown key (known here: baud, data_bits, "
       "parity, stop_bits)"},
      {"meters:\n  - address: serial:ttyS0\n",
       "{dir}/poll.yaml:2: meters[0].address: give a serial device by its whole path "
       "(serial:/dev/ttyUSB0), not \"serial:ttyS0\""},
      // The name a meter of a bus gets from its address and network number is taken.
      {"meters:\n  - {address: a:1, net: 1}\n  - {address: a:1, net: 2}\n"
       "  - {address: b:1, name: a:1 net=2}\n",
       "{dir}/poll.yaml:3: the name \"a:1 net=2\" is given twice (first on {dir}/poll.yaml:4)"},
      {meters + "  - address: 10.0.0.3:4001\n    labels:\n      job: x\n",
       "{dir}/poll.yaml:6: meters[2].labels.job: \"job\" is a label that tezora-poll or Prometheus "
       "sets itself"},
      {meters + "  - {address: 10.0.0.3:4001, labels: {__meta: x}}\n",
       "{dir}/poll.yaml:4: meters[2].labels.__meta: \"__meta\" starts with __, which Prometheus "
       "keeps for itself"},
      {meters + "  - {address: 10.0.0.3:4001, labels: {site-1: x}}\n",
       "{dir}/poll.yaml:4: meters[2].labels.site-1: \"site-1\" is not a label name "
       "([a-zA-Z_][a-zA-Z0-9_]*)"},
      {meters + "  - {address: 10.0.0.3:4001, labels: {1site: x}}\n",
       "{dir}/poll.yaml:4: meters[2].labels.1site: \"1site\" is not a label name "
       "([a-zA-Z_][a-zA-Z0-9_]*)"},
      {meters + "  - {address: 10.0.0.3:4001, labels: {site: \"\xFF\"}}\n",
       "{dir}/poll.yaml:4: meters[2].labels.site: \"\\xFF\" is not UTF-8"},
      {meters + "  - {address: 10.0.0.3:4001, labels: {site: {a: b}}}\n",
       "{dir}/poll.yaml:4: meters[2].labels.site: must be a single value, not a map"},
      // Targets files.
      {"targets_files: [none.txt]\n",
       "{dir}/poll.yaml:1: targets_files[0]: {dir}/none.txt: No such file or directory"},
      {"targets_files: [m.txt]\n",
       "{dir}/m.txt:2: net= takes N, a network number from 0 to 99, not \"100\"",
       {{"m.txt", "10.0.0.1:4001\n10.0.0.2:4001 net=100\n"}}},
      {meters + "targets_files: [m.txt]\n",
       "{dir}/m.txt:3: 10.0.0.2:4001 is given twice (first on {dir}/poll.yaml:3)",
       {{"m.txt", "# more\n10.0.0.3:4001\n10.0.0.2:4001\n"}}},
      {"targets_files: [m.txt]\n",
       "{dir}/m.txt:1: the name \"\\xC0\" is not UTF-8",
       {{"m.txt", "10.0.0.1:4001 name=\xC0\n"}}},
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: parse error at line 1, column 14: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal",
       {{"sd.json", "[{\"targets\": "}}},
      // A number past a double is refused as any other fault of the text.
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: number overflow parsing '1e999'",
       {{"sd.json", R"([{"targets": [], "labels": 1e999}])"}}},
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: [1].labels.net: 120 is not a network number from 0 to 99",
       {{"sd.json", R"([{"targets": []}, {"targets": ["a:1"], "labels": {"net": "120"}}])"}}},
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: [0].labels.net: must be a text",
       {{"sd.json", R"([{"targets": ["a:1"], "labels": {"net": 5}}])"}}},
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: [0].lables: unknown key (known here: targets, labels)",
       {{"sd.json", R"([{"targets": ["a:1"], "lables": {}}])"}}},
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: [0].targets[1]: the name \"roof\" is given twice (first on {dir}/sd.json: "
       "[0].targets[0])",
       {{"sd.json", R"([{"targets": ["a:1", "b:1"], "labels": {"name": "roof"}}])"}}},
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: [0].targets[0]: give the meter as HOST:PORT, [IPv6]:PORT or serial:DEVICE, "
       "not \"a\"",
       {{"sd.json", R"([{"targets": ["a"]}])"}}},
      {"targets_files: [sd.json]\n",
       "{dir}/sd.json: [0].labels.job: \"job\" is a label that tezora-poll or Prometheus sets "
       "itself",
       {{"sd.json", R"([{"targets": ["a:1"], "labels": {"job": "x"}}])"}}},
      // MQTT.
      {"mqtt: {}\n",
       "{dir}/poll.yaml:1: mqtt: broker is missing: give HOST:PORT or mqtts://HOST:PORT"},
      {"mqtt:\n  broker: localhost\n",
       "{dir}/poll.yaml:2: mqtt.broker: give HOST:PORT or mqtts://HOST:PORT ([::1]:1883 for IPv6), "
       "not \"localhost\""},
      {"mqtt: {broker: \"ws://h:1\"}\n",
       "{dir}/poll.yaml:1: mqtt.broker: \"ws\" is not mqtt or mqtts"},
      {"mqtt: {broker: \"h:0\"}\n",
       "{dir}/poll.yaml:1: mqtt.broker: \"0\" is not a port from 1 to 65535"},
      {"mqtt: {broker: \"h:1\", ca_file: ca.crt}\n",
       "{dir}/poll.yaml:1: mqtt.ca_file: a CA file needs an mqtts:// broker"},
      {"mqtt: {broker: \"mqtts://h:1\", ca_file: ca.crt}\n",
       "{dir}/poll.yaml:1: mqtt.ca_file: {dir}/ca.crt: No such file or directory"},
      {"mqtt: {broker: \"h:1\", username: u, password: p, password_file: f}\n",
       "{dir}/poll.yaml:1: mqtt.password_file: give password or password_file, not both"},
      {"mqtt:\n  broker: \"h:1\"\n  password: p\n",
       "{dir}/poll.yaml:3: mqtt.password: a password needs a username"},
      {"mqtt: {broker: \"h:1\", username: u, password_file: pw.txt}\n",
       "{dir}/poll.yaml:1: mqtt.password_file: the password is empty",
       {{"pw.txt", "\n"}},
       {{"pw.txt", fs::perms(0600)}}},
      {"mqtt: {broker: \"h:1\", username: u, password_file: pw.txt}\n",
       "{dir}/poll.yaml:1: mqtt.password_file: {dir}/pw.txt is readable by others (mode 0604)" +
           remedy,
       {{"pw.txt", "secret\n"}},
       {{"pw.txt", fs::perms(0604)}}},
      {"mqtt: {broker: \"mqtt://u:hunter2@h:1\"}\n",
       "{dir}/poll.yaml:1: mqtt.broker: give the login as username and password_file, not as "
       "USER:PASSWORD@ in the broker's address"},
      {"mqtt: {broker: \"h:1\", base: \"a/+/b\"}\n",
       "{dir}/poll.yaml:1: mqtt.base: \"a/+/b\" holds a wildcard (+ or #)"},
      {"mqtt: {broker: \"h:1\", base: \"tezora/\"}\n",
       "{dir}/poll.yaml:1: mqtt.base: \"tezora/\" has an empty level"},
      {"mqtt: {broker: \"h:1\", base: \"$SYS\"}\n",
       "{dir}/poll.yaml:1: mqtt.base: \"$SYS\" starts with $, kept for the broker"},
      {"mqtt: {broker: \"h:1\", retain_state: yes}\n",
       "{dir}/poll.yaml:1: mqtt.retain_state: \"yes\" is not true or false"},
      {"mqtt: {broker: \"h:1\", home_assistant: {prefix: \"\"}}\n",
       "{dir}/poll.yaml:1: mqtt.home_assistant.prefix: is empty: give a topic such as tezora"},
      {"mqtt: {broker: \"h:1\", queue_limit: 0}\n",
       "{dir}/poll.yaml:1: mqtt.queue_limit: 0 is not a whole number from 1 to 1000000"},
      {"mqtt: {broker: \"h:1\", instance: \"a/b\"}\n",
       "{dir}/poll.yaml:1: mqtt.instance: \"a/b\" holds a /: give one topic level such as site-1"},
      {"mqtt: {broker: \"h:1\", instance: \"#\"}\n",
       "{dir}/poll.yaml:1: mqtt.instance: \"#\" holds a wildcard (+ or #)"},
      {"mqtt: {broker: \"h:1\", instance: state}\n",
       "{dir}/poll.yaml:1: mqtt.instance: \"state\" is the topic of a meter named status: give "
       "another name"},
      {"mqtt: {broker: \"h:1\", qos: 2}\n",
       "{dir}/poll.yaml:1: mqtt.qos: unknown key (known here: broker, ca_file, username, password, "
       "password_file, base, retain_state, home_assistant, queue_limit, instance)"},
      // The HTTP endpoint.
      {"http: {max_connections: 0}\n",
       "{dir}/poll.yaml:1: http.max_connections: 0 is not a whole number from 1 to 65536"},
      {"http: {max_connections: 10, max_connections_per_client: 11}\n",
       "{dir}/poll.yaml:1: http.max_connections_per_client: is more than max_connections (10)"},
      {"http: {header_timeout: 0}\n",
       "{dir}/poll.yaml:1: http.header_timeout: 0 is not a time-out from 1ms to 10m"},
      {"http: {idle_timeout: soon}\n",
       "{dir}/poll.yaml:1: http.idle_timeout: \"soon\" is not a duration (500ms, 15s, 1m30s, 1h, "
       "30d)"},
      {"http: {keep_alive: 5s}\n",
       "{dir}/poll.yaml:1: http.keep_alive: unknown key (known here: max_connections, "
       "max_connections_per_client, header_timeout, idle_timeout)"},
      {"lifecycle: off\n", "{dir}/poll.yaml:1: lifecycle: \"off\" is not true or false"},
      // Authentication and TLS.
      {"auth: {users: {}}\n",
       "{dir}/poll.yaml:1: auth.users: give at least one user as NAME: BCRYPT-HASH"},
      {"auth:\n  users:\n    alice: secret\n",
       "{dir}/poll.yaml:3: auth.users.alice: not a bcrypt hash ($2y$10$ and 53 characters, as "
       "htpasswd -nB alice makes one)"},
      {"auth:\n  users:\n    alice: \"$2y$13$" + std::string(53, 'a') + "\"\n",
       "{dir}/poll.yaml:3: auth.users.alice: cost 13 is above 12, too slow to check under load: "
       "make a new hash with htpasswd -nBC 10 alice"},
      {"auth: {users: {\"a:b\": \"" + Hash + "\"}}\n",
       "{dir}/poll.yaml:1: auth.users.a:b: a user name cannot hold \":\""},
      {"tls: {cert: server.crt}\n",
       "{dir}/poll.yaml:1: tls: key is missing: give the file of the server's private key",
       {{"server.crt", "cert"}}},
      {"tls:\n  cert: server.crt\n  key: server.key\n",
       "{dir}/poll.yaml:3: tls.key: {dir}/server.key: No such file or directory",
       {{"server.crt", "cert"}}},
      {"tls: {cert: server.crt, key: server.key}\n",
       "{dir}/poll.yaml:1: tls.key: {dir}/server.key is readable by others (mode 0644)" + remedy,
       {{"server.crt", "cert"}, {"server.key", "key"}},
       {{"server.crt", fs::perms(0644)}, {"server.key", fs::perms(0644)}}},
      // The probe.
      {"probe: {enabled: no}\n", "{dir}/poll.yaml:1: probe.enabled: \"no\" is not true or false"},
      {"probe: {enable: false}\n",
       "{dir}/poll.yaml:1: probe.enable: unknown key (known here: enabled, allow, concurrency)"},
      {"probe: {concurrency: 0}\n",
       "{dir}/poll.yaml:1: probe.concurrency: 0 is not a whole number from 1 to 1024"},
      {"probe: {concurrency: 1025}\n",
       "{dir}/poll.yaml:1: probe.concurrency: 1025 is not a whole number from 1 to 1024"},
      {"probe: {allow: configured}\n",
       "{dir}/poll.yaml:1: probe.allow: must be a list, not a single value"},
      {"probe:\n  allow:\n    - configured\n    - 10.0.0.0/33\n",
       "{dir}/poll.yaml:4: probe.allow[1]: \"10.0.0.0/33\" is not an address range "
       "(192.168.0.0/16, ::1/128, 10.0.0.5)"},
      {"probe: {allow: [10.0.0.300]}\n",
       "{dir}/poll.yaml:1: probe.allow[0]: \"10.0.0.300\" is not an address range "
       "(192.168.0.0/16, ::1/128, 10.0.0.5)"},
      {"probe: {allow: [\"[::1]\"]}\n",
       "{dir}/poll.yaml:1: probe.allow[0]: \"[::1]\" is not an address range "
       "(192.168.0.0/16, ::1/128, 10.0.0.5)"},
      {"probe: {allow: [\"meter one\"]}\n",
       "{dir}/poll.yaml:1: probe.allow[0]: \"meter one\" is neither configured, an address range "
       "nor a host name"},
      {"probe: {allow: [[configured]]}\n",
       "{dir}/poll.yaml:1: probe.allow[0]: must be a single value, not a list"},
  };
  for (const TBad& c : bad) {
    for (const auto& [name, text] : c.Files) Write(name, text);
    // Has to follow the writing, as a mode can be set just on a file that exists. Setting it
    // outright makes the mode in the message independent of the umask.
    for (const auto& [name, mode] : c.Modes) fs::permissions(FDir / name, mode);
    try {
      (void)Parse(c.Yaml);
      // Records the failure and goes on, so one run shows all the cases that are wrongly taken.
      ADD_FAILURE() << "taken:\n" << c.Yaml;
    } catch (const ETzConfig& e) {
      // InDir returns a std::string, so the texts are compared and not two pointers. The YAML is
      // printed beside a mismatch, since the line number of the check is the same for each case.
      EXPECT_EQ(e.what(), InDir(c.Error)) << c.Yaml;
    }
    // Cleans up for the next case: one expects server.key to be missing, and would get another
    // message if an earlier case had left that file behind.
    for (const auto& [name, text] : c.Files) fs::remove(FDir / name);
  }

  try {
    (void)ParsePollConfig(FDir / "absent.yaml");
    ADD_FAILURE() << "an absent file was taken";
  } catch (const ETzConfig& e) {
    // When the configuration itself cannot be read there is no line or key to name, so the message
    // is just the path and the reason.
    EXPECT_EQ(e.what(), InDir("{dir}/absent.yaml: No such file or directory"));
  }
}

// A key or password file is taken when only its owner may read it, or also
// its group when root owns it; any other mode is refused, whoever runs the
// daemon (root reads any file, so the mode is what tells).
TEST_F(TPollConfigTest, SecretFilesReadableOnlyByTheirOwner) {
  // Who is to own the file: Me is whoever runs the test, which may be root. For NotRoot a file
  // written by root is given away, while one written by an ordinary user already fits.
  enum class TOwner { Me, Root, NotRoot };
  struct TCase {
    unsigned Mode;
    TOwner Owner;
    // The middle of the message: the path stands before it and the remedy after it.
    std::string Fault;  // after the path; empty: taken
  };
  const std::string remedy = "; make it chmod 600 (or 640 owned by root with group ssl-cert)";
  // Group access depends on the owner: 0640 is taken from root and refused from anybody else.
  // Group writing is refused even from root, as 0660 shows. Access for others is refused whatever
  // the bit: 0601 lets them neither read nor write and still fails. The cases marked Me come out
  // the same when root runs the test.
  const std::vector<TCase> cases = {
      {0600, TOwner::Me, ""},
      {0400, TOwner::Me, ""},
      {0640, TOwner::Root, ""},
      {0640, TOwner::NotRoot, " is readable by its group but not owned by root (mode 0640)"},
      {0660, TOwner::Root, " is writable by its group (mode 0660)"},
      {0620, TOwner::NotRoot, " is writable by its group but not owned by root (mode 0620)"},
      {0644, TOwner::Root, " is readable by others (mode 0644)"},
      {0601, TOwner::Me, " is open to others (mode 0601)"},
  };
  // The effective user is the one that owns newly written files and that chown asks about, so it
  // decides which cases can be set up.
  const bool root = ::geteuid() == 0;
  Write("server.crt", "cert");
  // The same modes go through a TLS key and an MQTT password file, so the two keys cannot drift
  // apart in what they accept. The certificate beside the key is written once and keeps its usual
  // mode, as it is no secret.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"server.key", "tls: {cert: server.crt, key: server.key}\n"},
      {"pw.txt", "mqtt: {broker: \"h:1\", username: u, password_file: pw.txt}\n"}};
  for (const TCase& c : cases) {
    // Skips this one case with a note. GTEST_SKIP would end the whole test and lose the cases that
    // an ordinary user can check.
    if (c.Owner == TOwner::Root && !root) {
      // std::oct stays set on the stream until it is changed back, hence the std::dec after the
      // mode.
      std::cout << "skipped, as only root can give a file to root: mode 0" << std::oct << c.Mode
                << std::dec << "\n";
      continue;
    }
    for (const auto& [name, yaml] : files) {
      const fs::path path = Write(name, "secret\n");
      // Whoever runs the test owns what it writes; root gives it away.
      if (c.Owner == TOwner::NotRoot && root) {
        // Any owner other than user 0 would do. Root may still read the file afterwards, which is
        // why the mode and the owner have to be looked at, not whether opening it works.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
      fs::permissions(path, fs::perms(c.Mode));
      // to_string writes the mode in decimal, so a failure for 0640 shows as 416.
      const std::string at = std::to_string(c.Mode) + " " + name;
      try {
        (void)Parse(yaml);
        EXPECT_EQ(c.Fault, "") << at << " taken";
      } catch (const ETzConfig& e) {
        ASSERT_NE(c.Fault, "") << at << " refused: " << e.what();
        // Just the end is compared, because the beginning names the key, and that is tls.key for
        // one file and mqtt.password_file for the other.
        EXPECT_TRUE(std::string_view(e.what()).ends_with(path.string() + c.Fault + remedy))
            << e.what();
      }
      // The next round writes the same name again. Without this, an ordinary user could not open
      // the file left at mode 0400 for writing, and the new text would be lost.
      fs::remove(path);
    }
  }
}

// Every file the configuration names, and the configuration itself, is a
// regular file within its bound, a symbolic link to one followed: anything
// else is refused at once, never waited for (a FIFO nobody writes to) nor
// read whole (/dev/zero).
TEST_F(TPollConfigTest, NamedFilesAreRegularAndBounded) {
  struct TKey {
    std::string Yaml;  // {file} stands for the file
    std::string Key;   // on line 2
    // The largest size still taken; the test makes a file one byte larger.
    std::size_t Limit;
    std::string Good;  // what the file holds when it is taken
  };
  const std::vector<TKey> keys = {
      {"targets_files:\n  - {file}\n", "targets_files[0]", MaxListFileBytes, "127.0.0.1:4001\n"},
      {"tls:\n  cert: {file}\n  key: server.key\n", "tls.cert", MaxKeyFileBytes, "cert"},
      {"tls:\n  key: {file}\n  cert: server.crt\n", "tls.key", MaxKeyFileBytes, "key"},
      {"mqtt:\n  ca_file: {file}\n  broker: mqtts://h:8883\n", "mqtt.ca_file", MaxKeyFileBytes,
       "ca"},
      {"mqtt:\n  password_file: {file}\n  broker: h:1\n  username: u\n", "mqtt.password_file",
       MaxKeyFileBytes, "pw"},
  };
  // Writes a file with mode 0600. The key and the password would be refused for a wider mode
  // before the rest of the test could show anything.
  const auto secret = [&](const std::string& name, std::string_view text) {
    fs::permissions(Write(name, text), fs::perms::owner_read | fs::perms::owner_write);
  };
  Write("server.crt", "cert");
  secret("server.key", "key");
  // Opening a FIFO for reading waits until somebody writes. A parser that opened it in the plain
  // way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((FDir / "fifo").c_str(), 0600), 0);
  fs::create_directories(FDir / "folder");
  for (const TKey& key : keys) {
    std::string yaml = key.Yaml;
    const std::size_t at = yaml.find("{file}");
    // Works on a copy of the text, so the place found once in `at` stays right for each file put
    // in. The 6 is the length of "{file}".
    const auto parse = [&](const fs::path& file) {
      return Parse(std::string(yaml).replace(at, 6, file.string()));
    };
    // Sparse: it is refused by its size before a byte is read.
    std::ofstream(FDir / "big", std::ios::binary).close();
    fs::resize_file(FDir / "big", key.Limit + 1);
    // With mode 0600 the size is the sole reason left to refuse the file, also for the keys that
    // check modes.
    fs::permissions(FDir / "big", fs::perms::owner_read | fs::perms::owner_write);
    // The kind of a file is told before its mode: for tls.key the folder is still "a directory",
    // although others may usually read a new folder. The size in the last message comes from
    // ByteSizeText, so it follows the limit of the key being tested.
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {"/dev/zero", "/dev/zero: a character device, not a regular file"},
        {FDir / "fifo", "{dir}/fifo: a FIFO, not a regular file"},
        {FDir / "folder", "{dir}/folder: a directory, not a regular file"},
        {FDir / "big", "{dir}/big: larger than the limit of " + ByteSizeText(key.Limit)},
    };
    for (const auto& [file, why] : refused) {
      try {
        (void)parse(file);
        ADD_FAILURE() << key.Key << ": " << file << " taken";
      } catch (const ETzConfig& e) {
        EXPECT_EQ(e.what(), InDir("{dir}/poll.yaml:2: " + key.Key + ": " + why));
      }
    }
    secret("good", key.Good);
    fs::create_symlink(FDir / "good", FDir / "link");
    // The link leads to a file with mode 0600 and good content, so it is taken for each key, the
    // secret ones included. What counts is the file it leads to, not the link.
    EXPECT_NO_THROW((void)parse(FDir / "link")) << key.Key;
    // create_symlink fails on a name that exists, so the link must be gone before the next key
    // makes it again.
    fs::remove(FDir / "link");
  }
  // The configuration file is held to the same rule as the files it names. No key can be told for
  // it, so the end of the message is enough.
  for (const char* config : {"fifo", "folder"}) {
    try {
      (void)ParsePollConfig(FDir / config);
      ADD_FAILURE() << config << " taken";
    } catch (const ETzConfig& e) {
      EXPECT_TRUE(std::string_view(e.what()).ends_with(", not a regular file")) << e.what();
    }
  }
}

TEST_F(TPollConfigTest, ProbeSectionTaken) {
  namespace ip = boost::asio::ip;
  // Builds the expected range from the base address as written, without cutting it to the prefix,
  // so the table has to give the base already cut.
  const auto range = [](const char* base, unsigned prefix) {
    return TAddressRange{ip::make_address(base), prefix};
  };
  struct TCase {
    std::string Yaml;
    TProbeConfig Probe;
  };
  const std::vector<TCase> cases = {
      {"", {true, std::nullopt, 16}},
      {"probe: {enabled: false, concurrency: 1}\n", {false, std::nullopt, 1}},
      {"probe: {allow: [], concurrency: 1024}\n", {true, TProbeAllow{}, 1024}},
      {"probe:\n  allow: [configured, 192.168.7.9/16, 10.0.0.5, \"::1/128\", \"fd00::/8\",\n"
       "          \"::ffff:172.16.0.0/108\", \"::ffff:0:0/96\", Meter-1.Example.COM]\n",
       {true,
        TProbeAllow{true,
                    {range("192.168.0.0", 16), range("10.0.0.5", 32), range("::1", 128),
                     range("fd00::", 8), range("172.16.0.0", 12), range("0.0.0.0", 0)},
                    {"meter-1.example.com"}},
        16}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Yaml);
    EXPECT_EQ(Parse(c.Yaml).Probe, c.Probe);
  }
}

// IPv4-mapped IPv6 is IPv4 on both sides; a name is never an address.
TEST(ProbeAddressRange, HoldsItsAddresses) {
  struct TCase {
    std::string Range;
    std::string Host;
    bool Contained;
  };
  const std::vector<TCase> cases = {
      {"192.168.0.0/16", "192.168.255.1", true},
      {"192.168.0.0/16", "192.169.0.1", false},
      {"192.168.0.0/16", "::ffff:192.168.3.4", true},
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.6", false},
      {"10.0.0.0/9", "10.127.0.1", true},
      {"10.0.0.0/9", "10.128.0.1", false},
      {"::1/128", "::1", true},
      {"::1", "::2", false},
      {"::1/128", "127.0.0.1", false},
      {"::ffff:127.0.0.0/104", "127.9.9.9", true},
      {"::ffff:0:0/96", "8.8.8.8", true},
      {"::/0", "127.0.0.1", true},
      {"0.0.0.0/0", "::1", false},
      {"fe80::/10", "fe80::1%1", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Range + " " + c.Host);
    const auto range = ParseAddressRange(c.Range);
    const auto address = HostAddress(c.Host);
    // Both must have been read before they are looked into; a text refused by either parser stops
    // the test with the trace naming the pair.
    ASSERT_TRUE(range && address);
    EXPECT_EQ(range->Contains(*address), c.Contained);
  }
  // Some older address parsers read "127.1" and "0x7f000001" as 127.0.0.1. Here they count as
  // names, so a list of address ranges cannot match them by such a reading.
  for (const std::string_view name : {"localhost", "127.1", "0x7f000001", "meter.local"})
    EXPECT_FALSE(HostAddress(name)) << name;
}

// The limits that messages and the help quote read back as the limits.
TEST(PollDurations, TheQuotedLimitsParseBack) {
  // DurationText and ParseDuration have to agree, or a message could advise a limit that the
  // parser then refuses or takes as another length.
  for (const auto limit : {MinPollInterval, MaxPollInterval, DefaultPollInterval, MinPollTimeout,
                           MaxPollTimeout, MinRetention}) {
    EXPECT_EQ(ParseDuration(DurationText(limit)), limit) << DurationText(limit);
  }
}

// Reloading is parsing again: a mistake in any file raises before anything is
// returned, and the next good parse sees the edits.
TEST_F(TPollConfigTest, AReloadSeesEditsOrRaises) {
  Write("meters.txt", "10.0.0.1:4001\n");
  const fs::path path = Write("poll.yaml", "targets_files: [meters.txt]\n");
  EXPECT_EQ(ParsePollConfig(path).Meters.size(), 1u);
  // An empty name= is the mistake here. It sits in the targets file while poll.yaml stays good, so
  // the fault of a named file must fail the whole parse, not just drop one meter.
  Write("meters.txt", "10.0.0.1:4001\n10.0.0.2:4001 name=\n");
  EXPECT_THROW((void)ParsePollConfig(path), ETzConfig);
  Write("meters.txt", "10.0.0.1:4001\n10.0.0.2:4001 name=two\n");
  // poll.yaml has not been touched since the first parse. The second meter can be seen only if the
  // targets file is read again on each call.
  const TPollConfig reloaded = ParsePollConfig(path);
  ASSERT_EQ(reloaded.Meters.size(), 2u);
  EXPECT_EQ(reloaded.Meters[1].Name, "two");
}

// A reload keeps the running parts that take effect only at restart, and
// says which of them it would have changed; the rest it takes.
TEST(TPollConfigReload, KeepsWhatTakesEffectOnlyAtRestart) {
  TPollConfig running;
  running.History.Path = "/var/lib/tezora/history.sqlite";
  // The cases below change single fields of this section, so it has to exist in the running
  // configuration. TLS is left out, so that a case can add it.
  running.Mqtt.emplace();
  running.Mqtt->Host = "broker";
  running.Mqtt->Port = 1883;
  // Each case is an edit and the notes it must give. Address and port share one note. The last
  // case makes its edits in another order than the notes come in: these go listen address, TLS,
  // http, history, MQTT whatever was changed first.
  const std::vector<std::pair<std::function<void(TPollConfig&)>, std::vector<std::string>>> cases{
      {[](TPollConfig&) {}, {}},
      {[](TPollConfig& c) { c.Http.Port = 1; }, {"the new listen address takes effect at restart"}},
      {[](TPollConfig& c) { c.Http.Address = "::"; },
       {"the new listen address takes effect at restart"}},
      {[](TPollConfig& c) {
         c.Http.Tls = TTlsFiles{"c.pem", "k.pem"};
       },
       {"the new TLS files take effect at restart"}},
      {[](TPollConfig& c) { c.Http.Limits.IdleTimeout = std::chrono::seconds(1); },
       {"the new http settings take effect at restart"}},
      {[](TPollConfig& c) { c.History.Path.reset(); }, {"the new history takes effect at restart"}},
      {[](TPollConfig& c) { c.Mqtt->Base = "other"; },
       {"the new MQTT output takes effect at restart"}},
      {[](TPollConfig& c) {
         c.Http.Port = 1;
         c.Mqtt.reset();
       },
       {"the new listen address takes effect at restart",
        "the new MQTT output takes effect at restart"}},
      {[](TPollConfig& c) {
         c.Mqtt.reset();
         c.History.Path = "/tmp/other.sqlite";
         c.Http.Limits.MaxConnections = 1;
         c.Http.Tls = TTlsFiles{"c.pem", "k.pem"};
         c.Http.Address = "::";
       },
       {"the new listen address takes effect at restart",
        "the new TLS files take effect at restart", "the new http settings take effect at restart",
        "the new history takes effect at restart", "the new MQTT output takes effect at restart"}},
  };
  for (const auto& [change, said] : cases) {
    // Starts from the running configuration each time, so a note can come just from the edit of
    // this case.
    TPollConfig next = running;
    change(next);
    // Beside the fields that wait, those of their sections that do not.
    next.Polling.Interval = std::chrono::seconds(3);
    next.History.Retention = std::chrono::hours(48);
    next.Http.Users = {{"alice", "hash"}};
    next.Http.Lifecycle = false;
    // Works on next in place: the fields that wait for a restart are put back from running, and
    // the notes are returned. The checks below therefore look at next after the call.
    EXPECT_EQ(KeepRestartOnly(next, running), said);
    EXPECT_EQ(next.Http.Address, running.Http.Address);
    EXPECT_EQ(next.Http.Port, running.Http.Port);
    // Comparing whether TLS is there is enough, as the running configuration has none; a case that
    // adds the files must find them taken out again.
    EXPECT_EQ(next.Http.Tls.has_value(), running.Http.Tls.has_value());
    EXPECT_EQ(next.Http.Limits, running.Http.Limits);
    EXPECT_EQ(next.History.Path, running.History.Path);
    EXPECT_EQ(next.Mqtt, running.Mqtt);
    // From here on, the new values must have survived. Retention, users and lifecycle lie in the
    // same sections as fields that were put back, so copying a whole section from running would
    // fail here.
    EXPECT_EQ(next.Polling.Interval, std::chrono::seconds(3));
    EXPECT_EQ(next.History.Retention, std::chrono::hours(48));
    EXPECT_EQ(next.Http.Users.size(), 1u);
    EXPECT_FALSE(next.Http.Lifecycle);
  }
}

}  // namespace
}  // namespace tezora
