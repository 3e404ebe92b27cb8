// libFuzzer target: the simulated meter's answers to request lines. The first
// bytes set the meter: its fault mode, its network number, whether its values
// drift and, when byte 2 says so, its values (14 numbers of 4 bytes); the rest
// are request lines. Only a request that parses is answered, and the answer
// is a framed packet of the meter's network number, broken only as its fault
// mode breaks it. Garbage never holds a valid packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/uTezoraPacket.h"
#include "sim/uSimAnswers.h"

namespace {

using tezora::sim::TSimFault;

void Require(bool holds) {
  if (!holds) std::abort();
}

template <typename T>
void Take(std::string_view& input, T& into) {
  if (input.size() < sizeof into) return;
  std::memcpy(&into, input.data(), sizeof into);
  input.remove_prefix(sizeof into);
}

std::optional<tezora::TTezoraPacket> Parsed(std::string_view text, bool checksumRequired) {
  tezora::TTezoraPacket packet;
  try {
    tezora::ParsePacket(text, checksumRequired, packet);
  } catch (const tezora::ETzPacket&) {
    return std::nullopt;
  }
  return packet;
}

void CheckReply(const tezora::sim::TSimConfig& config, const tezora::TTezoraPacket& request,
                const std::string& reply) {
  Require(reply.starts_with('#') && reply.ends_with("\r\n"));
  std::string body = reply.substr(1, reply.size() - 3);
  if (config.Fault == TSimFault::BadChecksum) {
    try {
      tezora::TTezoraPacket broken;
      tezora::ParsePacket(body, false, broken);
      std::abort();
    } catch (const tezora::ETzBadChecksum&) {
    }
    // Only the checksum is wrong: the body with the right one parses.
    Require(body.size() > 3 && body[body.size() - 3] == '*');
    body.resize(body.size() - 3);
    std::uint8_t x = 0;
    for (const char c : body) x ^= static_cast<std::uint8_t>(c);
    constexpr std::string_view Hex = "0123456789ABCDEF";
    body += {'*', Hex[x >> 4], Hex[x & 0x0F]};
  }
  const auto packet = Parsed(body, true);
  Require(packet.has_value());
  Require(packet->PacketType == 'A' || packet->PacketType == 'E');
  if (packet->PacketType == 'A') Require(request.PacketType == 'R');
  if (config.Fault == TSimFault::TypeE) Require(packet->PacketType == 'E');
  Require(packet->NetAddress == (config.NetAddress > tezora::MaxNetAddress
                                     ? tezora::BroadcastNetAddress
                                     : config.NetAddress));
  if (config.Fault != TSimFault::WrongCommand || packet->PacketType == 'E')
    Require(packet->Command == request.Command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::uint8_t, 3> head{};
  Take(input, head);
  tezora::sim::TSimConfig config;
  config.Fault = tezora::sim::FaultModes[head[0] % std::size(tezora::sim::FaultModes)].Fault;
  config.NetAddress = head[1];
  config.Drift = (head[2] & 1) != 0;
  if ((head[2] & 2) != 0) {
    for (auto& v : config.Values.Voltage) Take(input, v);
    for (auto& v : config.Values.Current) Take(input, v);
    for (auto& v : config.Values.PowerFactor) Take(input, v);
    for (auto& v : config.Values.Energy) Take(input, v);
  }
  tezora::sim::TSimAnswers answers(config, static_cast<std::uint32_t>(size));
  for (std::size_t from = 0; from < input.size();) {
    const std::size_t end = std::min(input.find_first_of("\r\n", from), input.size());
    const std::string_view line = input.substr(from, end - from);
    from = end + 1;
    const auto reply = answers.ReplyTo(line);
    const auto request = Parsed(line, true);
    if (!request) {
      Require(!reply);
      continue;
    }
    if (reply) CheckReply(config, *request, *reply);
  }
  const std::string garbage = answers.Garbage();
  Require(garbage.size() >= 8 && garbage.size() <= 64);
  return 0;
}
