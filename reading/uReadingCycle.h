#pragma once

// One reading of all fourteen values: connect, read the five groups, fill the
// value panels of a holder, close. Shared by the window, the terminal reader
// and the tests.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "uMeterLink.h"

namespace tezora {

enum class TPanel {
  VoltageA,
  VoltageB,
  VoltageC,
  CurrentA,
  CurrentB,
  CurrentC,
  PowerFactorA,
  PowerFactorB,
  PowerFactorC,
  Energy3T1,
  Energy3T2,
  Energy3T3,
  Energy2T1,
  Energy2T2,
};
inline constexpr int PanelCount = 14;
inline constexpr std::array<std::string_view, PanelCount> PanelNames{
    "pnlVoltageA",  "pnlVoltageB",     "pnlVoltageC",     "pnlCurrentA",     "pnlCurrentB",
    "pnlCurrentC",  "pnlPowerFactorA", "pnlPowerFactorB", "pnlPowerFactorC", "pnlEnergy3T1",
    "pnlEnergy3T2", "pnlEnergy3T3",    "pnlEnergy2T1",    "pnlEnergy2T2"};
inline constexpr std::string_view NoValue = "---";

[[nodiscard]] constexpr std::string_view PanelName(TPanel panel) {
  return PanelNames[static_cast<std::size_t>(panel)];
}

// What a reading cycle touches: two input texts, fourteen output texts and the
// three progress operations. The window is one holder, a terminal or a test
// another. The progress operations are where a window system may handle its
// pending events.
class TReadingHolder {
 public:
  virtual ~TReadingHolder() = default;

  [[nodiscard]] virtual std::string AddressText() const = 0;
  [[nodiscard]] virtual std::string PortText() const = 0;
  // The decimal separator for the "%.1f", "%.2f" and "%.3f" captions (UTF-8).
  [[nodiscard]] virtual std::string DecimalSeparator() const = 0;
  virtual void SetCaption(TPanel panel, const std::string& caption) = 0;

  virtual void ShowProgress(std::string_view message, int max) = 0;
  virtual void StepProgress(int position, std::string_view message) = 0;
  virtual void HideProgress() = 0;
};

// Why a group of panels was left empty: the last failure of its exchange or
// of decoding its reply.
struct TGroupFailure {
  std::string Group;   // "voltage", "current", "power factor", "energy 6" ... "energy 10"
  std::string Reason;  // the error's message, e.g. "no reply within 1000 ms"

  bool operator==(const TGroupFailure&) const = default;
};

// "voltage: no reply within 1000 ms; energy 7: ..."
[[nodiscard]] std::string FailuresText(const std::vector<TGroupFailure>& failures);

class TReadingCycle : public TMeterLink {
 public:
  explicit TReadingCycle(TReadingHolder& holder, TLinkTimeouts timeouts = {});

  // All fourteen panels show "---". Ignored while a cycle runs, so that a
  // second press of Read cannot blank the panels of the running cycle.
  void ClearValues();
  // One cycle. The link is always closed and the progress hidden before it
  // returns; the readers drop their own failures, so only a failure to
  // connect (ETzClient), an error raised by a progress operation of the
  // holder, or an error not of this system's family (bad_alloc, one raised
  // by the holder's SetCaption) reaches the caller.
  // A call made while a cycle runs on this object returns at once and
  // changes nothing.
  void ReadAll();
  [[nodiscard]] bool Running() const noexcept { return FRunning; }
  // The groups the readers left empty since the last ReadAll began, in the
  // order they were read.
  [[nodiscard]] const std::vector<TGroupFailure>& Failures() const noexcept { return FFailures; }

  void ReadVoltage();
  void ReadCurrent();
  void ReadPowerFactor();
  void ReadEnergy(int energyRegister, TPanel panel);

 private:
  // Runs one reader's exchange and decoding, dropping a failure after noting it.
  template <typename TDecode>
  void ReadQuietly(std::string_view group, const std::string& body, TDecode decode);

  TReadingHolder& FHolder;
  bool FRunning = false;
  std::vector<TGroupFailure> FFailures;
};

}  // namespace tezora
