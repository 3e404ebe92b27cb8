#pragma once

// What one simulated meter is: where it listens, what it answers and how it
// misbehaves.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/uTezoraPacket.h"
#include "reading/uMeterValues.h"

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

struct TFaultMode {
  std::string_view Name;
  TSimFault Fault;
  std::string_view What;
};

// The fault modes by the names the command line takes, each with a line of help.
inline constexpr TFaultMode FaultModes[] = {
    {"none", TSimFault::None, "answer every request correctly (default)"},
    {"silent", TSimFault::Silent, "read requests, never answer"},
    {"close", TSimFault::CloseAfterConnect, "accept a connection, then close it at once"},
    {"wrong-command", TSimFault::WrongCommand,
     "answer with another command letter (U->I->F->N->U)"},
    {"type-e", TSimFault::TypeE, "answer with packet type E and no parameters"},
    {"bad-checksum", TSimFault::BadChecksum, "answer with a wrong checksum"},
    {"drip", TSimFault::Drip, "send every byte alone, --drip-ms apart"},
    {"endless", TSimFault::EndlessLine,
     "answer by streaming bytes without CR or LF (stops after 1 MiB)"},
    {"garbage", TSimFault::Garbage, "answer with 8 to 64 random bytes, sometimes holding a CR"},
    {"reset", TSimFault::ResetMidReply, "send half a reply, then reset the connection (RST)"},
    {"miss-first", TSimFault::MissFirst,
     "ignore the first request of each connection, answer the rest"},
};

// The mode of that name, if there is one.
[[nodiscard]] constexpr std::optional<TSimFault> FaultNamed(std::string_view name) {
  for (const TFaultMode& mode : FaultModes) {
    if (mode.Name == name) return mode.Fault;
  }
  return std::nullopt;
}

[[nodiscard]] constexpr std::string_view FaultName(TSimFault fault) {
  for (const TFaultMode& mode : FaultModes) {
    if (mode.Fault == fault) return mode.Name;
  }
  return {};
}

// Meter readings in the units of the wire: volts, tenths of an ampere,
// hundredths of the power factor, watt-hours in registers 6 to 10.
struct TSimValues {
  std::array<std::int32_t, PhaseFields> Voltage{230, 229, 231};
  std::array<std::int32_t, PhaseFields> Current{100, 101, 102};
  std::array<std::int32_t, PhaseFields> PowerFactor{95, 96, 94};
  std::array<std::uint32_t, EnergyRegisters> Energy{123456, 65432, 9876, 150000, 48000};

  bool operator==(const TSimValues&) const = default;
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
  // How many of the latest request lines the meter keeps for Requests(); a
  // large fleet that nobody asks keeps none.
  std::size_t KeptRequests = 100000;
  // When set and it returns a value, that text is sent as the reply's
  // parameters instead of the simulated values (tests of odd replies). It runs
  // on the thread that serves the meter; if it raises, the meter drops that
  // connection.
  std::function<std::optional<std::string>(const TTezoraPacket& request)> ParamsFor;
  // When set, how long the reply to a request line waits after the later of
  // its request and the reply before it (tests of late replies). Replies keep
  // their order, as a meter behind a serial gateway gives them.
  std::function<std::chrono::milliseconds(std::string_view requestLine)> ReplyDelayFor;
};

}  // namespace tezora::sim
