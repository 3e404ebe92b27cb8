#pragma once

// A simulated meter on real TCP: answers the four read commands with valid
// packets, or misbehaves on purpose in one of its fault modes. Runs on its own
// thread from construction until destruction: a fleet of one.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/uSimConfig.h"
#include "sim/uSimFleet.h"

namespace tezora::sim {

class TSimMeter {
 public:
  explicit TSimMeter(TSimConfig config)  // listening when it returns
      : FFleet(Single(std::move(config))) {}

  [[nodiscard]] std::uint16_t Port() const { return FFleet.Ports().front(); }
  // Every request line received so far (the latest KeptRequests), in order,
  // without its line end.
  [[nodiscard]] std::vector<std::string> Requests() const { return FFleet.Requests(0); }
  void Stop() { FFleet.Stop(); }

 private:
  static std::vector<TSimConfig> Single(TSimConfig config) {
    std::vector<TSimConfig> configs;
    configs.push_back(std::move(config));
    return configs;
  }

  TSimFleet FFleet;
};

}  // namespace tezora::sim
