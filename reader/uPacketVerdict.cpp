#include "reader/uPacketVerdict.h"

#include "reading/uPacketText.h"

namespace tezora {

TPacketVerdict JudgePacket(std::string_view text) {
  TPacketVerdict verdict;
  try {
    ParsePacket(text, true, verdict.Packet);
    verdict.Ok = true;
  } catch (const ETzPacket& e) {
    verdict.ErrorClass = e.ClassName();
    verdict.Message = e.Message();
  }
  return verdict;
}

std::string VerdictText(const TPacketVerdict& verdict) {
  if (!verdict.Ok) return verdict.ErrorClass + ": " + EscapePacketText(verdict.Message, true);
  const TTezoraPacket& p = verdict.Packet;
  const std::string net =
      p.NetAddress == BroadcastNetAddress ? std::string("??") : std::to_string(p.NetAddress);
  return "type=" + EscapePacketText(std::string(1, p.PacketType)) + " net=" + net +
         " command=" + EscapePacketText(std::string(1, p.Command)) + " params=" + p.Params;
}

TJson VerdictJson(const TPacketVerdict& verdict) {
  if (!verdict.Ok) {
    return {{"ok", false}, {"error", verdict.ErrorClass}, {"message", verdict.Message}};
  }
  const TTezoraPacket& p = verdict.Packet;
  return {{"ok", true},
          {"type", std::string(1, p.PacketType)},
          {"net", p.NetAddress},
          {"command", std::string(1, p.Command)},
          {"params", p.Params}};
}

}  // namespace tezora
