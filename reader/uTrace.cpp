#include "uTrace.h"

#include "uPacketText.h"
#include "uPacketVerdict.h"

namespace tezora {

void TLinkStats::Count(const TLinkEvent& event) {
  if (event.Kind == TLinkEvent::TKind::Resend) ++Resends;
  if (event.Kind == TLinkEvent::TKind::TimedOut) ++TimeOuts;
}

std::string TraceLine(TWallClock::time_point when, const TLinkEvent& event, bool firstLine) {
  using enum TLinkEvent::TKind;
  const std::string time = TimeOfDayUtc(when);
  switch (event.Kind) {
    case Sent:
    case Received:
      if (firstLine)
        return time + " << " + EscapePacketText(event.Text) + "  (first line, dropped)";
      return time + (event.Kind == Sent ? " >> " : " << ") + EscapePacketText(event.Text) +
             "  => " + VerdictText(JudgePacket(event.Text));
    case TimedOut:
      return time + " -- timed out";
    case Failed:
      return time + " !! " + EscapePacketText(event.Text, true);
    case Resend:
      return time + " -- resend";
  }
  return time + " ?? unknown event";
}

}  // namespace tezora
