#include "reader/uTrace.h"

#include "reader/uPacketVerdict.h"
#include "reading/uPacketText.h"

namespace tezora {

void TLinkStats::Count(const TLinkEvent& event) {
  if (event.Kind == TLinkEvent::TKind::Resend) ++Resends;
  if (event.Kind == TLinkEvent::TKind::TimedOut) ++TimeOuts;
}

std::string TraceLine(TWallClock::time_point when, const TLinkEvent& event, bool firstLine) {
  using enum TLinkEvent::TKind;
  // One escaping for every line: packet errors quote packet bytes inside
  // Bulgarian text, so the bytes of a packet must read the same way.
  const std::string text = EscapePacketText(event.Text, true);
  const std::string time = TimeOfDayUtc(when);
  switch (event.Kind) {
    case Sent:
    case Received:
      if (firstLine) return time + " << " + text + "  (first line, dropped)";
      return time + (event.Kind == Sent ? " >> " : " << ") + text + "  => " +
             VerdictText(JudgePacket(event.Text));
    case TimedOut:
      return time + " -- timed out: " + text;
    case Failed:
      return time + " !! " + text;
    case Resend:
      return time + " -- resend";
    case Connected:
      return time + " -- connected to " + text;
    case Closed:
      return time + " -- closed";
  }
  return time + " ?? unknown event";
}

}  // namespace tezora
