#pragma once

// Which retained topics a daemon clears when it connects: those of meters it
// no longer has. MQTT has no owner of a retained message, so a discovery
// config names its owner by the status topic in its availability list
// (<base>/status, or <base>/status/<instance>): that is the topic its entities
// depend on, and it never enters unique_id, so that a meter moved to another
// daemon keeps its Home Assistant entity and history.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tezora {

// The retained messages found under a daemon's topics after it subscribed.
struct TRetainedFound {
  std::map<std::string, std::string, std::less<>> Configs;  // discovery topic -> payload
  std::set<std::string, std::less<>> MeterTopics;           // <base>/<id>/availability and /state
};

// What a daemon publishes now.
struct TMqttOwned {
  std::string StatusTopic;
  // Without an instance, meter topics that no config names are its own too:
  // those of a daemon without discovery, or of one from before instances.
  bool ClaimsUnnamed = false;
  std::set<std::string, std::less<>> Configs;      // its discovery topics
  std::set<std::string, std::less<>> MeterTopics;  // its meters' availability and state
};

// Whether a discovery payload lists `statusTopic` among its availability topics.
[[nodiscard]] bool NamesOwner(std::string_view payload, std::string_view statusTopic);

// The topics to clear, in order: configs of the owner that it no longer
// publishes, then meter topics that such a config names, or that no config
// names when it ClaimsUnnamed. A topic that another owner's config names, or
// that the owner publishes, is never among them.
[[nodiscard]] std::vector<std::string> StaleTopics(const TRetainedFound& found,
                                                   const TMqttOwned& owned);

}  // namespace tezora
