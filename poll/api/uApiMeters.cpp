#include "poll/api/uApiMeters.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "poll/api/uApiJson.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace {

constexpr std::size_t MaxOffset = 1'000'000'000;

// `text` in lower case as far as the filter folds it: the ASCII and the
// Cyrillic letters, in which names and labels are written here; other bytes
// are kept.
void FoldCase(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xD0 && next >= 0x80 && next <= 0xAF) {
      // U+0400..U+042F: Ѐ..Џ go to U+0450.., А..П to U+0430.., Р..Я to U+0440..
      out += next <= 0x8F || next >= 0xA0 ? '\xD1' : '\xD0';
      out += static_cast<char>(next <= 0x8F   ? next + 0x10
                               : next <= 0x9F ? next + 0x20
                                              : next - 0x20);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::optional<double> AgeSeconds(const TMeterState& meter, TWallClock::time_point now) {
  const auto success = meter.LastSuccess();
  if (!success) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *success).count();
  return static_cast<double>(std::max<std::int64_t>(ms, 0)) / 1000.0;
}

// -1, 0 or 1 as `a` sorts before, with or after `b` by the query's field
// ascending, a missing one after any other whichever the direction; 0 for
// two missing.
template <typename T>
int CompareMissingLast(const std::optional<T>& a, const std::optional<T>& b, bool descending) {
  if (!a || !b) return a ? -1 : b ? 1 : 0;
  if (*a == *b) return 0;
  return (*a < *b) != descending ? -1 : 1;
}

class TMeterOrder {
 public:
  TMeterOrder(const std::vector<TMeterState>& meters, const TMetersQuery& query)
      : FMeters(meters), FQuery(query) {}

  bool operator()(std::uint32_t left, std::uint32_t right) const {
    const TMeterState& a = FMeters[left];
    const TMeterState& b = FMeters[right];
    if (const int order = Compare(a, b); order != 0) return order < 0;
    return FQuery.Sort == TMeterSort::Name && FQuery.Descending ? b.Name() < a.Name()
                                                                : a.Name() < b.Name();
  }

 private:
  int Compare(const TMeterState& a, const TMeterState& b) const {
    const bool descending = FQuery.Descending;
    switch (FQuery.Sort) {
      case TMeterSort::Name:
        return 0;
      case TMeterSort::Up:
        return CompareMissingLast(std::optional(IsUp(a)), std::optional(IsUp(b)), descending);
      case TMeterSort::Age:
        // The youngest success is the smallest age.
        return CompareMissingLast(a.LastSuccess(), b.LastSuccess(), !descending);
      case TMeterSort::Error:
        return CompareMissingLast(a.Error(), b.Error(), descending);
      case TMeterSort::Value: {
        const auto raw = [this](const TMeterState& meter) {
          const auto& value = meter.Values()[FQuery.ValueKey];
          return value ? std::optional(value->Raw) : std::nullopt;
        };
        return CompareMissingLast(raw(a), raw(b), descending);
      }
    }
    return 0;
  }

  static bool IsUp(const TMeterState& meter) { return meter.Polled() && meter.Up(); }

  const std::vector<TMeterState>& FMeters;
  const TMetersQuery& FQuery;
};

TJson MeterJson(const TMeterState& meter, TWallClock::time_point now) {
  TJson values = TJson::object();
  for (std::size_t i = 0; i < PanelCount; ++i) {
    const auto& value = meter.Values()[i];
    values[std::string(MeterValues[i].Key)] = value ? TJson(ValueNumber(*value)) : TJson(nullptr);
  }
  TJson labels = TJson::object();
  for (const auto& [name, value] : meter.Labels()) labels[name] = value;
  const auto success = meter.LastSuccess();
  const auto age = AgeSeconds(meter, now);
  return {
      {"name", meter.Name()},
      {"address", meter.Address()},
      {"net", meter.Net() ? TJson(*meter.Net()) : TJson(nullptr)},
      {"labels", std::move(labels)},
      {"up", meter.Polled() && meter.Up()},
      {"polled", meter.Polled()},
      {"last_success", success ? TJson(IsoUtc(*success)) : TJson(nullptr)},
      {"age_seconds", age ? TJson(*age) : TJson(nullptr)},
      {"values", std::move(values)},
      {"error", meter.Error() ? TJson(*meter.Error()) : TJson(nullptr)},
  };
}

}  // namespace

TMetersQuery ParseMetersQuery(const TApiParams& params) {
  const TApiArguments arguments(params, {"offset", "limit", "sort", "filter"});
  TMetersQuery query;
  query.Offset = arguments.Count("offset", 0, 0, MaxOffset);
  query.Limit = arguments.Count("limit", DefaultMetersLimit, 1, MaxMetersLimit);
  query.Filter = arguments.Text("filter").value_or("");
  std::string sort = arguments.Text("sort").value_or("name");
  if (sort.starts_with('-')) {
    query.Descending = true;
    sort.erase(0, 1);
  }
  if (sort == "name") {
    query.Sort = TMeterSort::Name;
  } else if (sort == "up") {
    query.Sort = TMeterSort::Up;
  } else if (sort == "age") {
    query.Sort = TMeterSort::Age;
  } else if (sort == "error") {
    query.Sort = TMeterSort::Error;
  } else if (const auto key = std::ranges::find(MeterValues, sort, &TValueRow::Key);
             key != MeterValues.end()) {
    query.Sort = TMeterSort::Value;
    query.ValueKey = static_cast<std::size_t>(key - MeterValues.begin());
  } else {
    throw ETzApiParameter(
        "sort takes name, up, age, error or a value key such as voltage_a, "
        "with - in front for descending; not \"" +
        EscapePacketText(arguments.Text("sort").value_or(""), true) + "\"");
  }
  return query;
}

bool MatchesFilter(const TMeterState& meter, std::string_view filter) {
  if (filter.empty()) return true;
  if (const auto equals = filter.find('=');
      equals != std::string_view::npos && filter.find('=', equals + 1) == std::string_view::npos) {
    const auto label = meter.Labels().find(filter.substr(0, equals));
    return label != meter.Labels().end() && label->second == filter.substr(equals + 1);
  }
  std::string needle;
  FoldCase(filter, needle);
  std::string folded;
  const auto contains = [&](std::string_view text) {
    FoldCase(text, folded);
    return folded.find(needle) != std::string::npos;
  };
  return contains(meter.Name()) || std::ranges::any_of(meter.Labels(), [&](const auto& label) {
           return contains(label.second);
         });
}

std::string MetersJson(const TFleet& fleet, const TMetersQuery& query, TWallClock::time_point now) {
  const std::vector<TMeterState>& meters = fleet.Meters();
  std::vector<std::uint32_t> matched;
  matched.reserve(meters.size());
  std::size_t up = 0;
  for (std::uint32_t i = 0; i < meters.size(); ++i) {
    up += meters[i].Polled() && meters[i].Up() ? 1U : 0U;
    if (MatchesFilter(meters[i], query.Filter)) matched.push_back(i);
  }
  // Only as far as the page reaches.
  const std::size_t first = std::min(query.Offset, matched.size());
  const std::size_t last = std::min(query.Offset + query.Limit, matched.size());
  const auto end = matched.begin() + static_cast<std::ptrdiff_t>(last);
  std::partial_sort(matched.begin(), end, matched.end(), TMeterOrder(meters, query));

  TJson page = TJson::array();
  for (std::size_t i = first; i < last; ++i) page.push_back(MeterJson(meters[matched[i]], now));
  const TJson answer = {
      {"time", IsoUtc(now)},        {"total", meters.size()},    {"up", up},
      {"down", meters.size() - up}, {"matched", matched.size()}, {"offset", query.Offset},
      {"limit", query.Limit},       {"meters", std::move(page)},
  };
  return JsonText(answer);
}

}  // namespace tezora
