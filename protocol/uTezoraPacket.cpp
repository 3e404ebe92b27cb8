#include "protocol/uTezoraPacket.h"

#include <array>
#include <limits>

namespace tezora {

namespace {

struct TPacketErrorText {
  std::string_view ClassName;
  std::string_view Format;  // "%s" stands for the packet text
};

// The string table of the packet errors, in the order of TPacketError.
constexpr std::array<TPacketErrorText, 5> PacketErrorTexts{{
    {"ETzBadPacket", "Некоректен пакет: \"%s\"."},
    {"ETzBadPacketType", "Некоректен тип на пакет: \"%s\"."},
    {"ETzBadChecksum", "Некоректна контролна сума в пакета: \"%s\"."},
    {"ETzBadNetAddress", "Некоректен мрежов номер в пакета: \"%s\"."},
    {"ETzBadCmdParams", "Некоректни параметри в пакета: \"%s\"."},
}};

const TPacketErrorText& TextOf(TPacketError kind) {
  return PacketErrorTexts[static_cast<std::size_t>(kind)];
}

std::string FormatMessage(std::string_view format, std::string_view argument) {
  const auto at = format.find("%s");
  std::string message;
  message.reserve(format.size() + argument.size());
  message.append(format.substr(0, at)).append(argument).append(format.substr(at + 2));
  return message;
}

constexpr char HexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::uint8_t XorOf(std::string_view text) {
  std::uint8_t x = 0;
  for (const char c : text) x ^= static_cast<std::uint8_t>(c);
  return x;
}

bool IsControlOrBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsControlOrBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsControlOrBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with optional leading blanks and sign, as the network
// number field allows; nothing when the text is not such a number.
std::optional<int> ParseNetNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool IsParamChar(char c) {
  return c == ParamSeparator || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

ETzPacket::ETzPacket(TPacketError kind, std::string_view packetText)
    : Exception(FormatMessage(TextOf(kind).Format, packetText)), FKind(kind) {}

std::string_view ETzPacket::ClassName() const noexcept {
  return TextOf(FKind).ClassName;
}

std::string BuildPacket(std::string_view packetType, std::uint8_t netAddress, char command,
                        std::string_view params) {
  std::string body;
  body.reserve(packetType.size() + 4 + params.size() + 3);
  body.append(packetType);
  if (netAddress <= MaxNetAddress) {
    body.push_back(static_cast<char>('0' + netAddress / 10));
    body.push_back(static_cast<char>('0' + netAddress % 10));
  } else {
    body.append("??");
  }
  body.push_back(command);
  if (!params.empty()) body.append(1, ParamSeparator).append(params);
  const std::uint8_t x = XorOf(body);
  body.push_back(ChecksumMark);
  body.push_back(HexDigits[x >> 4]);
  body.push_back(HexDigits[x & 0x0F]);
  return body;
}

std::string FramePacket(std::string_view body) {
  std::string framed;
  framed.reserve(body.size() + 3);
  framed.append(1, PacketStart).append(body).append(LineEnd);
  return framed;
}

void ParsePacket(std::string_view text, bool checksumRequired, TTezoraPacket& packet) {
  packet.PacketType = 0;
  packet.NetAddress = UnsetNetAddress;
  packet.Command = 0;
  packet.Params.clear();

  std::string_view s = Trim(text);
  if (!s.empty() && s.front() == PacketStart) s.remove_prefix(1);
  if (s.size() < 4) throw ETzBadPacket(text);

  packet.PacketType = s[0];
  packet.Command = s[3];
  switch (s[0]) {
    case 'A':
    case 'E':
    case 'R':
    case 'W':
      break;
    default:
      throw ETzBadPacketType(text);
  }

  if (s[s.size() - 3] == ChecksumMark) {
    const int high = HexValue(s[s.size() - 2]);
    const int low = HexValue(s[s.size() - 1]);
    if (high < 0 || low < 0) throw ETzBadChecksum(text);
    s.remove_suffix(3);
    if ((XorOf(s) ^ (high << 4 | low)) != 0) throw ETzBadChecksum(text);
  } else if (checksumRequired) {
    throw ETzBadChecksum(text);
  }

  const std::string_view number = s.substr(1, 2);
  if (number == "??") {
    packet.NetAddress = BroadcastNetAddress;
  } else {
    const int value = ParseNetNumber(number).value_or(UnsetNetAddress);
    if (value < 0 || value > MaxNetAddress) throw ETzBadNetAddress(text);
    packet.NetAddress = static_cast<std::uint8_t>(value);
  }

  if (s.size() <= 4) return;
  // Lenient on purpose, meters may rely on it: any command letter, position 5 need not be ",".
  for (const char c : s.substr(4)) {
    if (!IsParamChar(c)) throw ETzBadCmdParams(text);
  }
  packet.Params.assign(s.substr(5));  // the first character is the separator, unchecked
}

std::string_view GetPacketParam(std::string_view params, int index) {
  std::string_view field;
  for (; index >= 0; --index) {
    if (params.empty()) return {};
    const auto comma = params.find(ParamSeparator);
    field = params.substr(0, comma);
    params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
  }
  return field;
}

std::optional<std::uint32_t> ParseHex32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::int32_t GetPacketParamInt(std::string_view params, int index, int bits) {
  std::uint32_t v = ParseHex32(GetPacketParam(params, index)).value_or(0);
  if (bits > 0 && bits < 32) {
    const std::uint32_t low = (std::uint32_t{1} << bits) - 1;
    v = (v >> (bits - 1) & 1) ? (v | ~low) : (v & low);
  }
  return static_cast<std::int32_t>(v);
}

std::string FormatHexParam(std::int32_t value, int bits) {
  bits = bits < 1 ? 1 : (bits > 32 ? 32 : bits);
  const int digits = (bits + 3) / 4;
  auto v = static_cast<std::uint32_t>(value);
  if (bits < 32) v &= (std::uint32_t{1} << bits) - 1;
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4)
    text[static_cast<std::size_t>(i)] = HexDigits[v & 0x0F];
  return text;
}

std::string BuildReadVoltage(std::uint8_t netAddress) {
  return BuildPacket("R", netAddress, 'U', {});
}

std::string BuildReadCurrent(std::uint8_t netAddress) {
  return BuildPacket("R", netAddress, 'I', {});
}

std::string BuildReadPowerFactor(std::uint8_t netAddress) {
  return BuildPacket("R", netAddress, 'F', {});
}

std::string BuildReadEnergy(std::uint8_t netAddress, int energyRegister) {
  return BuildPacket("R", netAddress, 'N', FormatHexParam(energyRegister, 8));
}

}  // namespace tezora
