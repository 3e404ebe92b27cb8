#pragma once

// Durations as tezora-poll's texts quote its limits, written from the
// constants so that a text never tells another limit than the code keeps.

#include <chrono>
#include <string>

namespace tezora {

// As the configuration takes it, in h, m, s and ms from the largest down:
// "24h", "1m30s", "100ms"; "0" for none.
[[nodiscard]] std::string DurationText(std::chrono::milliseconds duration);

// In seconds, as many decimals as it needs: "0.5 s", "10 s".
[[nodiscard]] std::string SecondsText(std::chrono::milliseconds duration);

// In words, in the largest of hours, minutes and seconds that holds it a
// whole number of times: "5 minutes", "1 hour"; else as SecondsText.
[[nodiscard]] std::string DurationWords(std::chrono::milliseconds duration);

}  // namespace tezora
