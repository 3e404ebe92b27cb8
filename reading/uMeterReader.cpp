#include "reading/uMeterReader.h"

#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "protocol/uTezoraPacket.h"

namespace tezora {

namespace {

using TSteadyClock = std::chrono::steady_clock;

// An energy reply that names another register than the one asked for: most
// likely the late reply to an earlier request.
class ETzOtherRegister : public EAbort {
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
        throw ETzOtherRegister("the reply is for register " + std::to_string(echoed) + ", not " +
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
  if (dynamic_cast<const ETzTimedOut*>(&error)) return TFailureStage::Timeout;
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

}  // namespace

std::string GroupName(const TValueRow& row) {
  return row.Register == 0 ? std::string(row.Group)
                           : std::string(row.Group) + " " + std::to_string(row.Register);
}

void EndProgress(TReadingWatcher* watcher, bool leaving) {
  if (!watcher) return;
  if (!leaving) {
    watcher->HideProgress();
    return;
  }
  try {
    watcher->HideProgress();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the error leaving already says what failed
  }
}

TTask<std::size_t> AsyncReadExchange(TMeterLink& link, std::uint8_t net, std::size_t first,
                                     TMeterReading& reading, TReadingWatcher* watcher) {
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
      if (watcher) watcher->ValueRead(MeterValues[row].Panel, values[row - first]);
    }
  } catch (const ETzCancelled&) {
    throw;
  } catch (const Exception& e) {
    reading.Failures.push_back({GroupName(head), std::string(ErrorText(e)), StageOf(e)});
    otherRegister = dynamic_cast<const ETzOtherRegister*>(&e) != nullptr;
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
                        TReadingWatcher* watcher) {
  int step = 0;
  for (std::size_t row = 0; row < MeterValues.size();) {
    if (row == 0 || MeterValues[row].Progress != MeterValues[row - 1].Progress) {
      ++step;
      if (watcher) watcher->StepProgress(step, MeterValues[row].Progress);
    }
    row = co_await AsyncReadExchange(link, net, row, reading, watcher);
  }
  if (watcher) watcher->StepProgress(step + 1, "");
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

}  // namespace

TTask<TReadResult> AsyncReadMeter(TMeterLink& link, const TMeterTarget& target,
                                  TReadingWatcher* watcher) {
  TReadResult result;
  TMeterReading& reading = result.Reading;
  reading.Target = target;
  reading.Time = TWallClock::now();
  const auto start = TSteadyClock::now();
  if (watcher) watcher->ShowProgress(ConnectingMessage, ProgressSteps());
  try {
    if (co_await Connect(link, target, reading))
      co_await AsyncReadGroups(link, target.Net.value_or(BroadcastNetAddress), reading, watcher);
  } catch (const ETzCancelled&) {
    result.Cancelled = true;
  } catch (...) {
    link.CloseLink();
    EndProgress(watcher, true);
    throw;
  }
  link.CloseLink();
  EndProgress(watcher, result.Cancelled);
  reading.Duration = TSteadyClock::now() - start;
  co_return result;
}

TTask<TReadResult> AsyncReadInPass(TLinePass& pass, const TMeterTarget& target,
                                   TReadingWatcher* watcher) {
  TReadResult result;
  TMeterReading& reading = result.Reading;
  reading.Target = target;
  reading.Time = TWallClock::now();
  ++pass.Readings;
  const auto start = TSteadyClock::now();
  if (watcher) watcher->ShowProgress(ConnectingMessage, ProgressSteps());
  try {
    if (pass.ConnectError) {
      reading.ConnectError = pass.ConnectError;
    } else if (!pass.Link.Connected()) {
      // The first reading of a pass connects; a later one only when the
      // connection was lost meanwhile.
      pass.Link.CloseLink();
      if (co_await Connect(pass.Link, target, reading)) {
        co_await AsyncReadGroups(pass.Link, target.Net.value_or(BroadcastNetAddress), reading,
                                 watcher);
      } else {
        // A connection this process turned down says nothing of the line.
        if (!pass.Link.Overloaded()) pass.ConnectError = reading.ConnectError;
        pass.Link.CloseLink();
      }
    } else {
      co_await AsyncReadGroups(pass.Link, target.Net.value_or(BroadcastNetAddress), reading,
                               watcher);
    }
  } catch (const ETzCancelled&) {
    result.Cancelled = true;
  } catch (...) {
    pass.Link.CloseLink();
    EndProgress(watcher, true);
    throw;
  }
  // A cancelled pass ends with its reading.
  if (result.Cancelled) pass.Link.CloseLink();
  EndProgress(watcher, result.Cancelled);
  reading.Duration = TSteadyClock::now() - start;
  co_return result;
}

}  // namespace tezora
