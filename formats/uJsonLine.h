#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tezora {

// Keys in the order they were added, as the output shows them.
using TJson = nlohmann::ordered_json;

// One line of JSON with a blank after every ":" and ",", as in
// {"ok": true, "net": 255}. Texts that are not valid UTF-8 (packet bytes may be
// anything) keep their valid parts; each ill-formed byte becomes U+FFFD, so
// the line is always valid JSON.
[[nodiscard]] std::string JsonLine(const TJson& value);

}  // namespace tezora
