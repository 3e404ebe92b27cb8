#pragma once

// One finished reading of one meter, as every output takes it: tezora-read
// prints it, tezora-poll's history stores it and its metrics, MQTT and /probe
// show it.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uTimeText.h"
#include "reading/uMeterTarget.h"
#include "reading/uMeterValues.h"

namespace tezora {

using TMeterValues = std::array<std::optional<TMeterValue>, PanelCount>;

// Where an exchange failed: the connection broke (or a line grew too long),
// no reply came in time, the reply was no valid packet, or a valid packet was
// not the reply asked for or held no usable value.
enum class TFailureStage { Connection, Timeout, Packet, Reply };

// "connection", "timeout", "packet", "reply".
[[nodiscard]] std::string_view FailureStageName(TFailureStage stage);

// Why a group of values was left empty: the last failure of its exchange or
// of decoding its reply.
struct TGroupFailure {
  // "voltage", "current", "power factor", "energy 6" ... "energy 10"; empty
  // for a reason read back from a history, which keeps the text alone.
  std::string Group;
  std::string Reason;  // the error's message, e.g. "no reply within 1000 ms"
  TFailureStage Stage = TFailureStage::Reply;

  bool operator==(const TGroupFailure&) const = default;
};

// "voltage: no reply within 1000 ms; energy 7: ..."
[[nodiscard]] std::string FailuresText(const std::vector<TGroupFailure>& failures);

struct TMeterReading {
  TMeterTarget Target;
  TWallClock::time_point Time;  // when the reading started
  std::chrono::nanoseconds Duration{};
  TMeterValues Values;  // none where a value was not read, never 0
  // The meter was not reached: the client's message. Values and Failures are
  // then empty.
  std::optional<std::string> ConnectError;
  std::vector<TGroupFailure> Failures;  // the groups left empty, in the order read

  bool operator==(const TMeterReading&) const = default;
};

// Why values are missing: the connect error, else the failures of the groups
// left empty; none when every group was read.
[[nodiscard]] std::optional<std::string> MissingReason(const TMeterReading& reading);

[[nodiscard]] int MissingValues(const TMeterReading& reading);

// The meter was reached and at least one group of values was read.
[[nodiscard]] bool IsUp(const TMeterReading& reading);

}  // namespace tezora
