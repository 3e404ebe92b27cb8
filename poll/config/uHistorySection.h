#pragma once

// The history section of tezora-poll's configuration: the SQLite file that
// keeps every reading, and how long it keeps them.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>

#include "poll/config/uRestartOnly.h"

namespace tezora {

// Shorter than this is taken for a mistake ("6m" is six minutes, not months).
inline constexpr std::chrono::milliseconds MinRetention{std::chrono::hours(1)};

struct THistorySection {
  std::optional<std::filesystem::path> Path;  // none: no history
  std::chrono::milliseconds Retention{0};     // 0: readings are kept for ever
};

// The file is opened and locked once; the retention changes at a reload.
inline constexpr std::array HistoryRestartOnly{
    RestartOnlyFields<THistorySection, &THistorySection::Path>(
        "the new history takes effect at restart"),
};

}  // namespace tezora
