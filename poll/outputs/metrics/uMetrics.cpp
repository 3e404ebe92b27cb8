#include "poll/outputs/metrics/uMetrics.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <utility>

namespace tezora {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// `\`, `"` and a line feed escaped, as a label value needs; HELP text escapes
// only the first and the last.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Room for an int64 times 3600 with a sign, a point and MaxPaddingZeros zeros.
constexpr int MaxPaddingZeros = MaxPublishedDecimals;
using TNumberBuffer = std::array<char, 64>;

// The exact decimal magnitude / 10^decimals without trailing zeros after the
// point ("230.1", "0.05", "3600"); no binary fraction is involved, so nothing
// is rounded. Empty when it would not fit the buffer.
std::string_view DecimalText(bool negative, std::uint64_t magnitude, int decimals,
                             TNumberBuffer& buffer) {
  if (decimals > MaxPaddingZeros || decimals < -MaxPaddingZeros) return {};
  char* out = buffer.data();
  if (magnitude == 0) {
    *out = '0';
    return {buffer.data(), 1};
  }
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  for (; decimals > 0 && end[-1] == '0'; --decimals) --end;
  const auto count = end - digits;
  if (negative) *out++ = '-';
  if (decimals <= 0) {
    out = std::copy(digits, end, out);
    out = std::fill_n(out, -decimals, '0');
  } else if (count > decimals) {
    out = std::copy(digits, end - decimals, out);
    *out++ = '.';
    out = std::copy(end - decimals, end, out);
  } else {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, decimals - count, '0');
    out = std::copy(digits, end, out);
  }
  return {buffer.data(), static_cast<std::size_t>(out - buffer.data())};
}

std::string_view CountText(std::uint64_t count, TNumberBuffer& buffer) {
  return DecimalText(false, count, 0, buffer);
}

std::string_view SecondsText(nanoseconds duration, TNumberBuffer& buffer) {
  const auto ns = std::max<std::int64_t>(duration.count(), 0);
  return DecimalText(false, static_cast<std::uint64_t>(ns), 9, buffer);
}

std::string_view TimestampText(TWallClock::time_point when, TNumberBuffer& buffer) {
  const std::int64_t ms = std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::uint64_t magnitude =
      ms < 0 ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
  return DecimalText(ms < 0, magnitude, 3, buffer);
}

constexpr std::uint64_t JoulesPerWattHour = 3600;

// A value in its family's base unit: an energy's kWh as joules. The
// acceptance step lets only a Publishable value through, so it fits.
std::string_view ValueText(const TValueRow& row, TMeterValue value, TNumberBuffer& buffer) {
  // Unsigned, so that the smallest int64 has a magnitude too.
  std::uint64_t magnitude = value.Raw < 0 ? 0 - static_cast<std::uint64_t>(value.Raw)
                                          : static_cast<std::uint64_t>(value.Raw);
  int decimals = value.Decimals;
  if (row.Quantity == TQuantity::Energy) {
    magnitude *= JoulesPerWattHour;
    decimals -= 3;  // kWh to Wh
  }
  return DecimalText(value.Raw < 0, magnitude, decimals, buffer);
}

static_assert([] {
  for (const TValueRow& row : MeterValues)
    if (row.Quantity == TQuantity::Energy && row.Unit != "kWh") return false;
  return true;
}());

// Info is a gauge of the value 1 in the text format.
enum class TKind { Gauge, Counter, Histogram, Info };

struct TFamily {
  std::string_view Name;  // as its samples have it, a counter's with _total
  TKind Kind;
  std::string_view Help;
};

std::string_view TypeName(TKind kind, TMetricsFormat format) {
  switch (kind) {
    case TKind::Gauge:
      return "gauge";
    case TKind::Counter:
      return "counter";
    case TKind::Histogram:
      return "histogram";
    case TKind::Info:
      return format == TMetricsFormat::OpenMetrics ? "info" : "gauge";
  }
  return "unknown";
}

// The name of a family in OpenMetrics: without the suffix of its samples
// that its type implies.
std::string_view OpenMetricsName(const TFamily& family) {
  const std::string_view suffix = family.Kind == TKind::Counter ? "_total"
                                  : family.Kind == TKind::Info  ? "_info"
                                                                : "";
  std::string_view name = family.Name;
  if (!suffix.empty() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return name;
}

// The base unit that an OpenMetrics family name ends with, if any.
std::string_view UnitOf(std::string_view familyName) {
  for (const std::string_view unit : {"seconds", "volts", "amperes", "joules"})
    if (familyName.size() > unit.size() && familyName.ends_with(unit) &&
        familyName[familyName.size() - unit.size() - 1] == '_')
      return unit;
  return {};
}

// The families of a meter, as /metrics or /probe names and explains them.
struct TMeterFamilies {
  TFamily Up;
  TFamily Duration;
  TFamily Errors;
  TFamily LastSuccess;
  std::optional<TFamily> Missed;  // a figure of the schedule
  std::array<TFamily, 4> Values;  // by TQuantity
};

// The words of each value family, by TQuantity.
constexpr std::array<std::string_view, 4> ValueWords{
    "Phase voltage", "Phase current", "Phase power factor",
    "Energy register of the three-tariff (count 3) or two-tariff (count 2) count"};

// The value families with the HELP texts `helps`, by TQuantity.
std::array<TFamily, 4> ValueFamilies(const std::array<std::string, 4>& helps) {
  return {{
      {"tezora_voltage_volts", TKind::Gauge, helps[0]},
      {"tezora_current_amperes", TKind::Gauge, helps[1]},
      {"tezora_power_factor", TKind::Gauge, helps[2]},
      {"tezora_energy_joules_total", TKind::Counter, helps[3]},
  }};
}

// Each value's words followed by `after`.
std::array<std::string, 4> ValueHelps(const std::string& after) {
  std::array<std::string, 4> helps;
  for (std::size_t i = 0; i < helps.size(); ++i) helps[i] = std::string(ValueWords[i]) + after;
  return helps;
}

// Those of /metrics: the last polls of the schedule, values cached between them.
const TMeterFamilies& PolledFamilies() {
  static const std::array<std::string, 4> helps =
      ValueHelps(" at the meter's last poll that read it; cached, so no timestamp; gone after " +
                 std::to_string(MissedPollsToDrop) + " polls in a row without it.");
  static const TMeterFamilies families{
      {"tezora_up", TKind::Gauge,
       "1 when the meter's last poll connected and read at least one group of values, else 0."},
      {"tezora_read_duration_seconds", TKind::Gauge, "How long the meter's last poll took."},
      {"tezora_read_errors_total", TKind::Counter,
       "Failures polling the meter, by stage: connect (not reached), or one per group of values "
       "left unread by a broken connection, a time-out, a bad packet or an unusable reply (also "
       "a value held back: an energy below the last one, or one that cannot be published)."},
      {"tezora_last_success_timestamp_seconds", TKind::Gauge,
       "When the meter's last poll with tezora_up 1 started, in seconds since the epoch."},
      TFamily{"tezora_missed_polls", TKind::Gauge, "Polls in a row with tezora_up 0."},
      ValueFamilies(helps)};
  return families;
}

// Those of /probe: one reading, so its failures are a gauge (rate() of a
// counter that starts again with every probe would always be 0).
const TMeterFamilies& ProbeFamilies() {
  static const std::array<std::string, 4> helps =
      ValueHelps(" as this probe read it; absent when it was not read.");
  static const TMeterFamilies families{
      {"tezora_up", TKind::Gauge,
       "1 when this probe connected and read at least one group of values, else 0."},
      {"tezora_read_duration_seconds", TKind::Gauge, "How long this probe's reading took."},
      {"tezora_read_errors", TKind::Gauge,
       "Failures of this probe's reading, by stage: connect (not reached), or one per group of "
       "values left unread by a broken connection, a time-out, a bad packet or an unusable "
       "reply."},
      {"tezora_last_success_timestamp_seconds", TKind::Gauge,
       "When this probe's reading started, in seconds since the epoch; only with tezora_up 1."},
      std::nullopt,
      ValueFamilies(helps)};
  return families;
}

// By TPanel.
constexpr std::array<std::string_view, PanelCount> ValueLabels{
    R"(phase="a")",
    R"(phase="b")",
    R"(phase="c")",
    R"(phase="a")",
    R"(phase="b")",
    R"(phase="c")",
    R"(phase="a")",
    R"(phase="b")",
    R"(phase="c")",
    R"(count="3",tariff="1")",
    R"(count="3",tariff="2")",
    R"(count="3",tariff="3")",
    R"(count="2",tariff="1")",
    R"(count="2",tariff="2")",
};

const std::array<std::string, ErrorStageCount>& StageLabels() {
  static const std::array<std::string, ErrorStageCount> labels = [] {
    std::array<std::string, ErrorStageCount> texts;
    for (std::size_t i = 0; i < ErrorStageCount; ++i)
      texts[i] = "stage=\"" + std::string(ErrorStageName(static_cast<TErrorStage>(i))) + '"';
    return texts;
  }();
  return labels;
}

constexpr TFamily MetersFamily{"tezora_poll_meters", TKind::Gauge, "Meters the daemon polls."};
constexpr TFamily InFlightFamily{"tezora_poll_reads_in_flight", TKind::Gauge,
                                 "Readings of meters running now."};
// A histogram rather than a summary: its buckets add up across daemons and
// over any range in PromQL, and observing is a few compares with no sliding
// window; a summary's quantiles can be neither aggregated nor re-cut.
constexpr TFamily LagFamily{"tezora_poll_lag_seconds", TKind::Histogram,
                            "How late readings started versus their schedule."};
constexpr std::string_view LagBuckets = "tezora_poll_lag_seconds_bucket";
constexpr std::string_view LagSum = "tezora_poll_lag_seconds_sum";
constexpr std::string_view LagCount = "tezora_poll_lag_seconds_count";

// le="0.005" ... le="+Inf"; OpenMetrics wants whole numbers as "1.0".
const std::array<std::string, TLagHistogram::Bounds.size() + 1>& BoundLabels(
    TMetricsFormat format) {
  using TLabels = std::array<std::string, TLagHistogram::Bounds.size() + 1>;
  static const std::array<TLabels, 2> labels = [] {
    std::array<TLabels, 2> texts;
    TNumberBuffer number;
    for (std::size_t i = 0; i < TLagHistogram::Bounds.size(); ++i) {
      const auto ms = static_cast<std::uint64_t>(TLagHistogram::Bounds[i].count());
      const std::string bound(DecimalText(false, ms, 3, number));
      texts[0][i] = "le=\"" + bound + '"';
      texts[1][i] = "le=\"" + bound + (bound.find('.') == std::string::npos ? ".0" : "") + '"';
    }
    texts[0].back() = texts[1].back() = "le=\"+Inf\"";
    return texts;
  }();
  return labels[format == TMetricsFormat::OpenMetrics ? 1 : 0];
}

constexpr TFamily BuildFamily{"tezora_poll_build_info", TKind::Info,
                              "The daemon's version in its label; always 1."};
constexpr TFamily StartFamily{"tezora_poll_start_time_seconds", TKind::Gauge,
                              "When the daemon started, in seconds since the epoch."};
constexpr TFamily BusPassFamily{
    "tezora_poll_bus_pass_seconds", TKind::Gauge,
    "How long the last pass over a bus (meters sharing one gateway or serial line) took."};

// The longest sample line besides its labels, for the first reservation.
constexpr std::size_t SampleRoom = 100;
constexpr std::size_t MeterSamples = 9 + PanelCount;

class TWriter {
 public:
  TWriter(std::string& out, TMetricsFormat format) : FOut(out), FFormat(format) {}

  [[nodiscard]] TMetricsFormat Format() const noexcept { return FFormat; }

  void Header(const TFamily& family) {
    const bool open = FFormat == TMetricsFormat::OpenMetrics;
    const std::string_view name = open ? OpenMetricsName(family) : family.Name;
    FOut.append("# HELP ").append(name).append(" ");
    // OpenMetrics escapes HELP as a label value; the text format leaves `"`.
    AppendEscaped(FOut, family.Help, open);
    FOut.append("\n# TYPE ").append(name).append(" ").append(TypeName(family.Kind, FFormat));
    FOut += '\n';
    if (const std::string_view unit = UnitOf(name); open && !unit.empty())
      FOut.append("# UNIT ").append(name).append(" ").append(unit) += '\n';
  }

  // The end of the exposition, which OpenMetrics marks.
  void End() {
    if (FFormat == TMetricsFormat::OpenMetrics) FOut.append("# EOF\n");
  }

  // name{meterLabels,ownLabels} value; without braces when both are empty.
  void Sample(std::string_view name, std::string_view meterLabels, std::string_view ownLabels,
              std::string_view value) {
    FOut.append(name);
    if (!meterLabels.empty() || !ownLabels.empty()) {
      FOut += '{';
      FOut.append(meterLabels);
      if (!meterLabels.empty() && !ownLabels.empty()) FOut += ',';
      FOut.append(ownLabels).append("} ");
    } else {
      FOut += ' ';
    }
    FOut.append(value) += '\n';
  }

  void Sample(std::string_view name, std::string_view value) { Sample(name, {}, {}, value); }

 private:
  std::string& FOut;
  TMetricsFormat FFormat;
};

// What an output writes through.
class TOutputWriter final : public TMetricsWriter {
 public:
  explicit TOutputWriter(TWriter& writer) : FWriter(writer) {}

  void Figure(std::string_view name, TMetricKind kind, std::string_view help,
              std::uint64_t value) override {
    FWriter.Header({name, kind == TMetricKind::Counter ? TKind::Counter : TKind::Gauge, help});
    TNumberBuffer number;
    FWriter.Sample(name, CountText(value, number));
  }

 private:
  TWriter& FWriter;
};

// Each family grouped over all meters, with their label texts by index, or
// none when `labelTexts` is empty.
void RenderMeterFamilies(TWriter& writer, const TMeterFamilies& families,
                         std::span<const TMeterState> meters,
                         std::span<const std::string> labelTexts) {
  const auto labels = [labelTexts](std::size_t meter) {
    return labelTexts.empty() ? std::string_view{} : std::string_view(labelTexts[meter]);
  };
  TNumberBuffer number;

  writer.Header(families.Up);
  for (std::size_t m = 0; m < meters.size(); ++m)
    if (meters[m].Polled())
      writer.Sample(families.Up.Name, labels(m), {}, meters[m].Up() ? "1" : "0");

  writer.Header(families.Duration);
  for (std::size_t m = 0; m < meters.size(); ++m)
    if (meters[m].Polled())
      writer.Sample(families.Duration.Name, labels(m), {},
                    SecondsText(meters[m].ReadDuration(), number));

  // Every stage from the start, so that rate() sees the first error.
  writer.Header(families.Errors);
  const auto& stageLabels = StageLabels();
  for (std::size_t m = 0; m < meters.size(); ++m)
    for (std::size_t stage = 0; stage < ErrorStageCount; ++stage)
      writer.Sample(families.Errors.Name, labels(m), stageLabels[stage],
                    CountText(meters[m].Errors(static_cast<TErrorStage>(stage)), number));

  writer.Header(families.LastSuccess);
  for (std::size_t m = 0; m < meters.size(); ++m)
    if (const auto when = meters[m].LastSuccess())
      writer.Sample(families.LastSuccess.Name, labels(m), {}, TimestampText(*when, number));

  if (const auto& missed = families.Missed) {
    writer.Header(*missed);
    for (std::size_t m = 0; m < meters.size(); ++m)
      if (meters[m].Polled())
        writer.Sample(missed->Name, labels(m), {}, CountText(meters[m].MissedPolls(), number));
  }

  const auto& valueFamilies = families.Values;
  for (std::size_t quantity = 0; quantity < valueFamilies.size(); ++quantity) {
    const TFamily& family = valueFamilies[quantity];
    writer.Header(family);
    for (std::size_t m = 0; m < meters.size(); ++m) {
      for (std::size_t i = 0; i < PanelCount; ++i) {
        const TValueRow& row = MeterValues[i];
        const auto& value = meters[m].Values()[i];
        if (static_cast<std::size_t>(row.Quantity) != quantity || !value) continue;
        const std::string_view text = ValueText(row, *value, number);
        if (!text.empty()) writer.Sample(family.Name, labels(m), ValueLabels[i], text);
      }
    }
  }
}

// The daemon's families, each output's own between its build and its start.
void RenderDaemonFamilies(TWriter& writer, const TFleet& fleet,
                          std::span<const TFiguresSource* const> outputs) {
  const TDaemonMetrics& daemon = fleet.Daemon();
  TNumberBuffer number;

  writer.Header(MetersFamily);
  writer.Sample(MetersFamily.Name, CountText(fleet.Meters().size(), number));
  writer.Header(InFlightFamily);
  writer.Sample(InFlightFamily.Name, CountText(daemon.ReadsInFlight, number));

  writer.Header(LagFamily);
  const auto& bounds = BoundLabels(writer.Format());
  for (std::size_t i = 0; i < bounds.size(); ++i)
    writer.Sample(LagBuckets, {}, bounds[i], CountText(daemon.Lag.CumulativeCount(i), number));
  writer.Sample(LagSum, SecondsText(daemon.Lag.Sum(), number));
  writer.Sample(LagCount, CountText(daemon.Lag.Count(), number));

  writer.Header(BuildFamily);
  std::string version = "version=\"";
  AppendEscaped(version, daemon.Version, true);
  version += '"';
  writer.Sample(BuildFamily.Name, {}, version, "1");

  TOutputWriter outputWriter(writer);
  for (const TFiguresSource* output : outputs) output->WriteFigures(outputWriter);

  if (daemon.StartTime) {
    writer.Header(StartFamily);
    writer.Sample(StartFamily.Name, TimestampText(*daemon.StartTime, number));
  }

  // Only where meters share a line, so that a fleet of lone meters shows none.
  if (!daemon.BusPasses.empty()) {
    writer.Header(BusPassFamily);
    for (const auto& [bus, duration] : daemon.BusPasses) {
      std::string label = "bus=\"";
      AppendEscaped(label, bus, true);
      label += '"';
      writer.Sample(BusPassFamily.Name, {}, label, SecondsText(duration, number));
    }
  }
}

}  // namespace

std::string MeterLabelText(const TMeterState& meter) {
  std::string text = "meter=\"";
  AppendEscaped(text, meter.Name(), true);
  text += '"';
  for (const auto& [name, value] : meter.Labels()) {
    text.append(",").append(name).append("=\"");
    AppendEscaped(text, value, true);
    text += '"';
  }
  return text;
}

std::string_view ContentType(TMetricsFormat format) {
  return format == TMetricsFormat::OpenMetrics ? OpenMetricsContentType : MetricsContentType;
}

void TMetricsRenderer::Render(const TFleet& fleet, std::string& out, TMetricsFormat format) {
  Render(fleet, {}, out, format);
}

void TMetricsRenderer::Render(const TFleet& fleet, std::span<const TFiguresSource* const> outputs,
                              std::string& out, TMetricsFormat format) {
  const std::vector<TMeterState>& meters = fleet.Meters();
  FRevisions.resize(meters.size());
  FLabelTexts.resize(meters.size());
  out.clear();
  std::size_t room = 4096;
  for (std::size_t i = 0; i < meters.size(); ++i) {
    if (FRevisions[i] != meters[i].LabelsRevision()) {
      FLabelTexts[i] = MeterLabelText(meters[i]);
      FRevisions[i] = meters[i].LabelsRevision();
    }
    room += MeterSamples * (FLabelTexts[i].size() + SampleRoom);
  }
  out.reserve(room);
  TWriter writer(out, format);
  RenderMeterFamilies(writer, PolledFamilies(), meters, FLabelTexts);
  RenderDaemonFamilies(writer, fleet, outputs);
  writer.End();
}

void RenderMetrics(const TFleet& fleet, std::span<const TFiguresSource* const> outputs,
                   std::string& out, TMetricsFormat format) {
  TMetricsRenderer().Render(fleet, outputs, out, format);
}

void RenderMetrics(const TFleet& fleet, std::string& out, TMetricsFormat format) {
  RenderMetrics(fleet, {}, out, format);
}

void RenderProbe(const TMeterReading& reading, std::string& out, TMetricsFormat format) {
  out.clear();
  TMeterState state("probe");  // not rendered
  state.Update(reading);
  TWriter writer(out, format);
  RenderMeterFamilies(writer, ProbeFamilies(), std::span(&state, 1), {});
  writer.End();
}

}  // namespace tezora
