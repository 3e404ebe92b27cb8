#pragma once

// The JSON of the API: nlohmann's, keys in the order written, its text
// written with any byte that is not UTF-8 replaced, so that a damaged text in
// a history cannot break an answer.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "reading/uMeterValues.h"

namespace tezora {

using TJson = nlohmann::ordered_json;

// The compact text of `json`.
[[nodiscard]] std::string JsonText(const TJson& json);

// {"error":"..."}
[[nodiscard]] std::string ErrorJson(std::string_view message);

// Raw / 10^Decimals, the nearest double: its shortest text is the value's
// own decimals ("230.1", "1000.001").
[[nodiscard]] double ValueNumber(TMeterValue value);

}  // namespace tezora
