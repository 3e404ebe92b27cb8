#pragma once

// The Prometheus text of the fleet's state for /metrics and /probe: the text
// format 0.0.4, or OpenMetrics 1.0.0 when the scraper asks for it.
//
// The samples carry no timestamps: a value is the last one read, cached
// between polls, and Prometheus stamps it with the scrape. A value that a poll
// did not give is kept for a few polls, so that one lost reply leaves no gap;
// after MissedPollsToDrop missed polls in a row its series disappears
// (tezora_up 0 stays). A value never read is absent, never 0.
//
// Single-threaded: the event loop's thread updates and renders.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "poll/fleet/uFleet.h"
#include "poll/outputs/uMetricsWriter.h"
#include "reading/uMeterReading.h"

namespace tezora {

// The same samples either way. OpenMetrics names a counter's family without
// _total, types tezora_poll_build_info as info, gives the unit of the
// families whose names end with one, writes the histogram's whole bounds as
// "1.0" and ends with # EOF.
enum class TMetricsFormat { Text, OpenMetrics };

// The Content-Type of each format.
inline constexpr std::string_view MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view OpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
[[nodiscard]] std::string_view ContentType(TMetricsFormat format);

// meter="name",key="value"... escaped, as the samples of the meter carry it.
[[nodiscard]] std::string MeterLabelText(const TMeterState& meter);

// The text of /metrics, rendered again at each scrape. Each meter's label
// text is kept from one scrape to the next until its labels change.
class TMetricsRenderer {
 public:
  // Every meter's families, then the daemon's, with each output's own after
  // the daemon's build, in the order given. Replaces the contents of `out`,
  // whose capacity is reused from one scrape to the next.
  void Render(const TFleet& fleet, std::span<const TFiguresSource* const> outputs, std::string& out,
              TMetricsFormat format = TMetricsFormat::Text);
  // Without outputs.
  void Render(const TFleet& fleet, std::string& out, TMetricsFormat format = TMetricsFormat::Text);

 private:
  // By the fleet's index of each meter, with the revision of the labels
  // each text was made of; a meter added or removed moves the ones after it,
  // whose revisions then differ.
  std::vector<std::uint64_t> FRevisions;
  std::vector<std::string> FLabelTexts;
};

// The same, once, with no text kept.
void RenderMetrics(const TFleet& fleet, std::span<const TFiguresSource* const> outputs,
                   std::string& out, TMetricsFormat format = TMetricsFormat::Text);
void RenderMetrics(const TFleet& fleet, std::string& out,
                   TMetricsFormat format = TMetricsFormat::Text);

// The text of /probe: the meter families of one reading, without the meter
// label (Prometheus adds the target's labels) and without the schedule's
// figures; its failures are the gauge tezora_read_errors, not the counter.
void RenderProbe(const TMeterReading& reading, std::string& out,
                 TMetricsFormat format = TMetricsFormat::Text);

}  // namespace tezora
