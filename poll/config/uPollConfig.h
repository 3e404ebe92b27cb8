#pragma once

// The configuration of tezora-poll: a YAML file naming the HTTP endpoint, the
// schedule, the history and the meters, inline or in targets files
// (tezora-read's format, or Prometheus file_sd JSON for a name ending in
// ".json"). Parsing reads the files and nothing else, so reloading is parsing
// again: a failure raises before anything is returned, and the caller keeps
// the configuration it has.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "poll/config/uHistorySection.h"
#include "poll/config/uHttpSection.h"
#include "poll/config/uMetersSection.h"
#include "poll/config/uMqttSection.h"
#include "poll/config/uPollingSection.h"
#include "poll/config/uProbeConfig.h"
#include "protocol/uTezoraException.h"

namespace tezora {

// A configuration that cannot be taken; the message is "FILE:LINE: KEY: why"
// ("poll.yaml:7: meters[2].net: 120 is not a network number from 0 to 99").
class ETzConfig : public Exception {
 public:
  using Exception::Exception;
};

// The sections side by side; each states its defaults, and those that take
// effect only at restart say which of their fields do.
struct TPollConfig {
  THttpSection Http;
  TPollingSection Polling;
  THistorySection History;
  // Those of `meters` in their order, then those of each targets file. Names
  // are unique, and so is each address, port and network number.
  std::vector<TPollMeter> Meters;
  TMqttSection Mqtt;  // none: no MQTT output
  TProbeConfig Probe;
};

// What a reload cannot change, as each section lists it (HttpRestartOnly,
// HistoryRestartOnly, MqttRestartOnly), in this order: the listen address
// and port, the TLS files, the http settings, the history and the MQTT
// output. Puts the running ones back into `next` and says, for the log,
// which of them the new configuration would have changed: "the new history
// takes effect at restart".
[[nodiscard]] std::vector<std::string> KeepRestartOnly(TPollConfig& next,
                                                       const TPollConfig& running);

// The configuration in the YAML file at `path`, with the paths it names made
// absolute against the file's folder. Raises ETzConfig on anything wrong in it
// or in its targets files, unknown keys included, and when it or a file it
// names is not a regular file within its bound (see uBoundedFile.h).
[[nodiscard]] TPollConfig ParsePollConfig(const std::filesystem::path& path);

// A duration as Prometheus writes one: units y (365 d), w, d, h, m, s, ms from
// the largest down, each at most once ("1m30s", "500ms"), or "0". Nothing for
// any other text or for more than a hundred years.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace tezora
