#include "uReadingCycle.h"

#include <cstdint>
#include <exception>
#include <stdexcept>

#include "uTezoraPacket.h"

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

// The end of every cycle that got as far as showing its progress: the link
// closed and the progress hidden, whether the cycle returns or raises. While
// another error leaves the cycle, one of hiding the progress is dropped so
// that the caller sees the first.
class TCycleEnd {
 public:
  TCycleEnd(TMeterLink& link, TReadingHolder& holder) : FLink(link), FHolder(holder) {}
  ~TCycleEnd() noexcept(false) {
    FLink.CloseLink();
    if (std::uncaught_exceptions() == FUncaught) {
      FHolder.HideProgress();
      return;
    }
    try {
      FHolder.HideProgress();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the error leaving already says what failed
    }
  }
  TCycleEnd(const TCycleEnd&) = delete;
  TCycleEnd& operator=(const TCycleEnd&) = delete;

 private:
  TMeterLink& FLink;
  TReadingHolder& FHolder;
  const int FUncaught = std::uncaught_exceptions();
};

// An energy reply that names another register than the one asked for: most
// likely the late reply to an earlier request.
class EOtherRegister : public EAbort {
 public:
  using EAbort::EAbort;
};

std::string RequestBody(const TValueRow& row, std::uint8_t netAddress) {
  switch (row.Quantity) {
    case TQuantity::Voltage:
      return BuildReadVoltage(netAddress);
    case TQuantity::Current:
      return BuildReadCurrent(netAddress);
    case TQuantity::PowerFactor:
      return BuildReadPowerFactor(netAddress);
    case TQuantity::Energy:
      return BuildReadEnergy(netAddress, row.Register);
  }
  throw Exception("unknown quantity");
}

std::string GroupName(const TValueRow& row) {
  return row.Register == 0 ? std::string(row.Group)
                           : std::string(row.Group) + " " + std::to_string(row.Register);
}

// A field read without sign extension; a missing field reads as 0.
std::int32_t FieldInt(std::string_view params, int index) {
  return GetPacketParamInt(params, index, 0);
}

// The raw value of a row from its reply's parameters, or EAbort saying why
// the reply holds none.
std::int32_t DecodeRaw(const TValueRow& row, std::string_view params) {
  switch (row.Quantity) {
    case TQuantity::Voltage:
    case TQuantity::Current:
      return FieldInt(params, row.Field);
    case TQuantity::PowerFactor: {
      // Negative values pass unchanged.
      const std::int32_t v = FieldInt(params, row.Field);
      return v > PowerFactorCeiling ? 0 : v;
    }
    case TQuantity::Energy: {
      const std::int32_t echoed = FieldInt(params, EnergyEchoField);
      if (echoed != row.Register) {
        throw EOtherRegister("the reply is for register " + std::to_string(echoed) + ", not " +
                             std::to_string(row.Register));
      }
      const std::string_view field = GetPacketParam(params, row.Field);
      const auto value = ParseHex32(field);
      if (!value) {
        throw EAbort(field.empty() ? std::string("the reply holds no value")
                                   : "the value \"" + std::string(field) +
                                         "\" is not a 32-bit hexadecimal number");
      }
      if (static_cast<std::int32_t>(*value) < 0) {
        throw EAbort("the value \"" + std::string(field) + "\" is negative");
      }
      return static_cast<std::int32_t>(*value);
    }
  }
  throw EAbort("unknown quantity");
}

// The first row of the exchange for this quantity and register.
std::size_t FirstRowOf(TQuantity quantity, int energyRegister) {
  for (std::size_t row = 0; row < MeterValues.size(); ++row) {
    if (MeterValues[row].Quantity == quantity && MeterValues[row].Register == energyRegister)
      return row;
  }
  throw std::invalid_argument("no value is read from register " + std::to_string(energyRegister));
}

// The stage of a failure, from the family of its exception.
TFailureStage StageOf(const Exception& error) {
  if (dynamic_cast<const ETimedOut*>(&error)) return TFailureStage::Timeout;
  if (dynamic_cast<const ETzClient*>(&error)) return TFailureStage::Connection;
  if (dynamic_cast<const ETzPacket*>(&error)) return TFailureStage::Packet;
  return TFailureStage::Reply;
}

}  // namespace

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
    text += failure.Group + ": " + failure.Reason;
  }
  return text;
}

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
  FFailures.clear();

  FHolder.ShowProgress("Connecting...", ProgressSteps());
  const TCycleEnd end(FLink, FHolder);
  co_await FLink.AsyncOpenLink(FHolder.AddressText(), FHolder.PortText());
  if (!FLink.Connected()) co_return;
  int step = 0;
  for (std::size_t row = 0; row < MeterValues.size();) {
    if (row == 0 || MeterValues[row].Progress != MeterValues[row - 1].Progress)
      FHolder.StepProgress(++step, MeterValues[row].Progress);
    row = co_await ReadExchange(row);
  }
  FHolder.StepProgress(step + 1, "");
}

void TReadingCycle::ReadVoltage() {
  (void)FLink.Block(ReadExchange(FirstRowOf(TQuantity::Voltage, 0)));
}

void TReadingCycle::ReadCurrent() {
  (void)FLink.Block(ReadExchange(FirstRowOf(TQuantity::Current, 0)));
}

void TReadingCycle::ReadPowerFactor() {
  (void)FLink.Block(ReadExchange(FirstRowOf(TQuantity::PowerFactor, 0)));
}

void TReadingCycle::ReadEnergy(int energyRegister, TPanel panel) {
  const std::size_t row = FirstRowOf(TQuantity::Energy, energyRegister);
  if (MeterValues[row].Panel != panel)
    throw std::invalid_argument("register " + std::to_string(energyRegister) + " is not shown in " +
                                std::string(PanelName(panel)));
  (void)FLink.Block(ReadExchange(row));
}

TTask<std::size_t> TReadingCycle::ReadExchange(std::size_t first) {
  const TValueRow& head = MeterValues[first];
  std::size_t last = first + 1;
  while (last < MeterValues.size() && SameExchange(MeterValues[last], head)) ++last;
  bool otherRegister = false;
  try {
    const TTezoraPacket reply =
        co_await FLink.AsyncTransact(FramePacket(RequestBody(head, FHolder.NetAddress())));
    // Every value is decoded before any panel is set: a reply is shown whole or not at all.
    std::vector<TMeterValue> values;
    for (std::size_t row = first; row < last; ++row)
      values.push_back({DecodeRaw(MeterValues[row], reply.Params), MeterValues[row].Decimals});
    const std::string separator = FHolder.DecimalSeparator();
    for (std::size_t row = first; row < last; ++row) {
      const TMeterValue value = values[row - first];
      FHolder.SetValue(MeterValues[row].Panel, ValueCaption(MeterValues[row], value, separator),
                       value);
    }
  } catch (const ECancelled&) {
    throw;
  } catch (const Exception& e) {
    FFailures.push_back({GroupName(head), std::string(ErrorText(e)), StageOf(e)});
    otherRegister = dynamic_cast<const EOtherRegister*>(&e) != nullptr;
  }
  // Every energy request has the same command, so only the register tells a
  // late reply from the awaited one; left in the stream, the awaited reply
  // would answer the next register, and so on to the last.
  if (otherRegister) co_await FLink.AsyncSettle();
  co_return last;
}

}  // namespace tezora
