#include "uReadingCycle.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "uTezoraPacket.h"

namespace tezora {

namespace {

// value / 10^decimals in fixed point, as printf's "%.Nf" would show it, but
// built from the integer so that no binary fraction can round a digit away.
std::string FormatScaled(std::int32_t value, int decimals, std::string_view separator) {
  std::int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(value));

  char digits[24];
  std::string text;
  if (value < 0) text.push_back('-');
  const auto whole = std::to_chars(digits, digits + sizeof digits, magnitude / scale);
  text.append(digits, whole.ptr);
  if (decimals > 0) {
    text.append(separator);
    const auto fraction = std::to_chars(digits, digits + sizeof digits, magnitude % scale);
    text.append(static_cast<std::size_t>(decimals - (fraction.ptr - digits)), '0');
    text.append(digits, fraction.ptr);
  }
  return text;
}

std::int32_t FieldInt(std::string_view params, int index) {
  return GetPacketParamInt(params, index, 0);
}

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

}  // namespace

std::string FailuresText(const std::vector<TGroupFailure>& failures) {
  std::string text;
  for (const auto& failure : failures) {
    if (!text.empty()) text += "; ";
    text += failure.Group + ": " + failure.Reason;
  }
  return text;
}

TReadingCycle::TReadingCycle(TReadingHolder& holder, TLinkTimeouts timeouts)
    : TMeterLink(timeouts), FHolder(holder) {}

// The readers drop every failure of their own exchange or decoding: a panel
// without a value keeps "---" and the cycle goes on with the next reader. Only
// the reason is kept, for the caller to show.
template <typename TDecode>
void TReadingCycle::ReadQuietly(std::string_view group, const std::string& body, TDecode decode) {
  try {
    TTezoraPacket reply;
    Transact(FramePacket(body), reply);
    decode(reply.Params);
  } catch (const ECancelled&) {
    throw;
  } catch (const Exception& e) {
    FFailures.push_back({std::string(group), std::string(ErrorText(e))});
  }
}

void TReadingCycle::ClearValues() {
  if (FRunning) return;
  for (int i = 0; i < PanelCount; ++i)
    FHolder.SetCaption(static_cast<TPanel>(i), std::string(NoValue));
}

void TReadingCycle::ReadAll() {
  if (FRunning) return;
  const TRunningMark mark(FRunning);
  FFailures.clear();

  FHolder.ShowProgress("Connecting...", 6);
  try {
    OpenLink(FHolder.AddressText(), FHolder.PortText());
    if (Connected()) {
      FHolder.StepProgress(1, "Read voltage...");
      ReadVoltage();
      FHolder.StepProgress(2, "Read current...");
      ReadCurrent();
      FHolder.StepProgress(3, "Read power factor...");
      ReadPowerFactor();
      FHolder.StepProgress(4, "Read energy 3...");
      ReadEnergy(6, TPanel::Energy3T1);
      ReadEnergy(7, TPanel::Energy3T2);
      ReadEnergy(8, TPanel::Energy3T3);
      FHolder.StepProgress(5, "Read energy 2...");
      ReadEnergy(9, TPanel::Energy2T1);
      ReadEnergy(10, TPanel::Energy2T2);
      FHolder.StepProgress(6, "");
    }
  } catch (...) {
    CloseLink();
    FHolder.HideProgress();
    throw;
  }
  CloseLink();
  FHolder.HideProgress();
}

void TReadingCycle::ReadVoltage() {
  ReadQuietly("voltage", BuildReadVoltage(BroadcastNetAddress), [this](std::string_view params) {
    constexpr TPanel panels[] = {TPanel::VoltageA, TPanel::VoltageB, TPanel::VoltageC};
    for (int i = 0; i < 3; ++i)
      FHolder.SetCaption(panels[i], FormatScaled(FieldInt(params, i), 0, {}) + " V");
  });
}

void TReadingCycle::ReadCurrent() {
  ReadQuietly("current", BuildReadCurrent(BroadcastNetAddress), [this](std::string_view params) {
    constexpr TPanel panels[] = {TPanel::CurrentA, TPanel::CurrentB, TPanel::CurrentC};
    const std::string separator = FHolder.DecimalSeparator();
    for (int i = 0; i < 3; ++i)
      FHolder.SetCaption(panels[i], FormatScaled(FieldInt(params, i), 1, separator) + " A");
  });
}

void TReadingCycle::ReadPowerFactor() {
  ReadQuietly("power factor", BuildReadPowerFactor(BroadcastNetAddress),
              [this](std::string_view params) {
                constexpr TPanel panels[] = {TPanel::PowerFactorA, TPanel::PowerFactorB,
                                             TPanel::PowerFactorC};
                const std::string separator = FHolder.DecimalSeparator();
                for (int i = 0; i < 3; ++i) {
                  std::int32_t v = FieldInt(params, i);
                  if (v > 100) v = 0;
                  FHolder.SetCaption(panels[i], FormatScaled(v, 2, separator));
                }
              });
}

void TReadingCycle::ReadEnergy(int energyRegister, TPanel panel) {
  ReadQuietly("energy " + std::to_string(energyRegister),
              BuildReadEnergy(BroadcastNetAddress, energyRegister), [&](std::string_view params) {
                const std::int32_t echoed = FieldInt(params, 0);
                if (echoed != energyRegister) {
                  throw EAbort("the reply is for register " + std::to_string(echoed) + ", not " +
                               std::to_string(energyRegister));
                }
                const std::string_view field = GetPacketParam(params, 1);
                const auto value = ParseHex32(field);
                if (!value) {
                  throw EAbort(field.empty() ? std::string("the reply holds no value")
                                             : "the value \"" + std::string(field) +
                                                   "\" is not a 32-bit hexadecimal number");
                }
                if (static_cast<std::int32_t>(*value) < 0) {
                  throw EAbort("the value \"" + std::string(field) + "\" is negative");
                }
                FHolder.SetCaption(panel, FormatScaled(static_cast<std::int32_t>(*value), 3,
                                                       FHolder.DecimalSeparator()));
              });
}

}  // namespace tezora
