#pragma once

// The labels on tezora-poll's series, and the one check of a meter's own
// label name against Prometheus' rules and those labels.

#include <array>
#include <string_view>

namespace tezora {

// The labels of the meter families.
inline constexpr std::array<std::string_view, 5> FamilyLabels{"meter", "phase", "count", "tariff",
                                                              "stage"};
// The labels Prometheus puts on every series it scrapes.
inline constexpr std::array<std::string_view, 2> ScrapeLabels{"instance", "job"};

// What is wrong with a name for a meter's own label.
enum class TLabelNameFault {
  None,
  NotAName,  // not [a-zA-Z_][a-zA-Z0-9_]*
  Reserved,  // starts with "__", which Prometheus keeps for itself
  Family,    // one of FamilyLabels
  Scrape,    // one of ScrapeLabels
};

[[nodiscard]] TLabelNameFault LabelNameFault(std::string_view name) noexcept;

}  // namespace tezora
