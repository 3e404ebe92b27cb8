#include "reading/uPacketText.h"

#include <algorithm>
#include <optional>

#include "protocol/uTezoraPacket.h"

namespace tezora {

ETzBadEscape::ETzBadEscape(std::string_view escape)
    : Exception("bad escape \"" + std::string(escape) +
                "\" (use \\r, \\n, \\\\ or \\xNN with two hexadecimal digits)") {}

std::string UnescapePacketText(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    const std::string_view rest = text.substr(i, 4);
    const char kind = rest.size() > 1 ? rest[1] : '\0';
    const auto byte = kind == 'x' && rest.size() == 4 ? ParseHex32(rest.substr(2)) : std::nullopt;
    if (kind == 'r' || kind == 'n' || kind == '\\') {
      bytes += kind == 'r' ? '\r' : kind == 'n' ? '\n' : '\\';
      ++i;
    } else if (byte) {
      bytes += static_cast<char>(*byte);
      i += 3;
    } else {
      throw ETzBadEscape("\\" + EscapePacketText(rest.substr(1, kind == 'x' ? 3 : 1)));
    }
  }
  return bytes;
}

std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // No overlong forms and no UTF-16 surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

namespace {

// U+0080 to U+009F: control characters too, which some terminals obey.
bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) < 0xA0;
}

}  // namespace

std::string EscapePacketText(std::string_view bytes, bool keepUtf8) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else if (const std::size_t n =
                   keepUtf8 && c >= 0x80 ? Utf8SequenceLength(bytes.substr(i)) : 0;
               n > 1 && !IsC1Control(bytes.substr(i, n))) {
      text.append(bytes.substr(i, n));
      i += n - 1;
    } else {
      text += "\\x" + FormatHexParam(c, 8);
    }
  }
  return text;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<std::size_t>(1, Utf8SequenceLength(text)));
    ++width;
  }
  return width;
}

}  // namespace tezora
