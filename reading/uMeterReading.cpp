#include "reading/uMeterReading.h"

namespace tezora {

std::string_view FailureStageName(TFailureStage stage) {
  switch (stage) {
    case TFailureStage::Connection:
      return "connection";
    case TFailureStage::Timeout:
      return "timeout";
    case TFailureStage::Packet:
      return "packet";
    case TFailureStage::Reply:
      return "reply";
  }
  return "reply";
}

std::string FailuresText(const std::vector<TGroupFailure>& failures) {
  std::string text;
  for (const auto& failure : failures) {
    if (!text.empty()) text += "; ";
    if (!failure.Group.empty()) text += failure.Group + ": ";
    text += failure.Reason;
  }
  return text;
}

std::optional<std::string> MissingReason(const TMeterReading& reading) {
  if (reading.ConnectError) return reading.ConnectError;
  if (!reading.Failures.empty()) return FailuresText(reading.Failures);
  return std::nullopt;
}

int MissingValues(const TMeterReading& reading) {
  int missing = 0;
  for (const auto& value : reading.Values) missing += value ? 0 : 1;
  return missing;
}

bool IsUp(const TMeterReading& reading) {
  if (reading.ConnectError) return false;
  for (const auto& value : reading.Values)
    if (value) return true;
  return false;
}

}  // namespace tezora
