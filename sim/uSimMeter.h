#pragma once

// A simulated meter on real TCP: answers the four read commands with valid
// packets, or misbehaves on purpose in one of its fault modes. Runs on its own
// thread from construction until destruction.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uMeterValues.h"
#include "uTezoraPacket.h"

namespace tezora::sim {

enum class TSimFault {
  None,
  Silent,             // reads requests, never answers
  CloseAfterConnect,  // accepts, then closes at once
  WrongCommand,       // answers with another command letter
  TypeE,              // answers with packet type E
  BadChecksum,        // answers with a wrong checksum
  Drip,               // sends each reply one byte at a time (DripInterval apart)
  EndlessLine,        // streams bytes without ever sending CR
  Garbage,            // answers with random bytes
  ResetMidReply,      // sends half a reply, then resets the connection
  MissFirst,          // ignores the first request of each connection, answers the rest
};

// Meter readings in the units of the wire: volts, tenths of an ampere,
// hundredths of the power factor, watt-hours in registers 6 to 10.
struct TSimValues {
  std::array<std::int32_t, PhaseFields> Voltage{230, 229, 231};
  std::array<std::int32_t, PhaseFields> Current{100, 101, 102};
  std::array<std::int32_t, PhaseFields> PowerFactor{95, 96, 94};
  std::array<std::uint32_t, EnergyRegisters> Energy{123456, 65432, 9876, 150000, 48000};
};

struct TSimConfig {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 0;  // 0 picks a free port
  // The meter's own network number, written in its replies. It answers
  // requests to "??" and to its own number; above 99 it is written "??" and
  // answers every number.
  std::uint8_t NetAddress = BroadcastNetAddress;
  TSimValues Values;
  bool Drift = true;     // let the values wander a little between readings
  std::string Greeting;  // sent with CR LF on connect when not empty
  TSimFault Fault = TSimFault::None;
  std::chrono::milliseconds DripInterval{5};
  // Every request line received, when not empty, appended with its time;
  // "-" writes to standard output.
  std::string LogFile;
  // When set and it returns a value, that text is sent as the reply's
  // parameters instead of the simulated values (tests of odd replies). It runs
  // on the meter's thread; if it raises, the meter drops that connection.
  std::function<std::optional<std::string>(const TTezoraPacket& request)> ParamsFor;
};

class TSimMeter {
 public:
  explicit TSimMeter(TSimConfig config);  // listening when it returns
  ~TSimMeter();
  TSimMeter(const TSimMeter&) = delete;
  TSimMeter& operator=(const TSimMeter&) = delete;

  [[nodiscard]] std::uint16_t Port() const;
  // Every request line received so far (the latest 100000), in order, without
  // its line end.
  [[nodiscard]] std::vector<std::string> Requests() const;
  void Stop();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace tezora::sim
