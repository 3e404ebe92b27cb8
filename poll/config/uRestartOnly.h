#pragma once

// The fields of a configuration's section that take effect only at restart,
// each section's listed beside its defaults: a reload keeps the running
// values of those and logs what the new configuration would have changed.

#include <string>
#include <string_view>
#include <vector>

namespace tezora {

template <typename TSection>
struct TRestartOnly {
  std::string_view Change;  // for the log: "the new history takes effect at restart"
  bool (*Same)(const TSection& next, const TSection& running);
  void (*Keep)(TSection& next, const TSection& running);
};

template <typename TSection, auto... Fields>
bool SameFields(const TSection& next, const TSection& running) {
  return ((next.*Fields == running.*Fields) && ...);
}

template <typename TSection, auto... Fields>
void KeepFields(TSection& next, const TSection& running) {
  ((next.*Fields = running.*Fields), ...);
}

template <typename TSection>
bool SameSection(const TSection& next, const TSection& running) {
  return next == running;
}

template <typename TSection>
void KeepSection(TSection& next, const TSection& running) {
  next = running;
}

// Fields of a section that a reload keeps together, under one line of the log.
template <typename TSection, auto... Fields>
[[nodiscard]] constexpr TRestartOnly<TSection> RestartOnlyFields(std::string_view change) {
  static_assert(sizeof...(Fields) > 0);
  return {change, &SameFields<TSection, Fields...>, &KeepFields<TSection, Fields...>};
}

// A section that a reload keeps whole.
template <typename TSection>
[[nodiscard]] constexpr TRestartOnly<TSection> RestartOnlySection(std::string_view change) {
  return {change, &SameSection<TSection>, &KeepSection<TSection>};
}

// Puts the running value of each of `fields` back into `next`, adding in
// their order the Change of each that `next` would have changed.
template <typename TSection, typename TFields>
void KeepRunning(TSection& next, const TSection& running, const TFields& fields,
                 std::vector<std::string>& changes) {
  for (const TRestartOnly<TSection>& field : fields) {
    if (!field.Same(next, running)) changes.emplace_back(field.Change);
    field.Keep(next, running);
  }
}

}  // namespace tezora
