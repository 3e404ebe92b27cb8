#pragma once

// How a serial line is set up: speed, data bits, parity and stop bits, 9600
// 8N1 unless told otherwise. The settings belong to the device, so every meter
// on one device shares them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tezora {

enum class TParity { None, Even, Odd };

struct TSerialSettings {
  unsigned Baud = 9600;
  unsigned DataBits = 8;
  TParity Parity = TParity::None;
  unsigned StopBits = 1;

  bool operator==(const TSerialSettings&) const = default;
};

// The speeds a device may be set to.
[[nodiscard]] const std::vector<unsigned>& SerialBauds();

// A speed of SerialBauds(), 5 to 8 data bits, "none", "even" or "odd", 1 or 2
// stop bits, as typed; nothing for any other text.
[[nodiscard]] std::optional<unsigned> ParseSerialBaud(std::string_view text);
[[nodiscard]] std::optional<unsigned> ParseSerialDataBits(std::string_view text);
[[nodiscard]] std::optional<TParity> ParseSerialParity(std::string_view text);
[[nodiscard]] std::optional<unsigned> ParseSerialStopBits(std::string_view text);

inline constexpr std::string_view SerialScheme = "serial:";

// "serial:/dev/ttyUSB0": a device as messages and outputs name it.
[[nodiscard]] inline std::string SerialDeviceText(std::string_view path) {
  return std::string(SerialScheme).append(path);
}

// Whether `device` names a serial device as this platform does: by its whole
// path on POSIX systems ("/dev/ttyUSB0"), as COM1 to COM256 on Windows
// ("COM3", letters in any case).
[[nodiscard]] bool IsSerialDeviceName(std::string_view device);

// How this platform names a serial device, for messages: "by its whole path
// (serial:/dev/ttyUSB0)".
[[nodiscard]] std::string_view SerialDeviceRule();

// "9600 8N1".
[[nodiscard]] std::string SerialSettingsText(const TSerialSettings& settings);

}  // namespace tezora
