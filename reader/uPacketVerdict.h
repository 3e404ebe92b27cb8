#pragma once

// What the parser says of one packet text, with the checksum required, in the
// forms the terminal reader prints it.

#include <string>
#include <string_view>

#include "formats/uJsonLine.h"
#include "protocol/uTezoraPacket.h"

namespace tezora {

struct TPacketVerdict {
  bool Ok = false;
  TTezoraPacket Packet;    // meaningful when Ok
  std::string ErrorClass;  // "ETzBadChecksum" ... when not Ok
  std::string Message;     // the error's message, byte for byte
};

[[nodiscard]] TPacketVerdict JudgePacket(std::string_view text);

// "type=A net=?? command=U params=E6,E5,E7" or "ETzBadChecksum: <message>",
// with unprintable bytes escaped.
[[nodiscard]] std::string VerdictText(const TPacketVerdict& verdict);

// {"ok": true, "type": "A", "net": 255, "command": "U", "params": "E6,E5,E7"}
// or {"ok": false, "error": "ETzBadChecksum", "message": "..."}.
[[nodiscard]] TJson VerdictJson(const TPacketVerdict& verdict);

}  // namespace tezora
