#include "link/uSerialSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tezora {

namespace {

std::optional<unsigned> Whole(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<unsigned> WholeWithin(std::string_view text, unsigned low, unsigned high) {
  const auto value = Whole(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<unsigned>& SerialBauds() {
  static const std::vector<unsigned> bauds{1200,  2400,  4800,   9600,  19200,
                                           38400, 57600, 115200, 230400};
  return bauds;
}

std::optional<unsigned> ParseSerialBaud(std::string_view text) {
  const auto baud = Whole(text);
  if (!baud || std::ranges::find(SerialBauds(), *baud) == SerialBauds().end()) return std::nullopt;
  return baud;
}

std::optional<unsigned> ParseSerialDataBits(std::string_view text) {
  return WholeWithin(text, 5, 8);
}

std::optional<TParity> ParseSerialParity(std::string_view text) {
  if (text == "none") return TParity::None;
  if (text == "even") return TParity::Even;
  if (text == "odd") return TParity::Odd;
  return std::nullopt;
}

std::optional<unsigned> ParseSerialStopBits(std::string_view text) {
  return WholeWithin(text, 1, 2);
}

std::string SerialSettingsText(const TSerialSettings& settings) {
  const char parity = settings.Parity == TParity::None   ? 'N'
                      : settings.Parity == TParity::Even ? 'E'
                                                         : 'O';
  return std::to_string(settings.Baud) + " " + std::to_string(settings.DataBits) + parity +
         std::to_string(settings.StopBits);
}

// ---- Platform-specific: how serial devices are named. ----
#ifdef _WIN32

bool IsSerialDeviceName(std::string_view device) {
  constexpr std::string_view Com = "COM";
  if (device.size() <= Com.size()) return false;
  for (std::size_t i = 0; i < Com.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(device[i])) != Com[i]) return false;
  }
  return !device.substr(Com.size()).starts_with('0') &&
         WholeWithin(device.substr(Com.size()), 1, 256).has_value();
}

std::string_view SerialDeviceRule() {
  return "as a COM port (serial:COM3)";
}

#else

bool IsSerialDeviceName(std::string_view device) {
  return device.starts_with('/');
}

std::string_view SerialDeviceRule() {
  return "by its whole path (serial:/dev/ttyUSB0)";
}

#endif
// -----------------------------------------------------------

}  // namespace tezora
