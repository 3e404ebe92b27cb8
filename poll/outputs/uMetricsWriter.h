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

  // HELP and TYPE of a family (and its UNIT in OpenMetrics, from the name);
  // `name` as its samples have it, a counter's with _total.
  virtual void Family(std::string_view name, TMetricKind kind, std::string_view help) = 0;
  // A sample without labels of the family just begun.
  virtual void Sample(std::string_view name, std::uint64_t value) = 0;
};

// What has figures of its own for /metrics.
class TFiguresSource {
 public:
  virtual ~TFiguresSource() = default;
  virtual void WriteFigures(TMetricsWriter& writer) const = 0;
};

}  // namespace tezora
