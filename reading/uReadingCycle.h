#pragma once

// One reading of all fourteen values: connect, read the five groups, fill the
// value panels of a holder, close. Shared by the window, the terminal reader
// and the tests. The cycle is a coroutine (AsyncReadAll), so that many meters
// are read at once on one event loop; ReadAll runs the same coroutine alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uMeterLink.h"
#include "uMeterValues.h"

namespace tezora {

// What a reading cycle touches: two input texts, fourteen output values (each
// a caption and its typed value) and the three progress operations. The
// window is one holder, a terminal or a test another. The progress operations
// are where a window system may handle its pending events.
class TReadingHolder {
 public:
  virtual ~TReadingHolder() = default;

  [[nodiscard]] virtual std::string AddressText() const = 0;
  [[nodiscard]] virtual std::string PortText() const = 0;
  // The network number the requests carry; the window reads every meter
  // through the broadcast number.
  [[nodiscard]] virtual std::uint8_t NetAddress() const { return BroadcastNetAddress; }
  // The decimal separator for the "%.1f", "%.2f" and "%.3f" captions (UTF-8).
  [[nodiscard]] virtual std::string DecimalSeparator() const = 0;
  // The panel's caption as the window shows it, and the value it shows;
  // "---" and no value for a panel without one.
  virtual void SetValue(TPanel panel, const std::string& caption,
                        std::optional<TMeterValue> value) = 0;

  virtual void ShowProgress(std::string_view message, int max) = 0;
  virtual void StepProgress(int position, std::string_view message) = 0;
  virtual void HideProgress() = 0;
};

// Where an exchange failed: the connection broke (or a line grew too long),
// no reply came in time, the reply was no valid packet, or a valid packet was
// not the reply asked for or held no usable value.
enum class TFailureStage { Connection, Timeout, Packet, Reply };

// "connection", "timeout", "packet", "reply".
[[nodiscard]] std::string_view FailureStageName(TFailureStage stage);

// Why a group of panels was left empty: the last failure of its exchange or
// of decoding its reply.
struct TGroupFailure {
  std::string Group;   // "voltage", "current", "power factor", "energy 6" ... "energy 10"
  std::string Reason;  // the error's message, e.g. "no reply within 1000 ms"
  TFailureStage Stage = TFailureStage::Reply;

  bool operator==(const TGroupFailure&) const = default;
};

// "voltage: no reply within 1000 ms; energy 7: ..."
[[nodiscard]] std::string FailuresText(const std::vector<TGroupFailure>& failures);

class TReadingCycle {
 public:
  // The cycle's link runs on `loop`; cycles that share one run together.
  explicit TReadingCycle(TReadingHolder& holder, TLinkTimeouts timeouts = {},
                         std::shared_ptr<TEventLoop> loop = MakeEventLoop());

  // All fourteen panels show "---". Ignored while a cycle runs, so that a
  // second press of Read cannot blank the panels of the running cycle.
  void ClearValues();
  // One cycle. The link is always closed and the progress hidden before it
  // returns; the readers drop the project's errors of their own exchanges,
  // so only a failure to connect (ETzClient), a cancellation (ECancelled),
  // an error raised by the holder or one from outside the project's family
  // reaches the caller.
  // A call made while a cycle runs on this object returns at once and
  // changes nothing.
  void ReadAll();
  // The same cycle as a coroutine on the cycle's loop.
  [[nodiscard]] TTask<> AsyncReadAll();
  [[nodiscard]] bool Running() const noexcept { return FRunning; }

  // The readers ReadAll calls, one request each: the panels of that reply's
  // rows of MeterValues are filled, or a failure is noted and they keep
  // their captions. ReadEnergy takes a register and the panel its row names.
  void ReadVoltage();
  void ReadCurrent();
  void ReadPowerFactor();
  void ReadEnergy(int energyRegister, TPanel panel);
  // The groups the readers left empty since the last ReadAll began, in the
  // order they were read.
  [[nodiscard]] const std::vector<TGroupFailure>& Failures() const noexcept { return FFailures; }

  // The link the cycle reads through: for its observer and wait hook.
  [[nodiscard]] TMeterLink& Link() noexcept { return FLink; }
  [[nodiscard]] const TMeterLink& Link() const noexcept { return FLink; }
  // Ends the running cycle early (TMeterLink::Cancel).
  void Cancel() noexcept { FLink.Cancel(); }

 private:
  // The reader of one exchange: the rows of MeterValues from `first` on that
  // share its command and register, their panels filled from one reply. It
  // drops a failure of its exchange or decoding after noting it. Returns the
  // row after them.
  TTask<std::size_t> ReadExchange(std::size_t first);

  TReadingHolder& FHolder;
  TMeterLink FLink;
  bool FRunning = false;
  std::vector<TGroupFailure> FFailures;
};

}  // namespace tezora
