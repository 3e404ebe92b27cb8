// tezora-poll's MQTT output against Debian's mosquitto broker, started on a
// free loopback port for the suite, and a libmosquitto subscriber: the state
// and availability payloads, the last will of a daemon that dies, Home
// Assistant's discovery field by field, rediscovery, a removed meter, and a
// broker restart with the queue filling while it is away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "poll/fleet/uDaemonFigures.h"
#include "poll/outputs/mqtt/uMqtt.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "tests/poll/uMqttBroker.h"
#include "tests/poll/uSelfSigned.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TMqttTimings FastTimings() {
  TMqttTimings timings;
  timings.ReconnectMin = 20ms;
  timings.ReconnectMax = 200ms;
  timings.RediscoveryMin = 10ms;
  timings.RediscoveryMax = 50ms;
  timings.CleanUpWait = 200ms;
  timings.KeepAlive = 5s;
  return timings;
}

// One value of each row, as the meter would give it.
TMeterReading FullReading(TWallClock::time_point time) {
  TMeterReading poll;
  poll.Time = time;
  for (std::size_t i = 0; i < MeterValues.size(); ++i)
    poll.Values[i] = TMeterValue{1000 + static_cast<std::int64_t>(i), MeterValues[i].Decimals};
  return poll;
}

// The reading as a reading of that meter.
TMeterReading Named(TMeterReading reading, std::string name) {
  reading.Target.Name = std::move(name);
  return reading;
}

TWallClock::time_point At(int seconds) {
  return TWallClock::time_point{} + std::chrono::hours(24 * 365 * 54) +
         std::chrono::seconds(seconds);
}

class TMqttTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string_view(TEZORA_MOSQUITTO).empty()) return;
    FBroker = std::make_unique<TBroker>();
  }
  static void TearDownTestSuite() { FBroker.reset(); }
  void SetUp() override {
    // scripts/install-deps installs it: a missing broker is a broken set-up, not a skip.
    if (!FBroker) GTEST_FAIL() << "Debian's mosquitto is not installed";
  }

  // A configuration whose base is the test's name, so that retained topics
  // of one test do not meet another.
  static TMqttConfig Config() {
    TMqttConfig config;
    config.Host = "127.0.0.1";
    config.Port = FBroker->Port();
    config.Base =
        std::string("tezora-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    config.DiscoveryPrefix = config.Base + "-ha";
    return config;
  }

  bool LogSays(std::string_view text) {
    std::lock_guard lock(FLogMutex);
    return std::ranges::any_of(
        FLog, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  TMqttLog Log() {
    return [this](std::string_view line) {
      std::lock_guard lock(FLogMutex);
      FLog.emplace_back(line);
    };
  }

  static std::unique_ptr<TBroker> FBroker;
  std::mutex FLogMutex;
  std::vector<std::string> FLog;
};

std::unique_ptr<TBroker> TMqttTest::FBroker;

TEST(TMqttTopicId, SafeStableAndDistinct) {
  const std::map<std::string, std::string> ids = {
      {"board-1", "board-1"},
      {"a/b", "a_2Fb"},
      {"a_b", "a_5Fb"},
      {"a b", "a_20b"},
      {"+#", "_2B_23"},
      {"$SYS", "_24SYS"},
      {"Цех 2", "_D0_A6_D0_B5_D1_85_202"},
      {"10.0.0.1:4001", "10_2E0_2E0_2E1_3A4001"},
  };
  std::set<std::string> seen;
  for (const auto& [name, id] : ids) {
    EXPECT_EQ(MqttTopicId(name), id) << name;
    EXPECT_TRUE(seen.insert(MqttTopicId(name)).second) << name;
  }
}

// Each reading's state as JSON: the values read at their decimals, a value
// not read absent (never 0), the failure reason; the availability only when
// the meter goes up or down; "offline" after a clean close.
// A broker that comes up beside the daemon is tried every second for the
// first half minute of an outage; only then do the waits grow.
TEST(TMqttReconnect, SteadyAtFirstThenDoubling) {
  const TMqttTimings timings;
  struct TCase {
    std::chrono::milliseconds Previous, Outage, Next;
  };
  for (const auto& [previous, outage, next] :
       {TCase{1s, 0s, 1s}, TCase{1s, 15s, 1s}, TCase{1s, 29999ms, 1s}, TCase{1s, 30s, 2s},
        TCase{16s, 60s, 32s}, TCase{32s, 120s, 60s}, TCase{60s, 3600s, 60s}}) {
    EXPECT_EQ(NextReconnectWait(previous, outage, timings), next)
        << previous.count() << " ms after " << outage.count() << " ms of outage";
  }
}

TEST_F(TMqttTest, StateAndAvailability) {
  TMqttConfig config = Config();
  config.Username = "tezora";
  config.Password = "never-shown";
  const std::string meter = "Цех 2/board+1";
  const std::string topic = config.Base + "/" + MqttTopicId(meter);
  TSubscriber subscriber(config.Port, {config.Base + "/#"});
  {
    TMqttPublisher publisher(config, Log(), FastTimings());
    publisher.SetMeters({meter});
    ASSERT_TRUE(subscriber.WaitForLast(config.Base + "/status", "online"));

    TMeterReading partial = FullReading(At(2));
    partial.Values[static_cast<std::size_t>(TPanel::Energy3T1)].reset();
    partial.Values[static_cast<std::size_t>(TPanel::Energy3T2)].reset();
    partial.Values[static_cast<std::size_t>(TPanel::Energy3T3)].reset();
    partial.Failures.push_back({"energy 6", "no reply within 1000 ms", TFailureStage::Timeout});
    TMeterReading refused;
    refused.Time = At(4);
    refused.ConnectError = "connection refused";
    refused.Values = FullReading(At(4)).Values;  // ignored: the meter was not reached
    struct TCase {
      std::string Name;
      TMeterReading Poll;
      std::string Availability;  // expected after it
    };
    const std::vector<TCase> cases = {
        {"full", FullReading(At(1)), "online"},
        {"partial", partial, "online"},
        {"refused", refused, "offline"},
        {"back", FullReading(At(5)), "online"},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const TCase& c = cases[n];
      publisher.Publish(Named(c.Poll, meter));
      ASSERT_TRUE(subscriber.WaitFor(topic + "/state", n + 1)) << c.Name;
      const json got = json::parse(subscriber.Payloads(topic + "/state").back());
      EXPECT_EQ(got.at("time"), IsoUtc(c.Poll.Time)) << c.Name;
      for (std::size_t i = 0; i < MeterValues.size(); ++i) {
        const auto& value = c.Poll.Values[i];
        const std::string key(MeterValues[i].Key);
        if (c.Poll.ConnectError || !value) {
          EXPECT_FALSE(got.contains(key)) << c.Name << " " << key;
        } else {
          ASSERT_TRUE(got.contains(key)) << c.Name << " " << key;
          EXPECT_EQ(got[key].is_number_integer(), value->Decimals == 0) << c.Name << " " << key;
          EXPECT_EQ(got[key].get<double>(), std::stod(ValueText(*value, ".")))
              << c.Name << " " << key;
        }
      }
      const json error = c.Poll.ConnectError       ? json(*c.Poll.ConnectError)
                         : c.Poll.Failures.empty() ? json(nullptr)
                                                   : json(FailuresText(c.Poll.Failures));
      EXPECT_EQ(got.at("error"), error) << c.Name;
      EXPECT_TRUE(subscriber.WaitForLast(topic + "/availability", c.Availability)) << c.Name;
    }
    EXPECT_EQ(subscriber.Payloads(topic + "/availability"),
              (std::vector<std::string>{"online", "offline", "online"}))
        << "published on change only";
    ASSERT_TRUE(WaitUntil([&] { return publisher.Stats().Queued == 0; }));
  }
  EXPECT_TRUE(subscriber.WaitForLast(config.Base + "/status", "offline")) << "a clean close";
  // What a client that comes later is given.
  TSubscriber later(config.Port, {config.Base + "/#"});
  EXPECT_TRUE(later.WaitForLast(config.Base + "/status", "offline"));
  EXPECT_TRUE(later.WaitForLast(topic + "/availability", "online"));
  std::lock_guard lock(FLogMutex);
  for (const std::string& line : FLog)
    EXPECT_EQ(line.find("never-shown"), std::string::npos) << line;
}

// A daemon that ends without a disconnect: the broker publishes its last
// will. The child makes its connection; the test's process has no thread of
// its own when it forks.
TEST_F(TMqttTest, TheLastWillSaysOffline) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const TMqttConfig config = Config();
  EXPECT_EXIT(
      {
        TMqttPublisher publisher(
            config, [](std::string_view) {}, FastTimings());
        const bool online = WaitUntil([&] { return publisher.Stats().Published >= 1; });
        std::_Exit(online ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
  TSubscriber subscriber(config.Port, {config.Base + "/status"});
  EXPECT_TRUE(subscriber.WaitForLast(config.Base + "/status", "offline"));
}

// mqtts:// with a CA file and a login reaches a broker that takes TLS and
// known users only. A wrong password is refused, and neither a certificate
// that the CA file does not vouch for nor one of another host is trusted:
// none connects, and no password shows in the log.
TEST(TMqttSecure, TlsWithACaFileAndALogin) {
  if (std::string_view(TEZORA_MOSQUITTO_PASSWD).empty())
    GTEST_FAIL() << "Debian's mosquitto is not installed";
  std::filesystem::path folder;
  const TBroker broker([&folder](const std::filesystem::path& brokerFolder) {
    folder = brokerFolder;
    WriteSelfSigned((folder / "cert.pem").string(), (folder / "key.pem").string());
    WriteSelfSigned((folder / "other-cert.pem").string(), (folder / "other-key.pem").string());
    const std::string add = std::string(TEZORA_MOSQUITTO_PASSWD) + " -b -c '" +
                            (folder / "passwords").string() + "' tezora 's3:cret'";
    ASSERT_EQ(std::system(add.c_str()), 0) << add;
  });
  TSubscriber subscriber(broker.Port(), {"#"});
  std::mutex logMutex;
  std::vector<std::string> log;
  const auto connectAs = [&](const std::string& base, const std::string& password,
                             const std::string& caFile, const std::string& host = "127.0.0.1") {
    TMqttConfig config;
    config.Host = host;
    config.Port = broker.SecurePort();
    config.Tls = true;
    config.CaFile = folder / caFile;
    config.Username = "tezora";
    config.Password = password;
    config.Base = base;
    return std::make_unique<TMqttPublisher>(
        config,
        [&](std::string_view line) {
          std::lock_guard lock(logMutex);
          log.emplace_back(line);
        },
        FastTimings());
  };
  const auto logSays = [&](std::string_view text, std::ptrdiff_t times = 1) {
    std::lock_guard lock(logMutex);
    return std::ranges::count_if(log, [&](const std::string& line) {
             return line.find(text) != std::string::npos;
           }) >= times;
  };

  auto publisher = connectAs("secure", "s3:cret", "cert.pem");
  EXPECT_TRUE(subscriber.WaitForLast("secure/status", "online"));
  publisher.reset();

  publisher = connectAs("wrong-password", "guess", "cert.pem");
  EXPECT_TRUE(WaitUntil([&] { return logSays("refused the connection"); }));
  publisher.reset();

  publisher = connectAs("untrusted", "s3:cret", "other-cert.pem");
  EXPECT_TRUE(WaitUntil([&] { return logSays("A TLS error occurred;"); }));
  publisher.reset();

  // The certificate names 127.0.0.1 alone.
  publisher = connectAs("other-host", "s3:cret", "cert.pem", "localhost");
  EXPECT_TRUE(WaitUntil([&] { return logSays("A TLS error occurred;", 2); }));
  publisher.reset();

  EXPECT_TRUE(subscriber.Payloads("wrong-password/status").empty());
  EXPECT_TRUE(subscriber.Payloads("untrusted/status").empty());
  EXPECT_TRUE(subscriber.Payloads("other-host/status").empty());
  EXPECT_FALSE(logSays("s3:cret") || logSays("guess"));
}

// A CA file that is not a regular file of PEM certificates is refused as the
// output starts, named, before any connection: never waited for or read whole.
TEST(TMqttSecure, UnusableCaFilesAreRefusedNamingThem) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("tezora-mqtt-ca-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "junk.pem") << "not a certificate\n";
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  const std::string refused = "MQTT: the CA file cannot be used: ";
  const std::pair<fs::path, std::string> cases[] = {
      {folder / "junk.pem",
       "MQTT: the CA file " + (folder / "junk.pem").string() + " cannot be used"},
      {folder / "fifo", refused + (folder / "fifo").string() + ": a FIFO, not a regular file"},
      {"/dev/zero", refused + "/dev/zero: a character device, not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    TMqttConfig config;
    config.Host = "127.0.0.1";
    config.Port = 1;
    config.Tls = true;
    config.CaFile = path;
    try {
      const TMqttPublisher publisher(
          config, [](std::string_view) {}, FastTimings());
      ADD_FAILURE() << path << " taken";
    } catch (const ETzMqtt& e) {
      EXPECT_TRUE(e.Message().starts_with(error)) << e.Message();
    }
  }
  fs::remove_all(folder);
}

// Every sensor's discovery, key by key, against Home Assistant's MQTT sensor.
TEST_F(TMqttTest, DiscoveryPayloadsFieldByField) {
  TMqttConfig config = Config();
  config.HomeAssistant = true;
  const std::string meter = "Цех 2/board+1";
  const std::string id = MqttTopicId(meter);
  const std::string node = MqttTopicId(config.Base + "/" + id);
  TSubscriber subscriber(config.Port, {config.DiscoveryPrefix + "/#"});
  TMqttPublisher publisher(config, Log(), FastTimings());
  publisher.SetMeters({meter});

  struct TExpected {
    std::string DeviceClass;
    std::optional<std::string> Unit;
    std::string StateClass;
  };
  const std::map<TQuantity, TExpected> expected = {
      {TQuantity::Voltage, {"voltage", "V", "measurement"}},
      {TQuantity::Current, {"current", "A", "measurement"}},
      {TQuantity::PowerFactor, {"power_factor", std::nullopt, "measurement"}},
      {TQuantity::Energy, {"energy", "kWh", "total_increasing"}},
  };
  std::set<std::string> uniqueIds;
  for (const TValueRow& row : MeterValues) {
    const std::string key(row.Key);
    const std::string topic = config.DiscoveryPrefix + "/sensor/" + node + "/" + key + "/config";
    ASSERT_TRUE(subscriber.WaitFor(topic)) << topic;
    const json got = json::parse(subscriber.Payloads(topic).front());
    const TExpected& want = expected.at(row.Quantity);
    EXPECT_EQ(got.at("device_class"), want.DeviceClass) << key;
    if (want.Unit) {
      EXPECT_EQ(got.at("unit_of_measurement"), *want.Unit) << key;
    } else {
      EXPECT_FALSE(got.contains("unit_of_measurement")) << key;
    }
    EXPECT_EQ(got.at("state_class"), want.StateClass) << key;
    EXPECT_EQ(got.at("state_topic"), config.Base + "/" + id + "/state") << key;
    EXPECT_EQ(got.at("value_template"), "{{ value_json." + key + " | default(None) }}") << key;
    EXPECT_EQ(got.at("suggested_display_precision"), row.Decimals) << key;
    EXPECT_FALSE(got.at("name").get<std::string>().empty()) << key;
    EXPECT_TRUE(uniqueIds.insert(got.at("unique_id").get<std::string>()).second) << key;
    EXPECT_EQ(got.at("availability"),
              json::parse(R"([{"topic": ")" + config.Base + R"(/status"}, {"topic": ")" +
                          config.Base + "/" + id + R"(/availability"}])"))
        << key;
    EXPECT_EQ(got.at("availability_mode"), "all") << key;
    EXPECT_EQ(got.at("device").at("identifiers"), json::array({node})) << key;
    EXPECT_EQ(got.at("device").at("name"), meter) << key;
    EXPECT_FALSE(got.at("device").at("model").get<std::string>().empty()) << key;
    EXPECT_EQ(got.at("origin").at("name"), "tezora-poll") << key;
    EXPECT_EQ(got.at("origin").at("sw_version"), TDaemonMetrics::PollVersion()) << key;
    const std::set<std::string> keys = {
        "name",         "unique_id",           "state_topic", "value_template",
        "device_class", "unit_of_measurement", "state_class", "suggested_display_precision",
        "availability", "availability_mode",   "device",      "origin"};
    for (const auto& [name, value] : got.items()) EXPECT_TRUE(keys.contains(name)) << name;
  }
}

// Home Assistant's "online" after its restart brings every discovery again,
// then each meter's last state, which it would not see otherwise until the
// meter's next reading.
TEST_F(TMqttTest, RediscoveryWhenHomeAssistantComesOnline) {
  TMqttConfig config = Config();
  config.HomeAssistant = true;
  TSubscriber subscriber(config.Port,
                         {config.DiscoveryPrefix + "/sensor/#", config.Base + "/+/state"});
  TMqttPublisher publisher(config, Log(), FastTimings());
  publisher.SetMeters({"a", "b", "never-read"});
  publisher.Publish(Named(FullReading(At(1)), "a"));
  publisher.Publish(Named(FullReading(At(2)), "b"));
  publisher.Publish(Named(FullReading(At(3)), "b"));
  const auto configs = [&] {
    return std::ranges::count_if(subscriber.Messages(), [&](const TReceived& message) {
      return message.Topic.starts_with(config.DiscoveryPrefix);
    });
  };
  const auto meters = static_cast<long>(3 * MeterValues.size());
  ASSERT_TRUE(WaitUntil([&] { return configs() == meters; }));
  ASSERT_TRUE(subscriber.WaitFor(config.Base + "/b/state", 2));
  subscriber.Publish(config.DiscoveryPrefix + "/status", "offline");
  subscriber.Publish(config.DiscoveryPrefix + "/status", "online");
  EXPECT_TRUE(WaitUntil([&] { return configs() >= 2 * meters; }));
  for (const auto& [meter, time] : {std::pair{"a", 1}, std::pair{"b", 3}}) {
    const std::string topic = config.Base + "/" + meter + "/state";
    ASSERT_TRUE(subscriber.WaitFor(topic, meter == std::string("a") ? 2 : 3)) << meter;
    EXPECT_EQ(json::parse(subscriber.Payloads(topic).back()).at("time"), IsoUtc(At(time))) << meter;
  }
  EXPECT_TRUE(subscriber.Payloads(config.Base + "/never-read/state").empty());
}

// A meter left out of the meters has its retained topics cleared; the
// others are not announced again.
TEST_F(TMqttTest, ARemovedMeterIsCleared) {
  TMqttConfig config = Config();
  config.HomeAssistant = true;
  TSubscriber subscriber(config.Port,
                         {config.DiscoveryPrefix + "/sensor/#", config.Base + "/+/availability"});
  TMqttPublisher publisher(config, Log(), FastTimings());
  publisher.SetMeters({"kept", "gone"});
  publisher.Publish(Named(FullReading(At(1)), "gone"));
  ASSERT_TRUE(subscriber.WaitFor(config.Base + "/gone/availability"));
  ASSERT_TRUE(WaitUntil([&] { return publisher.Stats().Queued == 0; }));
  publisher.SetMeters({"kept"});
  const std::string node = MqttTopicId(config.Base + "/gone");
  for (const TValueRow& row : MeterValues) {
    const std::string topic =
        config.DiscoveryPrefix + "/sensor/" + node + "/" + std::string(row.Key) + "/config";
    ASSERT_TRUE(subscriber.WaitForLast(topic, "")) << topic;
  }
  EXPECT_TRUE(subscriber.WaitForLast(config.Base + "/gone/availability", ""));
  const std::string kept = config.DiscoveryPrefix + "/sensor/" +
                           MqttTopicId(config.Base + "/kept") + "/voltage_a/config";
  EXPECT_EQ(subscriber.Payloads(kept).size(), 1u);
  publisher.Publish(Named(FullReading(At(2)), "gone"));
  EXPECT_EQ(publisher.Stats().Queued, 0u) << "a reading of a meter no longer given is ignored";
}

// What the daemon finds retained on connecting: the topics of meters removed
// while it was stopped are cleared; those of another instance's meters, of a
// meter it keeps and of other software are left alone. Meter topics that no
// config names belong to a daemon without instance, as before instances.
TEST_F(TMqttTest, ClearsAtStartWhatItNoLongerOwns) {
  TMqttConfig mine = Config();
  mine.HomeAssistant = true;
  mine.RetainState = true;
  TMqttConfig other = mine;
  other.Instance = "other";
  const std::string& base = mine.Base;
  const auto discovery = [&](const std::string& meter, std::string_view key) {
    return mine.DiscoveryPrefix + "/sensor/" + MqttTopicId(base + "/" + meter) + "/" +
           std::string(key) + "/config";
  };
  const auto topicsOf = [&](const std::string& meter) {
    std::vector<std::string> topics = {base + "/" + meter + "/availability",
                                       base + "/" + meter + "/state"};
    for (const TValueRow& row : MeterValues) topics.push_back(discovery(meter, row.Key));
    return topics;
  };
  const auto run = [&](const TMqttConfig& config, const std::vector<std::string>& meters) {
    TMqttPublisher publisher(config, Log(), FastTimings());
    publisher.SetMeters(meters);
    for (const std::string& meter : meters) publisher.Publish(Named(FullReading(At(1)), meter));
    const std::size_t all = 1 + meters.size() * (MeterValues.size() + 2);
    EXPECT_TRUE(WaitUntil([&] { return publisher.Stats().Published >= all; }));
  };
  run(mine, {"kept", "gone"});
  run(other, {"theirs"});
  TSubscriber watcher(mine.Port, {mine.DiscoveryPrefix + "/#", base + "/#"});
  const std::string foreign = mine.DiscoveryPrefix + "/sensor/elsewhere/t/config";
  watcher.Publish(
      foreign, R"({"state_topic": "elsewhere/t", "availability": [{"topic": "elsewhere/status"}]})",
      true);
  watcher.Publish(base + "/unnamed/availability", "online", true);
  ASSERT_TRUE(watcher.Barrier(base + "/barrier"));

  const auto retained = [&] {
    TSubscriber snapshot(mine.Port, {mine.DiscoveryPrefix + "/#", base + "/#"});
    EXPECT_TRUE(snapshot.Barrier(base + "/barrier"));
    std::set<std::string> topics;
    for (const TReceived& message : snapshot.Messages())
      if (message.Retain) topics.insert(message.Topic);
    return topics;
  };
  // The daemon started again with `meters`, until its clean-up has reached
  // the broker: a meter added after it is announced after the clearing.
  const auto restart = [&](const TMqttConfig& config, std::vector<std::string> meters,
                           const std::string& after) {
    {
      std::lock_guard lock(FLogMutex);
      FLog.clear();
    }
    TMqttPublisher publisher(config, Log(), FastTimings());
    publisher.SetMeters(meters);
    EXPECT_TRUE(WaitUntil([&] { return LogSays("cleared"); }));
    meters.push_back(after);
    publisher.SetMeters(meters);
    EXPECT_TRUE(watcher.WaitFor(discovery(after, "voltage_a")));
  };

  const auto before = retained();
  restart(mine, {"kept"}, "after-mine");
  const auto afterMine = retained();
  watcher.Publish(base + "/unnamed-later/availability", "online", true);
  ASSERT_TRUE(watcher.Barrier(base + "/barrier"));
  restart(other, {}, "after-other");
  const auto afterOther = retained();

  struct TCase {
    std::string What;
    std::vector<std::string> Topics;
    bool AfterMine;
    bool AfterOther;
  };
  const std::vector<TCase> cases = {
      {"a kept meter", topicsOf("kept"), true, true},
      {"a removed meter", topicsOf("gone"), false, false},
      {"the other instance's meter", topicsOf("theirs"), true, false},
      {"other software's config", {foreign}, true, true},
      {"a meter that no config names", {base + "/unnamed/availability"}, false, false},
      {"one that comes later", {base + "/unnamed-later/availability"}, false, true},
      {"the other instance's status", {base + "/status/other"}, true, true},
  };
  for (const TCase& c : cases) {
    for (const std::string& topic : c.Topics) {
      EXPECT_TRUE(before.contains(topic) || c.What == "one that comes later")
          << c.What << " " << topic;
      EXPECT_EQ(afterMine.contains(topic), c.AfterMine) << c.What << " " << topic;
      EXPECT_EQ(afterOther.contains(topic), c.AfterOther) << c.What << " " << topic;
    }
  }
  // The other instance's entities depend on its own status.
  const auto theirs = watcher.Payloads(discovery("theirs", "voltage_a"));
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(json::parse(theirs.front()).at("availability"),
            json::parse(R"([{"topic": ")" + base + R"(/status/other"}, {"topic": ")" + base +
                        R"(/theirs/availability"}])"));
}

// Another daemon's clean-up that read the topics of a meter before it moved
// here empties them: they are published again.
TEST_F(TMqttTest, AnEmptiedConfigIsAnnouncedAgain) {
  TMqttConfig config = Config();
  config.HomeAssistant = true;
  config.Instance = "shard-1-of-2";
  const std::string config0 = config.DiscoveryPrefix + "/sensor/" +
                              MqttTopicId(config.Base + "/moved") + "/voltage_a/config";
  const std::string availability = config.Base + "/moved/availability";
  TSubscriber subscriber(config.Port, {config.DiscoveryPrefix + "/#", config.Base + "/#"});
  TMqttPublisher publisher(config, Log(), FastTimings());
  publisher.SetMeters({"moved"});
  publisher.Publish(Named(FullReading(At(1)), "moved"));
  ASSERT_TRUE(subscriber.WaitFor(config0));
  ASSERT_TRUE(subscriber.WaitForLast(availability, "online"));
  const std::string announced = subscriber.Payloads(config0).front();
  subscriber.Publish(config0, "", true);
  subscriber.Publish(availability, "", true);
  EXPECT_TRUE(subscriber.WaitFor(config0, 3));
  EXPECT_TRUE(subscriber.WaitForLast(config0, announced));
  EXPECT_TRUE(subscriber.WaitForLast(availability, "online"));
  TSubscriber later(config.Port, {config0, availability});
  EXPECT_TRUE(later.WaitForLast(config0, announced));
  EXPECT_TRUE(later.WaitForLast(availability, "online"));
}

// The broker goes away and comes back empty: readings wait, at most the
// queue limit of them, the oldest dropped; after reconnecting the status and
// every availability are published again and publishing goes on.
TEST_F(TMqttTest, ABrokerRestartMidRun) {
  TMqttConfig config = Config();
  config.RetainState = true;  // so that a subscriber that comes later sees what arrived
  config.QueueLimit = 5;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("m" + std::to_string(i));
  TMqttPublisher publisher(config, Log(), FastTimings());
  publisher.SetMeters(names);
  ASSERT_TRUE(WaitUntil([&] { return publisher.Stats().Connected; }));
  // Every meter up and said so, the broker's acknowledgements in: the status,
  // then a state and an availability of each.
  for (std::size_t i = 0; i < names.size(); ++i) {
    publisher.Publish(Named(FullReading(At(0)), names[i]));
  }
  ASSERT_TRUE(WaitUntil([&] { return publisher.Stats().Published == 1 + 2 * names.size(); }));

  FBroker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !publisher.Stats().Connected; }));
  for (std::size_t i = 0; i < names.size(); ++i) {
    publisher.Publish(Named(FullReading(At(static_cast<int>(i) + 1)), names[i]));
  }
  const TMqttStats waiting = publisher.Stats();
  EXPECT_EQ(waiting.Dropped, names.size() - config.QueueLimit);
  EXPECT_EQ(waiting.Queued, config.QueueLimit) << "the availabilities did not change";

  ASSERT_TRUE(FBroker->Start()) << "the broker could not take its port again";
  ASSERT_TRUE(
      WaitUntil([&] { return publisher.Stats().Connected && publisher.Stats().Queued == 0; }));
  TSubscriber subscriber(config.Port, {config.Base + "/#"});
  EXPECT_TRUE(subscriber.WaitForLast(config.Base + "/status", "online"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string topic = config.Base + "/" + names[i];
    ASSERT_TRUE(subscriber.WaitForLast(topic + "/availability", "online")) << names[i];
    const bool kept = i >= names.size() - config.QueueLimit;
    if (kept) {
      ASSERT_TRUE(subscriber.WaitFor(topic + "/state")) << names[i];
      EXPECT_EQ(json::parse(subscriber.Payloads(topic + "/state").back()).at("time"),
                IsoUtc(At(static_cast<int>(i) + 1)));
    } else {
      EXPECT_TRUE(subscriber.Payloads(topic + "/state").empty()) << names[i] << " was dropped";
    }
  }
  publisher.Publish(Named(FullReading(At(100)), names[0]));
  ASSERT_TRUE(subscriber.WaitFor(config.Base + "/m0/state"));
  EXPECT_EQ(json::parse(subscriber.Payloads(config.Base + "/m0/state").back()).at("time"),
            IsoUtc(At(100)));
}

}  // namespace
}  // namespace tezora

#endif  // _WIN32
