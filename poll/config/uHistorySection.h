#pragma once

// The history section of tezora-poll's configuration: the SQLite file that
// keeps every reading, and how long it keeps them.

#include <chrono>
#include <filesystem>
#include <optional>

namespace tezora {

// Shorter than this is taken for a mistake ("6m" is six minutes, not months).
inline constexpr std::chrono::milliseconds MinRetention{std::chrono::hours(1)};

struct THistorySection {
  std::optional<std::filesystem::path> Path;  // none: no history
  std::chrono::milliseconds Retention{0};     // 0: readings are kept for ever
};

}  // namespace tezora
