#pragma once

// The properties the packet fuzz target checks on one input. The codec may
// only fail with a packet error; a broken property or any other exception
// escapes, which the fuzzer reports as a crash and a test as a failure.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/uPropertyCheck.h"
#include "protocol/uTezoraPacket.h"

namespace tezora::fuzz {

// Every field read as a number formats back to the same number, and sign
// extension keeps the low bits and the range of the width.
inline void CheckNumberField(std::string_view params, int index) {
  const std::int32_t raw = GetPacketParamInt(params, index, 0);
  Require(GetPacketParamInt(FormatHexParam(raw, 32), 0, 0) == raw, "32-bit field formats back");
  for (const int bits : {1, 8, 16, 31}) {
    const std::int32_t v = GetPacketParamInt(params, index, bits);
    const std::int32_t limit = std::int32_t{1} << (bits - 1);
    const std::uint32_t low = (std::uint32_t{1} << bits) - 1;
    Require(v >= -limit && v < limit, "sign-extended field stays in its width");
    Require((static_cast<std::uint32_t>(v) & low) == (static_cast<std::uint32_t>(raw) & low),
            "sign extension keeps the low bits");
    Require(GetPacketParamInt(FormatHexParam(v, bits), 0, bits) == v,
            "sign-extended field formats back");
  }
}

// Splitting a text into fields and joining them gives the text back. Each
// read walks the text from its start, so only the first fields are read one
// by one, which keeps a text of many commas cheap; the last field and the one
// beyond it are read directly.
inline void CheckParamFields(std::string_view params) {
  constexpr int FieldsReadInTurn = 32;
  const int fieldCount =
      params.empty() ? 0 : static_cast<int>(std::count(params.begin(), params.end(), ',')) + 1;
  const int inTurn = std::min(fieldCount, FieldsReadInTurn);
  std::string joined;
  for (int i = 0; i < inTurn; ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(GetPacketParam(params, i));
    CheckNumberField(params, i);
  }
  if (inTurn == fieldCount) {
    Require(joined == params, "fields join to the parameter text");
  } else {
    Require(params.starts_with(joined + ','), "first fields join to the start of the text");
    Require(GetPacketParam(params, fieldCount - 1) == params.substr(params.rfind(',') + 1),
            "last field is the text after the last comma");
  }
  Require(GetPacketParam(params, fieldCount).empty(), "field beyond the last is empty");
  Require(GetPacketParam(params, -1).empty(), "negative field index gives an empty field");
}

inline void ParseBuilt(std::string_view text, TTezoraPacket& packet) {
  try {
    ParsePacket(text, true, packet);
  } catch (const ETzPacket& e) {
    throw ETzPropertyBroken("built packet does not parse: " + e.Message());
  }
}

// A parsed packet holds valid fields, and building a packet of them parses
// back to the same fields, with and without framing.
inline void CheckParsed(const TTezoraPacket& packet) {
  Require(packet.PacketType != 0 &&
              std::string_view("AERW").find(packet.PacketType) != std::string_view::npos,
          "parsed packet type is A, E, R or W");
  Require(packet.NetAddress <= MaxNetAddress || packet.NetAddress == BroadcastNetAddress,
          "parsed network number is 0 to 99 or broadcast");
  const std::string body = BuildPacket(std::string_view(&packet.PacketType, 1), packet.NetAddress,
                                       packet.Command, packet.Params);
  for (const std::string& text : {body, FramePacket(body)}) {
    TTezoraPacket again;
    ParseBuilt(text, again);
    Require(again == packet, "built packet parses back to the same fields");
  }
  CheckParamFields(packet.Params);
}

inline void CheckPacketText(std::string_view text) {
  for (const bool checksumRequired : {true, false}) {
    TTezoraPacket packet;
    try {
      ParsePacket(text, checksumRequired, packet);
    } catch (const ETzPacket& e) {
      Require(e.Message().ends_with(std::string(text) + "\"."), "error quotes the packet text");
      continue;
    }
    CheckParsed(packet);
  }
  CheckParamFields(text);
}

}  // namespace tezora::fuzz
