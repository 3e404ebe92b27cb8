#include "uJsonLine.h"

namespace tezora {

namespace {

void Append(std::string& line, const TJson& value) {
  if (value.is_object()) {
    line += '{';
    const char* separator = "";
    for (const auto& [key, item] : value.items()) {
      line.append(separator).append(
          TJson(key).dump(-1, ' ', false, TJson::error_handler_t::replace));
      line += ": ";
      Append(line, item);
      separator = ", ";
    }
    line += '}';
  } else if (value.is_array()) {
    line += '[';
    const char* separator = "";
    for (const auto& item : value) {
      line += separator;
      Append(line, item);
      separator = ", ";
    }
    line += ']';
  } else {
    line += value.dump(-1, ' ', false, TJson::error_handler_t::replace);
  }
}

}  // namespace

std::string JsonLine(const TJson& value) {
  std::string line;
  Append(line, value);
  return line;
}

}  // namespace tezora
