#pragma once

// The MQTT section of tezora-poll's configuration: one broker, the topics'
// prefix and Home Assistant's discovery.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "poll/config/uRestartOnly.h"

namespace tezora {

inline constexpr std::size_t DefaultMqttQueueLimit = 10000;
inline constexpr std::size_t MaxMqttQueueLimit = 1000000;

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

// The section as the configuration holds it: none, no MQTT output.
using TMqttSection = std::optional<TMqttConfig>;

// The publisher connects once: the whole section takes effect at restart.
inline constexpr std::array MqttRestartOnly{
    RestartOnlySection<TMqttSection>("the new MQTT output takes effect at restart"),
};

}  // namespace tezora
