#pragma once

// The meter's packet format: building, framing and parsing packets and reading
// their parameter fields. Pure functions on byte strings; no input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/uTezoraException.h"

namespace tezora {

inline constexpr std::uint8_t BroadcastNetAddress = 255;  // written as "??"
inline constexpr std::uint8_t MaxNetAddress = 99;
inline constexpr std::uint8_t UnsetNetAddress = 254;
inline constexpr char PacketStart = '#';
inline constexpr char ChecksumMark = '*';
inline constexpr char ParamSeparator = ',';
inline constexpr std::string_view LineEnd = "\r\n";

// A parsed packet. PacketType and Command are 0 until set by the parser.
struct TTezoraPacket {
  char PacketType = 0;
  std::uint8_t NetAddress = UnsetNetAddress;
  char Command = 0;
  std::string Params;  // without the separator that precedes it

  bool operator==(const TTezoraPacket&) const = default;
};

enum class TPacketError { BadPacket, BadPacketType, BadChecksum, BadNetAddress, BadCmdParams };

// Base of the packet errors. The message quotes the packet text exactly as it
// was handed to the parser.
class ETzPacket : public Exception {
 public:
  ETzPacket(TPacketError kind, std::string_view packetText);

  [[nodiscard]] TPacketError Kind() const noexcept { return FKind; }
  [[nodiscard]] std::string_view ClassName() const noexcept;

 private:
  TPacketError FKind;
};

template <TPacketError K>
class ETzPacketError : public ETzPacket {
 public:
  explicit ETzPacketError(std::string_view packetText) : ETzPacket(K, packetText) {}
};

using ETzBadPacket = ETzPacketError<TPacketError::BadPacket>;
using ETzBadPacketType = ETzPacketError<TPacketError::BadPacketType>;
using ETzBadChecksum = ETzPacketError<TPacketError::BadChecksum>;
using ETzBadNetAddress = ETzPacketError<TPacketError::BadNetAddress>;
using ETzBadCmdParams = ETzPacketError<TPacketError::BadCmdParams>;

// Body with its checksum, without start character and line end. Network
// numbers above 99 are written as "??".
[[nodiscard]] std::string BuildPacket(std::string_view packetType, std::uint8_t netAddress,
                                      char command, std::string_view params);

// "#" + body + CR LF.
[[nodiscard]] std::string FramePacket(std::string_view body);

// Validates and splits a packet; raises one of the ETzPacket errors. After a
// failure the record holds whatever was stored before the failing check.
void ParsePacket(std::string_view text, bool checksumRequired, TTezoraPacket& packet);

// Field `index` (from 0) of a comma-separated parameter text, as a view into
// `params`; empty when the index is negative or beyond the last field.
[[nodiscard]] std::string_view GetPacketParam(std::string_view params, int index);

// Field `index` read as hexadecimal that fits in 32 bits, taken as signed; 0
// when empty, not hexadecimal or too large. With bits from 1 to 31 the field is
// sign-extended from that width.
[[nodiscard]] std::int32_t GetPacketParamInt(std::string_view params, int index, int bits);

// Hexadecimal digits (either case) that fit in 32 bits; nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> ParseHex32(std::string_view text);

// The low `bits` bits of value as (bits + 3) / 4 upper-case hexadecimal digits;
// bits is clamped to 1..32.
[[nodiscard]] std::string FormatHexParam(std::int32_t value, int bits);

// Unframed read requests.
[[nodiscard]] std::string BuildReadVoltage(std::uint8_t netAddress);
[[nodiscard]] std::string BuildReadCurrent(std::uint8_t netAddress);
[[nodiscard]] std::string BuildReadPowerFactor(std::uint8_t netAddress);
[[nodiscard]] std::string BuildReadEnergy(std::uint8_t netAddress, int energyRegister);

}  // namespace tezora
