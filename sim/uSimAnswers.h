#pragma once

// What a simulated meter answers: the reply to each request line as its
// values and its fault mode shape it. Shared by the meters of a fleet, each
// on its own port, and those of a bus, which share one line.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "sim/uSimConfig.h"

namespace tezora::sim {

// A reply-like stream without CR or LF, for the endless fault mode.
[[nodiscard]] const std::string& EndlessChunk();

class TSimAnswers {
 public:
  // `config` must outlive the answers.
  TSimAnswers(const TSimConfig& config, std::uint32_t seed);

  // The framed reply to one request line as the fault mode shapes it, or
  // nothing when the meter ignores the line (not for it, or not a packet).
  [[nodiscard]] std::optional<std::string> ReplyTo(std::string_view line);
  // 8 to 64 random bytes that never hold a valid packet.
  [[nodiscard]] std::string Garbage();

 private:
  std::optional<std::string> ParamsOf(const TTezoraPacket& request);
  // One field of a reply, drifted when drifting.
  std::string FieldText(const TValueRow& row);
  std::string PhaseField(std::int32_t value, int minBits, std::int32_t spread,
                         std::int32_t ceiling);
  std::int64_t Drifted(std::int32_t base, std::int32_t spread);

  const TSimConfig& FConfig;
  // Small and cheap to seed: a fleet has thousands of them.
  std::minstd_rand FRandom;
  std::array<std::uint64_t, EnergyRegisters> FEnergyAdded{};
};

}  // namespace tezora::sim
