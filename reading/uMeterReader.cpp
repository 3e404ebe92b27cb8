#include "uMeterReader.h"

#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "uTezoraPacket.h"

namespace tezora {

namespace {

using TSteadyClock = std::chrono::steady_clock;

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

// The stage of a failure, from the family of its exception.
TFailureStage StageOf(const Exception& error) {
  if (dynamic_cast<const ETimedOut*>(&error)) return TFailureStage::Timeout;
  if (dynamic_cast<const ETzClient*>(&error)) return TFailureStage::Connection;
  if (dynamic_cast<const ETzPacket*>(&error)) return TFailureStage::Packet;
  return TFailureStage::Reply;
}

// Why a reading could not go on when the machine ran short (of memory,
// threads, files or sockets): that fails the reading, not the program that
// reads. None for any other error.
std::optional<std::string> ShortageText(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "out of memory";
  if (const auto* e = dynamic_cast<const std::system_error*>(&error))
    return "system error: " + e->code().message();
  if (const auto* e = dynamic_cast<const boost::system::system_error*>(&error))
    return "system error: " + e->code().message();
  return std::nullopt;
}

// How long the reading took, stamped however it ends.
class TDurationStamp {
 public:
  explicit TDurationStamp(TMeterReading& reading) : FReading(reading) {}
  ~TDurationStamp() { FReading.Duration = TSteadyClock::now() - FStart; }
  TDurationStamp(const TDurationStamp&) = delete;
  TDurationStamp& operator=(const TDurationStamp&) = delete;

 private:
  TMeterReading& FReading;
  const TSteadyClock::time_point FStart = TSteadyClock::now();
};

}  // namespace

std::string GroupName(const TValueRow& row) {
  return row.Register == 0 ? std::string(row.Group)
                           : std::string(row.Group) + " " + std::to_string(row.Register);
}

TReadingEnd::~TReadingEnd() noexcept(false) {
  FLink.CloseLink();
  if (std::uncaught_exceptions() == FUncaught) {
    FWatcher.HideProgress();
    return;
  }
  try {
    FWatcher.HideProgress();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the error leaving already says what failed
  }
}

TTask<std::size_t> AsyncReadExchange(TMeterLink& link, std::uint8_t net, std::size_t first,
                                     TMeterReading& reading, TReadingWatcher& watcher) {
  const TValueRow& head = MeterValues[first];
  std::size_t last = first + 1;
  while (last < MeterValues.size() && SameExchange(MeterValues[last], head)) ++last;
  bool otherRegister = false;
  try {
    const TTezoraPacket reply = co_await link.AsyncTransact(FramePacket(RequestBody(head, net)));
    // Every value is decoded before any is kept: a reply is taken whole or not at all.
    std::vector<TMeterValue> values;
    for (std::size_t row = first; row < last; ++row)
      values.push_back({DecodeRaw(MeterValues[row], reply.Params), MeterValues[row].Decimals});
    for (std::size_t row = first; row < last; ++row) {
      reading.Values[row] = values[row - first];
      watcher.ValueRead(MeterValues[row].Panel, values[row - first]);
    }
  } catch (const ECancelled&) {
    throw;
  } catch (const Exception& e) {
    reading.Failures.push_back({GroupName(head), std::string(ErrorText(e)), StageOf(e)});
    otherRegister = dynamic_cast<const EOtherRegister*>(&e) != nullptr;
  } catch (const std::exception& e) {
    const auto shortage = ShortageText(e);
    if (!shortage) throw;
    reading.Failures.push_back({GroupName(head), *shortage, TFailureStage::Connection});
  }
  // Every energy request has the same command, so only the register tells a
  // late reply from the awaited one; left in the stream, the awaited reply
  // would answer the next register, and so on to the last.
  if (otherRegister) co_await link.AsyncSettle();
  co_return last;
}

TTask<> AsyncReadGroups(TMeterLink& link, std::uint8_t net, TMeterReading& reading,
                        TReadingWatcher& watcher) {
  int step = 0;
  for (std::size_t row = 0; row < MeterValues.size();) {
    if (row == 0 || MeterValues[row].Progress != MeterValues[row - 1].Progress)
      watcher.StepProgress(++step, MeterValues[row].Progress);
    row = co_await AsyncReadExchange(link, net, row, reading, watcher);
  }
  watcher.StepProgress(step + 1, "");
}

namespace {

// Opens the link for `target`: false, with the reason in ConnectError, when
// no connection was made.
TTask<bool> Connect(TMeterLink& link, const TMeterTarget& target, TMeterReading& reading) {
  try {
    if (target.Endpoint.IsSerial()) {
      co_await link.AsyncOpenSerialLink(target.Endpoint.Host, target.Serial);
    } else {
      co_await link.AsyncOpenLink(target.Endpoint.Host, target.Endpoint.Port);
    }
  } catch (const ETzClient& e) {
    reading.ConnectError = e.Message();
    co_return false;
  } catch (const std::exception& e) {
    const auto shortage = ShortageText(e);
    if (!shortage) throw;
    reading.ConnectError = "Cannot connect: " + *shortage;
    co_return false;
  }
  co_return true;
}

// The end of a reading in a pass: the progress hidden however it ends, and
// the link closed when an error leaves, since the pass then ends with it.
class TPassReadingEnd {
 public:
  TPassReadingEnd(TMeterLink& link, TReadingWatcher& watcher) : FLink(link), FWatcher(watcher) {}
  ~TPassReadingEnd() noexcept(false) {
    if (std::uncaught_exceptions() == FUncaught) {
      FWatcher.HideProgress();
      return;
    }
    FLink.CloseLink();
    try {
      FWatcher.HideProgress();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the error leaving already says what failed
    }
  }
  TPassReadingEnd(const TPassReadingEnd&) = delete;
  TPassReadingEnd& operator=(const TPassReadingEnd&) = delete;

 private:
  TMeterLink& FLink;
  TReadingWatcher& FWatcher;
  const int FUncaught = std::uncaught_exceptions();
};

}  // namespace

TTask<> AsyncReadMeter(TMeterLink& link, const TMeterTarget& target, TMeterReading& reading,
                       TReadingWatcher& watcher) {
  reading.Target = target;
  reading.Time = TWallClock::now();
  const TDurationStamp stamp(reading);
  watcher.ShowProgress(ConnectingMessage, ProgressSteps());
  const TReadingEnd end(link, watcher);
  if (!co_await Connect(link, target, reading)) co_return;
  co_await AsyncReadGroups(link, target.Net.value_or(BroadcastNetAddress), reading, watcher);
}

TTask<> AsyncReadInPass(TLinePass& pass, const TMeterTarget& target, TMeterReading& reading,
                        TReadingWatcher& watcher) {
  reading.Target = target;
  reading.Time = TWallClock::now();
  ++pass.Readings;
  const TDurationStamp stamp(reading);
  watcher.ShowProgress(ConnectingMessage, ProgressSteps());
  const TPassReadingEnd end(pass.Link, watcher);
  if (pass.ConnectError) {
    reading.ConnectError = pass.ConnectError;
    co_return;
  }
  // The first reading of a pass connects; a later one only when the
  // connection was lost meanwhile.
  if (!pass.Link.Connected()) {
    pass.Link.CloseLink();
    if (!co_await Connect(pass.Link, target, reading)) {
      // A connection this process turned down says nothing of the line.
      if (!pass.Link.Overloaded()) pass.ConnectError = reading.ConnectError;
      pass.Link.CloseLink();
      co_return;
    }
  }
  co_await AsyncReadGroups(pass.Link, target.Net.value_or(BroadcastNetAddress), reading, watcher);
}

}  // namespace tezora
