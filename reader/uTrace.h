#pragma once

// What the terminal reader makes of the link's events: a trace line per event
// and the counts of the summary.

#include <cstdint>
#include <string>

#include "common/uTimeText.h"
#include "link/uMeterLink.h"

namespace tezora {

struct TLinkStats {
  std::uint64_t Resends = 0;
  std::uint64_t TimeOuts = 0;

  void Count(const TLinkEvent& event);
};

// "12:00:00.003 << #A??U,E6,E5,E7*49  => type=A net=?? command=U params=E6,E5,E7":
// time of day (UTC), direction (">>" sent, "<<" received, "--" the connection
// made or closed, a time-out or a resend, "!!" a failed attempt), the escaped
// text and, for packets, the parser's verdict. The line the meter may send first after connecting
// is marked as such instead: it is no packet.
[[nodiscard]] std::string TraceLine(TWallClock::time_point when, const TLinkEvent& event,
                                    bool firstLine = false);

}  // namespace tezora
