#pragma once

// The configuration of tezora-poll: a YAML file naming the HTTP endpoint, the
// schedule, the history and the meters, inline or in targets files
// (tezora-read's format, or Prometheus file_sd JSON for a name ending in
// ".json"). Parsing reads the files and nothing else, so reloading is parsing
// again: a failure raises before anything is returned, and the caller keeps
// the configuration it has.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uMeterLink.h"
#include "uProbeConfig.h"
#include "uTargets.h"
#include "uTezoraException.h"

namespace tezora {

// A configuration that cannot be taken; the message is "FILE:LINE: KEY: why"
// ("poll.yaml:7: meters[2].net: 120 is not a network number from 0 to 99").
class EConfig : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr std::chrono::milliseconds DefaultPollInterval{15000};
inline constexpr std::chrono::milliseconds MinPollInterval{100};
inline constexpr std::chrono::milliseconds MaxPollInterval{std::chrono::hours(24)};
inline constexpr std::size_t MinPollConcurrency = 1;
inline constexpr std::size_t DefaultPollConcurrency = 256;
inline constexpr std::size_t MaxPollConcurrency = 100000;
inline constexpr std::chrono::milliseconds MinPollTimeout{1};
inline constexpr std::chrono::milliseconds MaxPollTimeout{std::chrono::minutes(10)};
// Shorter than this is taken for a mistake ("6m" is six minutes, not months).
inline constexpr std::chrono::milliseconds MinRetention{std::chrono::hours(1)};

struct TPollMeter : TMeterTarget {
  std::chrono::milliseconds Interval = DefaultPollInterval;  // its own, or the file's
  std::map<std::string, std::string> Labels;                 // name -> any UTF-8 value
};

struct TTlsFiles {
  std::filesystem::path Cert;
  std::filesystem::path Key;
};

inline constexpr std::size_t DefaultMqttQueueLimit = 10000;
inline constexpr std::size_t MaxMqttQueueLimit = 1000000;

// The MQTT output: one broker, the topics' prefix and Home Assistant's discovery.
struct TMqttConfig {
  std::string Host;  // a host name or address, without brackets
  std::uint16_t Port = 0;
  bool Tls = false;                             // mqtts://
  std::optional<std::filesystem::path> CaFile;  // none: the system's certificate authorities
  std::optional<std::string> Username;
  std::optional<std::string> Password;  // as given or read from password_file; never logged
  std::string Base = "tezora";          // a topic: levels split by "/", no wildcards
  bool RetainState = false;
  bool HomeAssistant = false;
  std::string DiscoveryPrefix = "homeassistant";
  std::size_t QueueLimit = DefaultMqttQueueLimit;  // readings waiting while the broker is away
  // Names the daemon's own status topic, <base>/status/<instance>, and marks
  // what it owns on the broker; none: <base>/status. One topic level.
  std::optional<std::string> Instance;

  friend bool operator==(const TMqttConfig&, const TMqttConfig&) = default;
};

// The HTTP endpoint's connections: at most MaxConnections at once, of which
// at most MaxConnectionsPerClient from one client address; a request's header
// must arrive within HeaderTimeout, and a keep-alive connection may wait for
// its next request IdleTimeout at most.
inline constexpr std::size_t DefaultHttpConnections = 512;
inline constexpr std::size_t MaxHttpConnections = 65536;
inline constexpr std::size_t DefaultHttpConnectionsPerClient = 64;
inline constexpr std::chrono::milliseconds DefaultHeaderTimeout{10000};
inline constexpr std::chrono::milliseconds DefaultIdleTimeout{60000};

struct THttpLimits {
  std::size_t MaxConnections = DefaultHttpConnections;
  std::size_t MaxConnectionsPerClient = DefaultHttpConnectionsPerClient;
  std::chrono::milliseconds HeaderTimeout = DefaultHeaderTimeout;
  std::chrono::milliseconds IdleTimeout = DefaultIdleTimeout;

  friend bool operator==(const THttpLimits&, const THttpLimits&) = default;
};

// A dearer hash makes each login that is not remembered take a second or
// more of a core: a few wrong passwords would hold the endpoint.
inline constexpr int MaxBcryptCost = 12;

struct TPollConfig {
  // The HTTP endpoint: an IP address, without brackets; by default this
  // machine only.
  std::string ListenAddress = "127.0.0.1";
  std::uint16_t ListenPort = 9464;
  std::chrono::milliseconds Interval = DefaultPollInterval;
  std::size_t Concurrency = DefaultPollConcurrency;
  TLinkTimeouts Timeouts;
  std::optional<std::filesystem::path> History;  // none: no history
  std::chrono::milliseconds Retention{0};        // 0: readings are kept for ever
  // Those of `meters` in their order, then those of each targets file. Names
  // are unique, and so is each address, port and network number.
  std::vector<TPollMeter> Meters;
  std::map<std::string, std::string> Users;  // basic auth: user -> bcrypt hash; none: open
  std::optional<TTlsFiles> Tls;
  std::optional<TMqttConfig> Mqtt;  // none: no MQTT output
  TProbeConfig Probe;
  THttpLimits Http;
  bool Lifecycle = true;  // POST /-/reload; false: 403
};

// What a reload cannot change, in this order: the listen address and port,
// the TLS files, the http settings, the history and the MQTT output. Puts
// the running ones back into `next` and says, for the log, which of them the
// new configuration would have changed: "the new history takes effect at
// restart".
[[nodiscard]] std::vector<std::string> KeepRestartOnly(TPollConfig& next,
                                                       const TPollConfig& running);

// The configuration in the YAML file at `path`, with the paths it names made
// absolute against the file's folder. Raises EConfig on anything wrong in it
// or in its targets files, unknown keys included, and when it or a file it
// names is not a regular file within its bound (see uBoundedFile.h).
[[nodiscard]] TPollConfig ParsePollConfig(const std::filesystem::path& path);

// A duration as Prometheus writes one: units y (365 d), w, d, h, m, s, ms from
// the largest down, each at most once ("1m30s", "500ms"), or "0". Nothing for
// any other text or for more than a hundred years.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace tezora
