#include "poll/text/uLabelNames.h"

#include <algorithm>

namespace tezora {

namespace {

bool IsLabelName(std::string_view name) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  return !name.empty() && letter(name[0]) &&
         std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

TLabelNameFault LabelNameFault(std::string_view name) noexcept {
  if (!IsLabelName(name)) return TLabelNameFault::NotAName;
  if (name.starts_with("__")) return TLabelNameFault::Reserved;
  if (std::ranges::find(FamilyLabels, name) != FamilyLabels.end()) return TLabelNameFault::Family;
  if (std::ranges::find(ScrapeLabels, name) != ScrapeLabels.end()) return TLabelNameFault::Scrape;
  return TLabelNameFault::None;
}

}  // namespace tezora
