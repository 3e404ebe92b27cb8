#include "poll/config/uPollConfig.h"

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <utility>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/uBoundedFile.h"
#include "common/uEndpointText.h"
#include "link/uTezoraClient.h"
#include "poll/config/uSecretFile.h"
#include "poll/text/uBcryptHash.h"
#include "poll/text/uDurationText.h"
#include "poll/text/uLabelNames.h"
#include "poll/text/uUtf8.h"
#include "protocol/uTezoraPacket.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

std::string Quoted(std::string_view text) {
  return "\"" + EscapePacketText(text, true) + "\"";
}

// A value as a message shows it: control characters and bad UTF-8 escaped.
std::string Shown(std::string_view text) {
  return EscapePacketText(text, true);
}

// The whole number, digits only; raises ETzUsage "TEXT is not WHAT from LOW to HIGH".
std::int64_t Whole(std::string_view text, std::int64_t low, std::int64_t high,
                   std::string_view what) {
  if (const auto value = ParseWhole(text, low, high)) return *value;
  throw ETzUsage(Shown(text) + " is not " + std::string(what) + " from " + std::to_string(low) +
                 " to " + std::to_string(high));
}

bool HasControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return (c >= 0 && c < ' ') || c == 127; });
}

std::uint8_t NetNumber(std::string_view text) {
  return static_cast<std::uint8_t>(Whole(text, 0, MaxNetAddress, "a network number"));
}

// A meter's or a user's name: raises ETzUsage unless it is UTF-8 without control characters.
void CheckName(std::string_view text) {
  if (text.empty()) throw ETzUsage("the name is empty");
  if (!IsUtf8(text)) throw ETzUsage("the name " + Quoted(text) + " is not UTF-8");
  if (HasControl(text)) throw ETzUsage("the name " + Quoted(text) + " holds a control character");
}

// A label of a meter: raises ETzUsage unless Prometheus takes it and it is not
// one that the daemon or Prometheus sets.
void CheckLabel(std::string_view name, std::string_view value) {
  switch (LabelNameFault(name)) {
    case TLabelNameFault::None:
      break;
    case TLabelNameFault::NotAName:
      throw ETzUsage(Quoted(name) + " is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)");
    case TLabelNameFault::Reserved:
      throw ETzUsage(Quoted(name) + " starts with __, which Prometheus keeps for itself");
    case TLabelNameFault::Family:
    case TLabelNameFault::Scrape:
      throw ETzUsage(Quoted(name) + " is a label that tezora-poll or Prometheus sets itself");
  }
  if (!IsUtf8(value)) throw ETzUsage(Quoted(value) + " is not UTF-8");
}

// The text of a regular file of at most `limit` bytes, or ETzConfig naming it
// and saying why it cannot be taken. Never waits: a FIFO is refused.
std::string ReadFile(const fs::path& path, std::size_t limit) {
  try {
    return ReadBoundedFile(path, limit, TFileKinds::Regular);
  } catch (const ETzFileRead& e) {
    throw ETzConfig(e.Message());
  }
}

// Every meter of the configuration, each once by name and once by address,
// port and network number; `origin` says where it was given, for the message
// about a second one. A meter without a name of its own is named by its
// address, or by its address and network number when it shares the address
// with others (a bus), so that a lone meter keeps the name it always had.
class TMeterSet {
 public:
  // Raises ETzUsage; the set is of no use after that. A meter named by its
  // address is checked too: its host may be any text.
  void Add(TPollMeter meter, const std::string& origin) {
    CheckName(meter.Name);
    FTargets.Add(meter, origin);
    if (meter.Name != EndpointText(meter.Endpoint)) Name(meter.Name, origin);
    FMeters.push_back(std::move(meter));
    FOrigins.push_back(origin);
  }
  // Raises ETzConfig ("ORIGIN: why") when a name made of an address is taken.
  [[nodiscard]] std::vector<TPollMeter> Take() {
    std::map<std::string, std::size_t> perLine;
    for (const TPollMeter& meter : FMeters) ++perLine[LineOf(meter.Endpoint)];
    for (std::size_t i = 0; i < FMeters.size(); ++i) {
      TPollMeter& meter = FMeters[i];
      if (meter.Name != EndpointText(meter.Endpoint)) continue;
      if (perLine[LineOf(meter.Endpoint)] > 1) meter.Name = TargetText(meter);
      try {
        Name(meter.Name, FOrigins[i]);
      } catch (const ETzUsage& e) {
        throw ETzConfig(FOrigins[i] + ": " + e.what());
      }
    }
    return std::move(FMeters);
  }

 private:
  void Name(const std::string& name, const std::string& origin) {
    const auto [first, added] = FNames.emplace(name, origin);
    if (!added)
      throw ETzUsage("the name " + Quoted(name) + " is given twice (first on " + first->second +
                     ")");
  }

  std::map<std::string, std::string> FNames;
  TTargetList FTargets;  // refuses the same address, port and network number twice
  std::vector<TPollMeter> FMeters;
  std::vector<std::string> FOrigins;  // where each meter was given
};

// One value of the YAML file and where it stands: its key path
// ("meters[2].net") and its line.
struct TValue {
  YAML::Node Node;
  std::string Key;
  int Line = 0;
};

std::string TypeName(const YAML::Node& node) {
  if (node.IsMap()) return "a map";
  if (node.IsSequence()) return "a list";
  if (node.IsNull()) return "empty";
  return "a single value";
}

class TConfigParser {
 public:
  explicit TConfigParser(const fs::path& path) : FPath(path), FFile(path.string()) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) throw ETzConfig(FFile + ": " + error.message());
    FFolder = absolute.parent_path();
  }

  TPollConfig Parse() {
    const std::string text = ReadFile(FPath, MaxListFileBytes);
    TValue root{{}, "", 1};
    try {
      root.Node = YAML::Load(text);
    } catch (const YAML::DeepRecursion& e) {
      // Its own message is only "bad file".
      throw ETzConfig(FFile + ":" + std::to_string(e.mark.line + 1) + ": nested deeper than " +
                      std::to_string(e.depth() - 1) + " levels");
    } catch (const YAML::Exception& e) {
      throw ETzConfig(FFile + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    TPollConfig config;
    if (root.Node.IsNull()) return config;
    auto fields = Fields(
        root, {"listen", "interval", "concurrency", "timeouts", "history", "retention", "meters",
               "targets_files", "auth", "tls", "mqtt", "probe", "http", "lifecycle"});
    if (const auto v = Get(fields, "listen"))
      std::tie(config.Http.Address, config.Http.Port) = Listen(*v);
    if (const auto v = Get(fields, "interval")) config.Polling.Interval = Interval(*v);
    if (const auto v = Get(fields, "concurrency")) {
      Usage(*v, [&] {
        config.Polling.Concurrency = static_cast<std::size_t>(
            Whole(Scalar(*v), MinPollConcurrency, MaxPollConcurrency, "a whole number"));
      });
    }
    if (const auto v = Get(fields, "timeouts")) {
      auto timeouts = Fields(*v, {"connect", "read"});
      if (const auto t = Get(timeouts, "connect")) config.Polling.Timeouts.Connect = Timeout(*t);
      if (const auto t = Get(timeouts, "read")) config.Polling.Timeouts.Read = Timeout(*t);
    }
    if (const auto v = Get(fields, "history"); v && !Scalar(*v).empty())
      config.History.Path = Path(*v);
    if (const auto v = Get(fields, "retention")) {
      config.History.Retention = Duration(*v);
      if (config.History.Retention.count() != 0 && config.History.Retention < MinRetention)
        Fail(*v, Shown(Scalar(*v)) + " is shorter than " + DurationText(MinRetention) +
                     ": give 0 to keep every reading, or days as 30d (m is minutes)");
    }
    TMeterSet meters;
    if (const auto v = Get(fields, "meters")) {
      Each(*v, [&](const TValue& entry) {
        TPollMeter meter = Meter(entry, config.Polling.Interval);
        Add(meters, std::move(meter), entry);
      });
    }
    if (const auto v = Get(fields, "targets_files")) {
      Each(*v,
           [&](const TValue& entry) { AddTargetsFile(meters, entry, config.Polling.Interval); });
    }
    config.Meters = meters.Take();
    if (const auto v = Get(fields, "auth")) {
      auto auth = Fields(*v, {"users"});
      const auto users = Get(auth, "users");
      if (!users) Fail(*v, "give the users as users: {NAME: BCRYPT-HASH}");
      auto names = Fields(*users, {});
      if (names.empty()) Fail(*users, "give at least one user as NAME: BCRYPT-HASH");
      for (const auto& [name, hash] : names) config.Http.Users.emplace(name, User(name, hash));
    }
    if (const auto v = Get(fields, "tls")) {
      auto tls = Fields(*v, {"cert", "key"});
      config.Http.Tls = TTlsFiles{TlsFile(*v, tls, "cert"), TlsFile(*v, tls, "key")};
    }
    if (const auto v = Get(fields, "mqtt")) config.Mqtt = Mqtt(*v);
    if (const auto v = Get(fields, "probe")) config.Probe = Probe(*v);
    if (const auto v = Get(fields, "http")) config.Http.Limits = Http(*v);
    if (const auto v = Get(fields, "lifecycle")) config.Http.Lifecycle = Bool(*v);
    return config;
  }

 private:
  using TFields = std::map<std::string, TValue>;

  [[noreturn]] void Fail(const TValue& at, std::string_view why) const {
    throw ETzConfig(FFile + ":" + std::to_string(at.Line) + ": " +
                    (at.Key.empty() ? "" : at.Key + ": ") + std::string(why));
  }

  static std::string Child(const std::string& key, std::string_view name) {
    return key.empty() ? Shown(name) : key + "." + Shown(name);
  }

  static int LineOf(const YAML::Node& node, int fallback) {
    const int line = node.Mark().line;
    return line >= 0 ? line + 1 : fallback;
  }

  // The entries of a map. With `known` keys, any other key is an error; with
  // none, any key is taken (a map of names). A key given twice is an error.
  TFields Fields(const TValue& map, std::initializer_list<std::string_view> known) const {
    if (map.Node.IsNull()) return {};
    if (!map.Node.IsMap()) Fail(map, "must be a map of keys, not " + TypeName(map.Node));
    TFields fields;
    for (const auto& entry : map.Node) {
      const TValue key{entry.first, map.Key, LineOf(entry.first, map.Line)};
      if (!entry.first.IsScalar())
        Fail(key, "a key must be a single value, not " + TypeName(entry.first));
      const std::string& name = entry.first.Scalar();
      const TValue value{entry.second, Child(map.Key, name), LineOf(entry.second, key.Line)};
      if (known.size() != 0 && std::ranges::find(known, name) == known.end()) {
        std::string names;
        for (const std::string_view k : known)
          names += (names.empty() ? "" : ", ") + std::string(k);
        Fail(TValue{{}, value.Key, key.Line}, "unknown key (known here: " + names + ")");
      }
      if (!fields.emplace(name, value).second) Fail(TValue{{}, value.Key, key.Line}, "given twice");
    }
    return fields;
  }

  static std::optional<TValue> Get(const TFields& fields, const std::string& name) {
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    return found->second;
  }

  // The text of a single value; empty for an empty one.
  std::string Scalar(const TValue& value) const {
    if (value.Node.IsNull()) return {};
    if (!value.Node.IsScalar()) Fail(value, "must be a single value, not " + TypeName(value.Node));
    return value.Node.Scalar();
  }

  template <typename TEach>
  void Each(const TValue& list, TEach each) const {
    if (list.Node.IsNull()) return;
    if (!list.Node.IsSequence()) Fail(list, "must be a list, not " + TypeName(list.Node));
    std::size_t index = 0;
    for (const auto& item : list.Node) {
      each(TValue{item, list.Key + "[" + std::to_string(index++) + "]", LineOf(item, list.Line)});
    }
  }

  milliseconds Duration(const TValue& value) const {
    const std::string text = Scalar(value);
    const auto duration = ParseDuration(text);
    if (!duration) Fail(value, Quoted(text) + " is not a duration (500ms, 15s, 1m30s, 1h, 30d)");
    return *duration;
  }

  milliseconds Interval(const TValue& value) const {
    const milliseconds interval = Duration(value);
    if (interval < MinPollInterval || interval > MaxPollInterval)
      Fail(value, Shown(Scalar(value)) + " is not an interval from " +
                      DurationText(MinPollInterval) + " to " + DurationText(MaxPollInterval));
    return interval;
  }

  milliseconds Timeout(const TValue& value) const {
    const milliseconds timeout = Duration(value);
    if (timeout < MinPollTimeout || timeout > MaxPollTimeout)
      Fail(value, Shown(Scalar(value)) + " is not a time-out from " + DurationText(MinPollTimeout) +
                      " to " + DurationText(MaxPollTimeout));
    return timeout;
  }

  // A path the file names, against the file's folder when relative.
  fs::path Path(const TValue& value) const {
    const std::string text = Scalar(value);
    if (text.empty()) Fail(value, "is empty: give a file name");
    return (FFolder / fs::path(text)).lexically_normal();
  }

  std::pair<std::string, std::uint16_t> Listen(const TValue& value) const {
    const std::string text = Scalar(value);
    const auto split = TrySplitHostPort(text);
    if (!split) Fail(value, "give ADDRESS:PORT ([::1]:9464 for IPv6), not " + Quoted(text));
    // 0: a free port, which the start line names.
    const auto port =
        split->second == "0" ? std::optional<std::uint16_t>(0) : ParsePortText(split->second);
    if (!port) Fail(value, Quoted(split->second) + " is not a port from 0 to 65535");
    boost::system::error_code error;
    (void)boost::asio::ip::make_address(split->first, error);
    if (error) {
      Fail(value, Quoted(split->first) +
                      " is not an IP address (127.0.0.1, [::1]; 0.0.0.0 or [::] for every one)");
    }
    return {split->first, *port};
  }

  TPollMeter Meter(const TValue& entry, milliseconds interval) const {
    auto fields = Fields(entry, {"name", "address", "net", "interval", "labels", "serial"});
    TPollMeter meter;
    const auto address = Get(fields, "address");
    if (!address) Fail(entry, "address is missing: give HOST:PORT");
    Usage(*address, [&] { meter.Endpoint = ParseMeterAddress(Scalar(*address)); });
    meter.Name = EndpointText(meter.Endpoint);
    if (const auto v = Get(fields, "name")) {
      meter.Name = Scalar(*v);
      Usage(*v, [&] { CheckName(meter.Name); });
    }
    if (const auto v = Get(fields, "net")) {
      Usage(*v, [&] { meter.Net = NetNumber(Scalar(*v)); });
    }
    if (const auto v = Get(fields, "serial")) {
      if (!meter.Endpoint.IsSerial())
        Fail(*v, "only a meter on a serial device (address: serial:/dev/ttyUSB0) takes it");
      meter.Serial = Serial(*v);
    }
    meter.Interval = interval;
    if (const auto v = Get(fields, "interval")) meter.Interval = Interval(*v);
    if (const auto v = Get(fields, "labels")) {
      for (const auto& label : Fields(*v, {})) {
        const std::string& name = label.first;
        const std::string text = Scalar(label.second);
        Usage(label.second, [&] { CheckLabel(name, text); });
        meter.Labels.emplace(name, text);
      }
    }
    return meter;
  }

  // One setting of a serial device, by the same rule as its targets file field.
  template <typename T>
  void SerialSetting(const TFields& fields, const std::string& name,
                     std::optional<T> (*parse)(std::string_view), std::string_view expected,
                     T& into) const {
    const auto v = Get(fields, name);
    if (!v) return;
    const auto value = parse(Scalar(*v));
    if (!value) Fail(*v, Quoted(Scalar(*v)) + " is not " + std::string(expected));
    into = *value;
  }

  TSerialSettings Serial(const TValue& serial) const {
    auto fields = Fields(serial, {"baud", "data_bits", "parity", "stop_bits"});
    TSerialSettings settings;
    SerialSetting(fields, "baud", ParseSerialBaud, "a speed such as 9600 or 19200", settings.Baud);
    SerialSetting(fields, "data_bits", ParseSerialDataBits, "5 to 8", settings.DataBits);
    SerialSetting(fields, "parity", ParseSerialParity, "none, even or odd", settings.Parity);
    SerialSetting(fields, "stop_bits", ParseSerialStopBits, "1 or 2", settings.StopBits);
    return settings;
  }

  std::string User(const std::string& name, const TValue& hash) const {
    if (name.find(':') != std::string::npos) Fail(hash, "a user name cannot hold \":\"");
    Usage(hash, [&] { CheckName(name); });
    std::string text = Scalar(hash);
    if (!IsBcryptHash(text)) {
      Fail(hash,
           "not a bcrypt hash ($2y$10$ and 53 characters, as htpasswd -nB " + name + " makes one)");
    }
    if (const int cost = *BcryptCost(text); cost > MaxBcryptCost) {
      Fail(hash, "cost " + std::to_string(cost) + " is above " + std::to_string(MaxBcryptCost) +
                     ", too slow to check under load: make a new hash with htpasswd -nBC 10 " +
                     name);
    }
    return text;
  }

  fs::path TlsFile(const TValue& tls, const TFields& fields, const std::string& name) const {
    const auto value = Get(fields, name);
    if (!value)
      Fail(tls, name + " is missing: give the file of the server's " +
                    (name == "key" ? "private key" : "certificate"));
    fs::path path = Path(*value);
    (void)(name == "key" ? ReadSecretFile(*value, path)
                         : ReadNamedFile(*value, path, MaxKeyFileBytes));
    return path;
  }

  THttpLimits Http(const TValue& http) const {
    auto fields = Fields(
        http, {"max_connections", "max_connections_per_client", "header_timeout", "idle_timeout"});
    THttpLimits limits;
    const auto count = [&](const std::string& name, std::size_t& into) {
      if (const auto v = Get(fields, name)) {
        Usage(*v, [&] {
          into =
              static_cast<std::size_t>(Whole(Scalar(*v), 1, MaxHttpConnections, "a whole number"));
        });
      }
    };
    count("max_connections", limits.MaxConnections);
    count("max_connections_per_client", limits.MaxConnectionsPerClient);
    if (const auto v = Get(fields, "header_timeout")) limits.HeaderTimeout = Timeout(*v);
    if (const auto v = Get(fields, "idle_timeout")) limits.IdleTimeout = Timeout(*v);
    if (limits.MaxConnectionsPerClient > limits.MaxConnections) {
      const auto perClient = Get(fields, "max_connections_per_client");
      if (!perClient) {
        limits.MaxConnectionsPerClient = limits.MaxConnections;
      } else {
        Fail(*perClient,
             "is more than max_connections (" + std::to_string(limits.MaxConnections) + ")");
      }
    }
    return limits;
  }

  TMqttConfig Mqtt(const TValue& mqtt) const {
    auto fields =
        Fields(mqtt, {"broker", "ca_file", "username", "password", "password_file", "base",
                      "retain_state", "home_assistant", "queue_limit", "instance"});
    TMqttConfig config;
    const auto broker = Get(fields, "broker");
    if (!broker) Fail(mqtt, "broker is missing: give HOST:PORT or mqtts://HOST:PORT");
    Broker(*broker, config);
    if (const auto v = Get(fields, "ca_file")) {
      if (!config.Tls) Fail(*v, "a CA file needs an mqtts:// broker");
      config.CaFile = Path(*v);
      (void)ReadNamedFile(*v, *config.CaFile, MaxKeyFileBytes);
    }
    if (const auto v = Get(fields, "username")) {
      config.Username = Scalar(*v);
      Usage(*v, [&] { CheckName(*config.Username); });
    }
    const auto password = Get(fields, "password");
    const auto passwordFile = Get(fields, "password_file");
    if (password && passwordFile) Fail(*passwordFile, "give password or password_file, not both");
    if (password) config.Password = Scalar(*password);
    if (passwordFile) {
      std::string text = ReadSecretFile(*passwordFile, Path(*passwordFile));
      if (text.ends_with('\n')) text.pop_back();
      if (text.ends_with('\r')) text.pop_back();
      config.Password = std::move(text);
    }
    if (config.Password) {
      const TValue& at = password ? *password : *passwordFile;
      if (config.Password->empty()) Fail(at, "the password is empty");
      if (!config.Username) Fail(at, "a password needs a username");
    }
    if (const auto v = Get(fields, "base")) config.Base = Topic(*v);
    if (const auto v = Get(fields, "retain_state")) config.RetainState = Bool(*v);
    if (const auto v = Get(fields, "home_assistant")) {
      auto ha = Fields(*v, {"enabled", "prefix"});
      config.HomeAssistant = true;
      if (const auto e = Get(ha, "enabled")) config.HomeAssistant = Bool(*e);
      if (const auto p = Get(ha, "prefix")) config.DiscoveryPrefix = Topic(*p);
    }
    if (const auto v = Get(fields, "queue_limit")) {
      Usage(*v, [&] {
        config.QueueLimit =
            static_cast<std::size_t>(Whole(Scalar(*v), 1, MaxMqttQueueLimit, "a whole number"));
      });
    }
    if (const auto v = Get(fields, "instance")) config.Instance = Instance(*v);
    return config;
  }

  TProbeConfig Probe(const TValue& probe) const {
    auto fields = Fields(probe, {"enabled", "allow", "concurrency"});
    TProbeConfig config;
    if (const auto v = Get(fields, "enabled")) config.Enabled = Bool(*v);
    if (const auto v = Get(fields, "allow")) {
      TProbeAllow& allow = config.Allow.emplace();
      Each(*v, [&](const TValue& entry) {
        Usage(entry, [&] { AddProbeAllowEntry(allow, Scalar(entry)); });
      });
    }
    if (const auto v = Get(fields, "concurrency")) {
      Usage(*v, [&] {
        config.Concurrency = static_cast<std::size_t>(
            Whole(Scalar(*v), MinProbeConcurrency, MaxProbeConcurrency, "a whole number"));
      });
    }
    return config;
  }

  // "HOST:PORT", "mqtt://HOST:PORT" or "mqtts://HOST:PORT".
  void Broker(const TValue& value, TMqttConfig& config) const {
    const std::string text = Scalar(value);
    std::string_view rest = text;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      const std::string_view name = rest.substr(0, scheme);
      if (name != "mqtt" && name != "mqtts") Fail(value, Quoted(name) + " is not mqtt or mqtts");
      config.Tls = name == "mqtts";
      rest.remove_prefix(scheme + 3);
    }
    // Not quoted back: the text may hold a password, and messages reach the
    // log and /-/reload's answer.
    if (rest.find('@') != std::string_view::npos)
      Fail(value,
           "give the login as username and password_file, not as USER:PASSWORD@ in the "
           "broker's address");
    const auto split = TrySplitHostPort(rest);
    if (!split || split->first.empty())
      Fail(value, "give HOST:PORT or mqtts://HOST:PORT ([::1]:1883 for IPv6), not " + Quoted(text));
    const auto port = ParsePortText(split->second);
    if (!port) Fail(value, Quoted(split->second) + " is not a port from 1 to 65535");
    config.Host = split->first;
    config.Port = *port;
  }

  // An MQTT topic to publish under: levels split by "/", none empty, no
  // wildcards, not one of the broker's own "$" topics.
  std::string Topic(const TValue& value) const {
    std::string text = Scalar(value);
    if (text.empty()) Fail(value, "is empty: give a topic such as tezora");
    if (!IsUtf8(text) || HasControl(text))
      Fail(value, Quoted(text) + " is not UTF-8 text without control characters");
    if (text.find_first_of("+#") != std::string::npos)
      Fail(value, Quoted(text) + " holds a wildcard (+ or #)");
    if (text.starts_with('$')) Fail(value, Quoted(text) + " starts with $, kept for the broker");
    if (text.starts_with('/') || text.ends_with('/') || text.find("//") != std::string::npos)
      Fail(value, Quoted(text) + " has an empty level");
    return text;
  }

  // mqtt.instance: one topic level. Not "state" nor "availability", whose
  // status topics would be those of a meter named "status".
  std::string Instance(const TValue& value) const {
    std::string text = Topic(value);
    if (text.find('/') != std::string::npos)
      Fail(value, Quoted(text) + " holds a /: give one topic level such as site-1");
    if (text == "state" || text == "availability")
      Fail(value, Quoted(text) + " is the topic of a meter named status: give another name");
    return text;
  }

  bool Bool(const TValue& value) const {
    const std::string text = Scalar(value);
    if (text != "true" && text != "false") Fail(value, Quoted(text) + " is not true or false");
    return text == "true";
  }

  // The text of the file a value names; an error there when it cannot be read.
  std::string ReadNamedFile(const TValue& value, const fs::path& path, std::size_t limit) const {
    try {
      return ReadFile(path, limit);
    } catch (const ETzConfig& e) {
      Fail(value, e.what());
    }
  }

  // The text of a file that holds a secret; an error there when others may read it.
  std::string ReadSecretFile(const TValue& value, const fs::path& path) const {
    std::string text = ReadNamedFile(value, path, MaxKeyFileBytes);
    std::optional<std::string> fault;
    try {
      fault = SecretFileFault(path);
    } catch (const ETzConfig& e) {
      Fail(value, e.what());
    }
    if (fault) Fail(value, *fault);
    return text;
  }

  // Runs `parse`, turning the ETzUsage of a shared parser into an error at `value`.
  template <typename TParse>
  void Usage(const TValue& value, TParse parse) const {
    try {
      parse();
    } catch (const ETzUsage& e) {
      Fail(value, e.what());
    }
  }

  void Add(TMeterSet& meters, TPollMeter meter, const TValue& entry) const {
    Usage(entry, [&] { meters.Add(std::move(meter), FFile + ":" + std::to_string(entry.Line)); });
  }

  void AddTargetsFile(TMeterSet& meters, const TValue& entry, milliseconds interval) const {
    const fs::path path = Path(entry);
    const std::string shown = path.string();
    const std::string text = ReadNamedFile(entry, path, MaxListFileBytes);
    if (path.extension() == ".json") {
      AddFileSd(meters, text, shown, interval);
      return;
    }
    std::istringstream in(text);
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      const std::string origin = shown + ":" + std::to_string(++number);
      try {
        if (auto target = ParseTargetLine(line)) {
          TPollMeter meter;
          static_cast<TMeterTarget&>(meter) = std::move(*target);
          meter.Interval = interval;
          meters.Add(std::move(meter), origin);
        }
      } catch (const ETzUsage& e) {
        throw ETzConfig(origin + ": " + e.what());
      }
    }
  }

  // Prometheus file_sd: [{"targets": ["HOST:PORT", ...], "labels": {"k": "v"}}, ...];
  // the labels name and net are the meter's name and network number.
  static void AddFileSd(TMeterSet& meters, const std::string& text, const std::string& shown,
                        milliseconds interval) {
    nlohmann::json groups;
    try {
      groups = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      // A syntax error, or a number too large for a double (out_of_range).
      const std::string_view what = e.what();
      const std::size_t tag = what.find("] ");
      throw ETzConfig(shown + ": " +
                      std::string(tag == std::string_view::npos ? what : what.substr(tag + 2)));
    }
    const auto fail = [&](const std::string& key, const std::string& why) {
      throw ETzConfig(shown + ": " + (key.empty() ? "" : key + ": ") + why);
    };
    if (!groups.is_array()) fail("", "must be a list of {\"targets\": [...], \"labels\": {...}}");
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto& group = groups[g];
      const std::string at = "[" + std::to_string(g) + "]";
      if (!group.is_object()) fail(at, "must be an object with \"targets\" and \"labels\"");
      for (const auto& [key, value] : group.items()) {
        if (key != "targets" && key != "labels")
          fail(at + "." + key, "unknown key (known here: targets, labels)");
      }
      TPollMeter common;
      common.Interval = interval;
      std::optional<std::string> name;
      if (const auto labels = group.find("labels"); labels != group.end()) {
        if (!labels->is_object()) fail(at + ".labels", "must be an object of texts");
        for (const auto& [key, value] : labels->items()) {
          const std::string where = at + ".labels." + Shown(key);
          if (!value.is_string()) fail(where, "must be a text");
          const auto& label = value.get_ref<const std::string&>();
          try {
            if (key == "name") {
              CheckName(label);
              name = label;
            } else if (key == "net") {
              common.Net = NetNumber(label);
            } else {
              CheckLabel(key, label);
              common.Labels.emplace(key, label);
            }
          } catch (const ETzUsage& e) {
            fail(where, e.what());
          }
        }
      }
      const auto targets = group.find("targets");
      if (targets == group.end() || !targets->is_array())
        fail(at + ".targets", "give a list of \"HOST:PORT\"");
      for (std::size_t t = 0; t < targets->size(); ++t) {
        const std::string where = at + ".targets[" + std::to_string(t) + "]";
        const auto& target = (*targets)[t];
        if (!target.is_string()) fail(where, "must be a text \"HOST:PORT\"");
        TPollMeter meter = common;
        try {
          meter.Endpoint = ParseMeterAddress(target.get_ref<const std::string&>());
          meter.Name = name ? *name : EndpointText(meter.Endpoint);
          meters.Add(std::move(meter), shown + ": " + where);
        } catch (const ETzUsage& e) {
          fail(where, e.what());
        }
      }
    }
  }

  fs::path FPath;
  std::string FFile;  // as given, for messages
  fs::path FFolder;   // absolute
};

}  // namespace

std::vector<std::string> KeepRestartOnly(TPollConfig& next, const TPollConfig& running) {
  std::vector<std::string> changes;
  KeepRunning(next.Http, running.Http, HttpRestartOnly, changes);
  KeepRunning(next.History, running.History, HistoryRestartOnly, changes);
  KeepRunning(next.Mqtt, running.Mqtt, MqttRestartOnly, changes);
  return changes;
}

TPollConfig ParsePollConfig(const fs::path& path) {
  return TConfigParser(path).Parse();
}

std::optional<milliseconds> ParseDuration(std::string_view text) {
  if (text == "0") return milliseconds(0);
  struct TUnit {
    std::string_view Suffix;
    std::int64_t Ms;
  };
  // In the order they must come.
  static constexpr TUnit Units[] = {
      {"y", 365 * 86400000LL}, {"w", 7 * 86400000LL}, {"d", 86400000LL}, {"h", 3600000LL},
      {"m", 60000LL},          {"s", 1000LL},         {"ms", 1LL}};
  constexpr std::int64_t Max = 100 * 365 * 86400000LL;
  std::int64_t total = 0;
  const TUnit* next = std::begin(Units);  // units before it were given or skipped
  std::size_t at = 0;
  if (text.empty()) return std::nullopt;
  while (at < text.size()) {
    const std::size_t digits = text.find_first_not_of("0123456789", at);
    if (digits == at || digits == std::string_view::npos) return std::nullopt;
    const auto number = ParseWhole(text.substr(at, digits - at), 0, Max);
    const std::string_view rest = text.substr(digits);
    const auto* unit = std::find_if(next, std::end(Units), [&](const TUnit& u) {
      return rest.starts_with(u.Suffix) && !(u.Suffix == "m" && rest.starts_with("ms"));
    });
    if (!number || unit == std::end(Units) || *number > (Max - total) / unit->Ms)
      return std::nullopt;
    total += *number * unit->Ms;
    next = unit + 1;
    at = digits + unit->Suffix.size();
  }
  return milliseconds(total);
}

}  // namespace tezora
