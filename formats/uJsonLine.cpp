#include "formats/uJsonLine.h"

namespace tezora {

std::string JsonLine(const TJson& value) {
  // One dump, then a blank after every ":" and "," that is not inside a text:
  // far cheaper than a dump per item, with the same result.
  const std::string compact = value.dump(-1, ' ', false, TJson::error_handler_t::replace);
  std::string line(2 * compact.size(), ' ');
  char* out = line.data();
  bool inText = false;
  bool escaped = false;
  for (const char c : compact) {
    *out++ = c;
    if (inText) {
      inText = escaped || c != '"';
      escaped = !escaped && c == '\\';
    } else if (c == '"') {
      inText = true;
    } else if (c == ':' || c == ',') {
      ++out;  // the blank is there already
    }
  }
  line.resize(static_cast<std::size_t>(out - line.data()));
  return line;
}

}  // namespace tezora
