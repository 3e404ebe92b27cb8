/*
 * Folds one meter's polls into the state that views read. Update takes an accepted reading, counts
 * its failures by stage, bridges short gaps in the values, and then sets the outcome of the poll.
 * Labels pass CheckMeterLabels on every way in, and each change of them draws a new revision.
 */
#include "poll/fleet/uMeterState.h"

#include <atomic>
#include <utility>

#include "poll/text/uLabelNames.h"
#include "poll/text/uUtf8.h"

namespace tezora {

namespace {

// Shared by every state, so that no two carry the same revision.
std::uint64_t NextLabelsRevision() {
  // Relaxed order is enough, as only uniqueness matters; the first revision is 1, so 0 is never
  // handed out.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::string_view ErrorStageName(TErrorStage stage) {
  if (stage == TErrorStage::Connect) return "connect";
  // Undoes the shift of ErrorStage: Connection is 1 here and 0 among the failure stages.
  return FailureStageName(static_cast<TFailureStage>(static_cast<int>(stage) - 1));
}

void CheckMeterLabels(std::string_view meter, const TMeterLabels& labels) {
  const std::string quoted = "Meter \"" + std::string(meter) + "\": ";
  for (const auto& [name, value] : labels) {
    const TLabelNameFault fault = LabelNameFault(name);
    if (fault == TLabelNameFault::NotAName || fault == TLabelNameFault::Reserved)
      throw ETzMetricLabel(quoted + "\"" + name + "\" is no label name");
    // Prometheus renames a scraped instance or job label; only the families'
    // own would clash here.
    if (fault == TLabelNameFault::Family)
      throw ETzMetricLabel(quoted + "the label \"" + name + "\" is one of tezora-poll's own");
    if (!IsUtf8(value))
      throw ETzMetricLabel(quoted + "the value of the label \"" + name + "\" is not UTF-8");
  }
}

TMeterState::TMeterState(std::string name, TMeterLabels labels) : FName(std::move(name)) {
  if (FName.empty()) throw ETzMetricLabel("A meter needs a name");
  if (!IsUtf8(FName)) throw ETzMetricLabel("The meter name \"" + FName + "\" is not UTF-8");
  SetLabels(std::move(labels));
}

void TMeterState::SetLabels(TMeterLabels labels) {
  // Checked before anything is assigned, so a throw leaves labels and revision as they were.
  CheckMeterLabels(FName, labels);
  FLabels = std::move(labels);
  FLabelsRevision = NextLabelsRevision();
}

void TMeterState::SetTarget(const TMeterTarget& target) {
  FAddress = EndpointText(target.Endpoint);
  FNet = target.Net;
}

void TMeterState::Update(const TAcceptedReading& accepted) {
  const TMeterReading& reading = accepted.Reading;
  auto count = [this](TErrorStage stage, std::uint64_t times) {
    FErrors[static_cast<std::size_t>(stage)] += times;
  };
  if (reading.ConnectError) {
    count(TErrorStage::Connect, 1);
  } else {
    for (const TGroupFailure& failure : reading.Failures) count(ErrorStage(failure.Stage), 1);
  }
  count(TErrorStage::Reply, accepted.HeldBack());

  for (std::size_t i = 0; i < PanelCount; ++i) {
    const std::optional<TMeterValue>& fresh = accepted.Values[i];
    std::optional<TMeterValue>& kept = FValues[i];
    if (fresh) {
      kept = fresh;
      FMissed[i] = 0;
    } else if (kept && ++FMissed[i] >= MissedPollsToDrop) {
      kept.reset();
    }
  }

  FPolled = true;
  FError = accepted.ErrorText();
  // Judged by the reading itself, not by what was accepted, so values held back do not by
  // themselves make the meter down.
  FUp = IsUp(reading);
  FReadDuration = reading.Duration;
  if (FUp) {
    FLastSuccess = reading.Time;
    FMissedPolls = 0;
  } else {
    ++FMissedPolls;
  }
}

}  // namespace tezora
