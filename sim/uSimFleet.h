#pragma once

// Simulated meters served together: each listens on its own port with its own
// configuration, and one thread with one event loop serves them all, so that
// a single process can stand in for thousands of meters.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/uSimConfig.h"

namespace tezora::sim {

class TSimFleet {
 public:
  // Every meter is listening when it returns. Raises Exception, with none
  // listening, when one cannot listen or open its log. Meters that share a
  // log file share one stream; with more than one meter each log line names
  // the meter ("127.0.0.1:4001") after its time.
  explicit TSimFleet(std::vector<TSimConfig> configs);
  ~TSimFleet();
  TSimFleet(const TSimFleet&) = delete;
  TSimFleet& operator=(const TSimFleet&) = delete;

  [[nodiscard]] std::size_t Size() const;
  // The port each meter listens on, in the order of the configurations.
  [[nodiscard]] const std::vector<std::uint16_t>& Ports() const;
  // The request lines meter `meter` received so far (the latest KeptRequests
  // of its configuration), in order, without their line ends.
  [[nodiscard]] std::vector<std::string> Requests(std::size_t meter) const;
  // Closes every listener and connection at once; later calls do nothing.
  void Stop();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace tezora::sim
