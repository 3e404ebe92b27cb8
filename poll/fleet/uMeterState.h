#pragma once

// What tezora-poll knows about one meter from its last polls: where it is
// read, its labels, its last values and its failures. The Prometheus text,
// the JSON API and the status page are views of it.
//
// A value that a poll did not give is kept for a few polls, so that one lost
// reply leaves no gap; after MissedPollsToDrop missed polls in a row it is
// gone. A value never read is absent, never 0.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/uTimeText.h"
#include "poll/fleet/uAcceptance.h"
#include "protocol/uTezoraException.h"
#include "reading/uMeterReading.h"
#include "reading/uMeterValues.h"

namespace tezora {

// A meter name, label name or label value Prometheus would refuse.
class ETzMetricLabel : public Exception {
 public:
  using Exception::Exception;
};

// The labels a meter's configuration adds to its series, ordered by name.
using TMeterLabels = std::map<std::string, std::string, std::less<>>;

// Raises ETzMetricLabel for a name that is no Prometheus label name, starts
// with "__" or is one of FamilyLabels, and for a value that is not UTF-8;
// `meter` names the meter in the message.
void CheckMeterLabels(std::string_view meter, const TMeterLabels& labels);

// Where a poll failed: the failure stages of a group, and before them the
// connect that did not reach the meter.
enum class TErrorStage { Connect, Connection, Timeout, Packet, Reply };
inline constexpr std::size_t ErrorStageCount = 5;

// "connect", "connection", "timeout", "packet", "reply".
[[nodiscard]] std::string_view ErrorStageName(TErrorStage stage);

[[nodiscard]] constexpr TErrorStage ErrorStage(TFailureStage stage) {
  return static_cast<TErrorStage>(static_cast<int>(stage) + 1);
}
static_assert(ErrorStage(TFailureStage::Connection) == TErrorStage::Connection &&
              ErrorStage(TFailureStage::Reply) == TErrorStage::Reply);

class TMeterState {
 public:
  // Raises ETzMetricLabel for an empty or non-UTF-8 name and for labels as
  // SetLabels does.
  explicit TMeterState(std::string name, TMeterLabels labels = {});

  [[nodiscard]] const std::string& Name() const noexcept { return FName; }
  [[nodiscard]] const TMeterLabels& Labels() const noexcept { return FLabels; }
  // Raises as CheckMeterLabels does; the state is then unchanged.
  void SetLabels(TMeterLabels labels);
  // Changes with the labels; two states carry the same one only when one is
  // a copy of the other. A view keeps what it derives from the name and the
  // labels until this changes.
  [[nodiscard]] std::uint64_t LabelsRevision() const noexcept { return FLabelsRevision; }

  // Where the meter is read, as configured: "10.0.0.5:4001" and its network
  // number (none: any meter).
  void SetTarget(const TMeterTarget& target);
  [[nodiscard]] const std::string& Address() const noexcept { return FAddress; }
  [[nodiscard]] std::optional<std::uint8_t> Net() const noexcept { return FNet; }

  // Applies one poll as the acceptance step let it through. A value read
  // replaces the last one; a missed value stays for MissedPollsToDrop - 1
  // polls; an energy held back counts as a reply error.
  void Update(const TAcceptedReading& accepted);
  // The same for a reading taken as it came.
  void Update(const TMeterReading& reading) { Update(AsRead(reading)); }

  [[nodiscard]] bool Polled() const noexcept { return FPolled; }
  // The last poll connected and read at least one group of values.
  [[nodiscard]] bool Up() const noexcept { return FUp; }
  [[nodiscard]] const std::optional<TMeterValue>& Value(TPanel panel) const noexcept {
    return FValues[static_cast<std::size_t>(panel)];
  }
  [[nodiscard]] const std::array<std::optional<TMeterValue>, PanelCount>& Values() const noexcept {
    return FValues;
  }
  [[nodiscard]] std::chrono::nanoseconds ReadDuration() const noexcept { return FReadDuration; }
  // Failures since the state was made: a failed connect, or a group left
  // unread (one per group and poll).
  [[nodiscard]] std::uint64_t Errors(TErrorStage stage) const noexcept {
    return FErrors[static_cast<std::size_t>(stage)];
  }
  // When the last poll that was Up started.
  [[nodiscard]] std::optional<TWallClock::time_point> LastSuccess() const noexcept {
    return FLastSuccess;
  }
  // Polls in a row that were not Up.
  [[nodiscard]] std::uint64_t MissedPolls() const noexcept { return FMissedPolls; }
  // Why values of the last poll are missing or held back, as the MQTT state
  // says it; none when every value was published.
  [[nodiscard]] const std::optional<std::string>& Error() const noexcept { return FError; }

 private:
  std::string FName;
  TMeterLabels FLabels;
  std::uint64_t FLabelsRevision = 0;
  std::string FAddress;
  std::optional<std::uint8_t> FNet;
  bool FPolled = false;
  bool FUp = false;
  std::array<std::optional<TMeterValue>, PanelCount> FValues;
  std::array<std::uint8_t, PanelCount> FMissed{};  // polls since each value was read
  std::chrono::nanoseconds FReadDuration{};
  std::array<std::uint64_t, ErrorStageCount> FErrors{};
  std::optional<TWallClock::time_point> FLastSuccess;
  std::uint64_t FMissedPolls = 0;
  std::optional<std::string> FError;
};

}  // namespace tezora
