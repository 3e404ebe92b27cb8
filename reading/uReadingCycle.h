#pragma once

// The window's reading of all fourteen values: the reading coroutine of
// uMeterReader with the address and port as the window's texts, its values
// shown in the value panels of a holder and its steps in the holder's
// progress. ReadAll runs the coroutine alone, as a blocking call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/uMeterLink.h"
#include "reading/uMeterReader.h"
#include "reading/uMeterValues.h"

namespace tezora {

// What a reading cycle touches: two input texts, fourteen output values (each
// a caption and its typed value) and the three progress operations. The
// window is one holder, a test another. The progress operations are where a
// window system may handle its pending events.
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
  // so only a failure to connect (ETzClient), a cancellation (ETzCancelled),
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
  [[nodiscard]] const std::vector<TGroupFailure>& Failures() const noexcept {
    return FReading.Failures;
  }
  // What the running or last cycle read: its values and failures. A cycle
  // that could not connect raised instead and leaves both empty.
  [[nodiscard]] const TMeterReading& Reading() const noexcept { return FReading; }

  // The link the cycle reads through: for its observer and wait hook.
  [[nodiscard]] TMeterLink& Link() noexcept { return FLink; }
  [[nodiscard]] const TMeterLink& Link() const noexcept { return FLink; }
  // Ends the running cycle early (TMeterLink::Cancel).
  void Cancel() noexcept { FLink.Cancel(); }

 private:
  // Shows the reading's steps and values in the holder.
  class THolderWatcher : public TReadingWatcher {
   public:
    explicit THolderWatcher(TReadingHolder& holder) : FHolder(holder) {}
    void ShowProgress(std::string_view message, int max) override;
    void StepProgress(int position, std::string_view message) override;
    void HideProgress() override;
    void ValueRead(TPanel panel, TMeterValue value) override;

   private:
    TReadingHolder& FHolder;
  };

  // One reader: the exchange whose rows start at `first`, its panels filled.
  void ReadExchange(std::size_t first);

  TReadingHolder& FHolder;
  THolderWatcher FWatcher{FHolder};
  TMeterLink FLink;
  bool FRunning = false;
  TMeterReading FReading;  // what the running or last cycle read
};

}  // namespace tezora
