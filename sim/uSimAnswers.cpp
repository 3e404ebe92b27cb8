#include "sim/uSimAnswers.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "sim/uSimValues.h"

namespace tezora::sim {

namespace {

char WrongCommandFor(char command) {
  switch (command) {
    case 'U':
      return 'I';
    case 'I':
      return 'F';
    case 'F':
      return 'N';
    default:
      return 'U';
  }
}

// At least minBits wide, wider when the value needs it; negative values use
// all 32 bits.
std::string Hex(std::int64_t value, int minBits) {
  int bits = minBits;
  if (value < 0) {
    bits = 32;
  } else {
    while (bits < 32 && value >= (std::int64_t{1} << bits)) bits += 8;
  }
  return FormatHexParam(static_cast<std::int32_t>(value), bits);
}

}  // namespace

const std::string& EndlessChunk() {
  static const std::string chunk = [] {
    std::string text = "#A??U";
    while (text.size() < 1024) text += ",E6,E5,E7";
    return text;
  }();
  return chunk;
}

TSimAnswers::TSimAnswers(const TSimConfig& config, std::uint32_t seed)
    : FConfig(config), FRandom(seed) {}

std::optional<std::string> TSimAnswers::ReplyTo(std::string_view line) {
  TTezoraPacket request;
  try {
    ParsePacket(line, true, request);
  } catch (const ETzPacket&) {
    return std::nullopt;  // a meter cannot tell whom a broken packet was for
  }
  const bool forUs = request.NetAddress == BroadcastNetAddress ||
                     FConfig.NetAddress > MaxNetAddress || request.NetAddress == FConfig.NetAddress;
  if (!forUs || request.PacketType == 'A' || request.PacketType == 'E') return std::nullopt;

  const auto params = request.PacketType == 'R' ? ParamsOf(request) : std::nullopt;
  std::string type = "A";
  char command = request.Command;
  if (!params || FConfig.Fault == TSimFault::TypeE) {
    type = "E";
  } else if (FConfig.Fault == TSimFault::WrongCommand) {
    command = WrongCommandFor(command);
  }
  std::string body = BuildPacket(type, FConfig.NetAddress, command, type == "A" ? *params : "");
  if (FConfig.Fault == TSimFault::BadChecksum) body.back() = body.back() == '0' ? '1' : '0';
  return FramePacket(body);
}

std::optional<std::string> TSimAnswers::ParamsOf(const TTezoraPacket& request) {
  if (FConfig.ParamsFor) {
    if (auto params = FConfig.ParamsFor(request)) return params;
  }
  const auto reg = request.Command == 'N' ? ParseHex32(request.Params) : std::nullopt;
  // The fields of the reply: those of the values the request asks for.
  std::vector<std::string> fields;
  for (const TValueRow& row : MeterValues) {
    if (row.Command != request.Command) continue;
    if (row.Quantity == TQuantity::Energy &&
        (!reg || *reg != static_cast<std::uint32_t>(row.Register)))
      continue;
    fields.resize(std::max(fields.size(), static_cast<std::size_t>(row.Field) + 1));
    if (row.Quantity == TQuantity::Energy) fields[EnergyEchoField] = Hex(row.Register, 8);
    fields[static_cast<std::size_t>(row.Field)] = FieldText(row);
  }
  if (fields.empty()) return std::nullopt;
  std::string text;
  for (const auto& field : fields) {
    if (!text.empty()) text += ParamSeparator;
    text += field;
  }
  return text;
}

// Drift never leaves the field's range, never crosses zero and never passes
// the ceiling unless the value itself lies beyond it.
std::string TSimAnswers::PhaseField(std::int32_t value, int minBits, std::int32_t spread,
                                    std::int32_t ceiling) {
  return Hex(KeptInField(Drifted(value, spread), value, ceiling), minBits);
}

std::string TSimAnswers::FieldText(const TValueRow& row) {
  const TSimValues& v = FConfig.Values;
  const auto phase = static_cast<std::size_t>(row.Field);
  switch (row.Quantity) {
    case TQuantity::Voltage:
      return PhaseField(v.Voltage[phase], 8, 2, NoCeiling);
    case TQuantity::Current:
      return PhaseField(v.Current[phase], 16, std::max(1, v.Current[phase] / 50), NoCeiling);
    case TQuantity::PowerFactor:
      return PhaseField(v.PowerFactor[phase], 8, 1, PowerFactorCeiling);
    case TQuantity::Energy: {
      const auto i = static_cast<std::size_t>(row.Register - FirstEnergyRegister);
      if (FConfig.Drift) {
        // Energy counters only grow.
        FEnergyAdded[i] += std::uniform_int_distribution<std::uint32_t>(0, 5)(FRandom);
      }
      // The register stops at the largest value its field carries.
      const std::uint64_t energy = std::min<std::uint64_t>(
          v.Energy[i] + FEnergyAdded[i], std::numeric_limits<std::uint32_t>::max());
      return Hex(static_cast<std::int64_t>(energy), 32);
    }
  }
  return {};
}

std::int64_t TSimAnswers::Drifted(std::int32_t base, std::int32_t spread) {
  if (!FConfig.Drift) return base;
  return std::int64_t{base} + std::uniform_int_distribution<std::int32_t>(-spread, spread)(FRandom);
}

std::string TSimAnswers::Garbage() {
  for (;;) {
    std::string bytes(std::uniform_int_distribution<std::size_t>(8, 64)(FRandom), '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    for (char& c : bytes) c = static_cast<char>(byte(FRandom));
    if (byte(FRandom) < 128) bytes[bytes.size() / 2] = '\r';
    bytes.back() = byte(FRandom) < 128 ? '\r' : 'X';
    // Garbage must never happen to be a valid reply.
    bool valid = false;
    for (std::size_t from = 0; from < bytes.size();) {
      const auto to = std::min(bytes.find('\r', from), bytes.size());
      try {
        TTezoraPacket packet;
        ParsePacket(std::string_view(bytes).substr(from, to - from), true, packet);
        valid = true;
      } catch (const ETzPacket&) {
      }
      from = to + 1;
    }
    if (!valid) return bytes;
  }
}

}  // namespace tezora::sim
