#pragma once

// Packet texts as a person types and reads them: the escapes \r, \n, \\ and
// \xNN stand for any byte, so a whole packet fits on one line of a terminal.

#include <string>
#include <string_view>

#include "protocol/uTezoraException.h"

namespace tezora {

class ETzBadEscape : public Exception {
 public:
  explicit ETzBadEscape(std::string_view escape);
};

// The bytes an escaped text stands for; raises ETzBadEscape on a backslash that
// is not followed by r, n, \ or x and two hexadecimal digits.
[[nodiscard]] std::string UnescapePacketText(std::string_view text);

// The escaped form of any bytes: printable ASCII stands as it is, a backslash
// doubles, CR and LF become \r and \n, every other byte \xNN. With keepUtf8,
// well-formed multi-byte UTF-8 sequences other than control characters stand
// as they are (for messages that mix Cyrillic text with quoted packet bytes).
[[nodiscard]] std::string EscapePacketText(std::string_view bytes, bool keepUtf8 = false);

// The length of the well-formed UTF-8 sequence at the start of text, 0 when
// there is none.
[[nodiscard]] std::size_t Utf8SequenceLength(std::string_view text);

// How many characters a UTF-8 text shows as (each ill-formed byte counts one).
[[nodiscard]] std::size_t DisplayWidth(std::string_view text);

}  // namespace tezora
