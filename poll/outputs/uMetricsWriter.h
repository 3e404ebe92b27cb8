#pragma once

// How an output writes its own families into /metrics: the renderer of the
// fleet implements it, in whichever format the scraper asked for, and asks
// each output in turn, so that an output's families live with the output.

#include <cstdint>
#include <string_view>

namespace tezora {

enum class TMetricKind { Gauge, Counter };

class TMetricsWriter {
 public:
  virtual ~TMetricsWriter() = default;

  // A family of one sample without labels: its HELP and TYPE (and its UNIT
  // in OpenMetrics, from the name), then the sample. `name` as the sample
  // has it, a counter's with _total.
  virtual void Figure(std::string_view name, TMetricKind kind, std::string_view help,
                      std::uint64_t value) = 0;
};

// What has figures of its own for /metrics.
class TFiguresSource {
 public:
  virtual ~TFiguresSource() = default;
  virtual void WriteFigures(TMetricsWriter& writer) const = 0;
};

}  // namespace tezora
