#pragma once

// The meters of tezora-poll's configuration, inline or from targets files.
// Every field takes effect at a reload.

#include <chrono>
#include <map>
#include <string>

#include "poll/config/uPollingSection.h"
#include "reading/uTargets.h"

namespace tezora {

struct TPollMeter : TMeterTarget {
  std::chrono::milliseconds Interval = DefaultPollInterval;  // its own, or the file's
  std::map<std::string, std::string> Labels;                 // name -> any UTF-8 value
};

}  // namespace tezora
