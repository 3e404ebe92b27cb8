#include "reading/uReadingCycle.h"

#include <stdexcept>

namespace tezora {

namespace {

// Resets the running mark however the cycle ends.
class TRunningMark {
 public:
  explicit TRunningMark(bool& running) : FRunning(running) { FRunning = true; }
  ~TRunningMark() { FRunning = false; }
  TRunningMark(const TRunningMark&) = delete;
  TRunningMark& operator=(const TRunningMark&) = delete;

 private:
  bool& FRunning;
};

// The first row of the exchange for this quantity and register.
std::size_t FirstRowOf(TQuantity quantity, int energyRegister) {
  for (std::size_t row = 0; row < MeterValues.size(); ++row) {
    if (MeterValues[row].Quantity == quantity && MeterValues[row].Register == energyRegister)
      return row;
  }
  throw std::invalid_argument("no value is read from register " + std::to_string(energyRegister));
}

}  // namespace

TReadingCycle::TReadingCycle(TReadingHolder& holder, TLinkTimeouts timeouts,
                             std::shared_ptr<TEventLoop> loop)
    : FHolder(holder), FLink(timeouts, std::move(loop)) {}

void TReadingCycle::ClearValues() {
  if (FRunning) return;
  for (const TValueRow& row : MeterValues) FHolder.SetValue(row.Panel, std::string(NoValue), {});
}

void TReadingCycle::ReadAll() {
  // A second press of Read while a cycle runs: the loop is busy with it.
  if (FRunning) return;
  FLink.Block(AsyncReadAll());
}

TTask<> TReadingCycle::AsyncReadAll() {
  if (FRunning) co_return;
  const TRunningMark mark(FRunning);
  FReading = {};
  FWatcher.ShowProgress(ConnectingMessage, ProgressSteps());
  try {
    co_await FLink.AsyncOpenLink(FHolder.AddressText(), FHolder.PortText());
    if (FLink.Connected())
      co_await AsyncReadGroups(FLink, FHolder.NetAddress(), FReading, &FWatcher);
  } catch (...) {
    FLink.CloseLink();
    EndProgress(&FWatcher, true);
    throw;
  }
  FLink.CloseLink();
  EndProgress(&FWatcher, false);
}

void TReadingCycle::ReadVoltage() {
  ReadExchange(FirstRowOf(TQuantity::Voltage, 0));
}

void TReadingCycle::ReadCurrent() {
  ReadExchange(FirstRowOf(TQuantity::Current, 0));
}

void TReadingCycle::ReadPowerFactor() {
  ReadExchange(FirstRowOf(TQuantity::PowerFactor, 0));
}

void TReadingCycle::ReadEnergy(int energyRegister, TPanel panel) {
  const std::size_t row = FirstRowOf(TQuantity::Energy, energyRegister);
  if (MeterValues[row].Panel != panel)
    throw std::invalid_argument("register " + std::to_string(energyRegister) + " is not shown in " +
                                std::string(PanelName(panel)));
  ReadExchange(row);
}

void TReadingCycle::ReadExchange(std::size_t first) {
  (void)FLink.Block(AsyncReadExchange(FLink, FHolder.NetAddress(), first, FReading, &FWatcher));
}

void TReadingCycle::THolderWatcher::ShowProgress(std::string_view message, int max) {
  FHolder.ShowProgress(message, max);
}

void TReadingCycle::THolderWatcher::StepProgress(int position, std::string_view message) {
  FHolder.StepProgress(position, message);
}

void TReadingCycle::THolderWatcher::HideProgress() {
  FHolder.HideProgress();
}

void TReadingCycle::THolderWatcher::ValueRead(TPanel panel, TMeterValue value) {
  FHolder.SetValue(panel, ValueCaption(ValueRow(panel), value, FHolder.DecimalSeparator()), value);
}

}  // namespace tezora
