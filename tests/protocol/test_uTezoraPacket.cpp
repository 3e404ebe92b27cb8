#include <climits>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <typeinfo>

#include <gtest/gtest.h>

#include "fuzz/uPacketCheck.h"
#include "protocol/uTezoraPacket.h"

namespace tezora {

// Readable failure output; found by argument-dependent lookup.
void PrintTo(const TTezoraPacket& packet, std::ostream* os) {
  *os << "{type " << static_cast<int>(packet.PacketType) << ", net "
      << static_cast<int>(packet.NetAddress) << ", command " << static_cast<int>(packet.Command)
      << ", params \"" << packet.Params << "\"}";
}

namespace {

using namespace std::string_literals;

constexpr std::string_view TypicalReply = "#A??U,E6,E5,E7*49\r\n";

std::optional<TPacketError> ErrorOf(std::string_view text, bool checksumRequired,
                                    TTezoraPacket& packet) {
  try {
    ParsePacket(text, checksumRequired, packet);
    return std::nullopt;
  } catch (const ETzPacket& e) {
    return e.Kind();
  }
}

TEST(BuildPacket, WritesBodiesAndFramedRequests) {
  const struct {
    std::string Built;
    std::string_view Expected;
  } cases[] = {
      {BuildPacket("R", 5, 'U', ""), "R05U*02"},
      {BuildPacket("R", 0, 'U', ""), "R00U*07"},
      {BuildPacket("R", 99, 'U', ""), "R99U*07"},
      {BuildPacket("R", BroadcastNetAddress, 'U', ""), "R??U*07"},
      {BuildPacket("R", 5, 'N', "FF"), "R05N,FF*35"},
      {BuildReadVoltage(BroadcastNetAddress), "R??U*07"},
      {BuildReadCurrent(BroadcastNetAddress), "R??I*1B"},
      {BuildReadPowerFactor(BroadcastNetAddress), "R??F*14"},
      {BuildReadVoltage(5), "R05U*02"},
      {FramePacket(BuildReadVoltage(BroadcastNetAddress)), "#R??U*07\r\n"},
      {FramePacket(BuildReadEnergy(BroadcastNetAddress, 6)), "#R??N,06*36\r\n"},
      {FramePacket(BuildReadEnergy(BroadcastNetAddress, 10)), "#R??N,0A*41\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Built, c.Expected);
}

TEST(BuildPacket, WritesNumbersAbove99AsBroadcast) {
  for (int n = MaxNetAddress + 1; n <= 255; ++n)
    EXPECT_EQ(BuildPacket("R", static_cast<std::uint8_t>(n), 'U', ""), "R??U*07") << n;
}

struct TParseCase {
  const char* Name;
  std::string Text;
  bool ChecksumRequired;
  TTezoraPacket Expected;
};

TEST(ParsePacket, SplitsValidPackets) {
  const TParseCase cases[] = {
      {"typical reply", std::string(TypicalReply), true, {'A', 255, 'U', "E6,E5,E7"}},
      {"no checksum, not required", "A??U", false, {'A', 255, 'U', ""}},
      {"parameters, no checksum", "A05U,E6", false, {'A', 5, 'U', "E6"}},
      {"checksum present, not required", "A??U*14", false, {'A', 255, 'U', ""}},
      {"lower-case checksum digits", "R??I*1b", true, {'R', 255, 'I', ""}},
      {"number 0", "A00U*14", true, {'A', 0, 'U', ""}},
      {"number 99", "A99U*14", true, {'A', 99, 'U', ""}},
      {"leading blank in number", "A 5U*01", true, {'A', 5, 'U', ""}},
      {"plus sign in number", "A+5U*0A", true, {'A', 5, 'U', ""}},
      {"minus zero", "A-0U*09", true, {'A', 0, 'U', ""}},
      {"type E", "E??U*10", true, {'E', 255, 'U', ""}},
      {"type W", "W??U*02", true, {'W', 255, 'U', ""}},
      {"separator need not be a comma", "A??U0E6*57", true, {'A', 255, 'U', "E6"}},
      {"position 5 dropped, the comma after it kept", "A01U5,E6", false, {'A', 1, 'U', ",E6"}},
      {"lone separator", "A??U,*38", true, {'A', 255, 'U', ""}},
      {"every parameter character, empty last field",
       "A??U,0123456789ABCDEF,*12",
       true,
       {'A', 255, 'U', "0123456789ABCDEF,"}},
      {"control bytes, blanks and NUL trimmed",
       "\x01\x1f #A??U*14 \t\r\n\0"s,
       true,
       {'A', 255, 'U', ""}},
      {"control byte as command is kept", "A??\x01*40", true, {'A', 255, '\x01', ""}},
      {"checksum overlapping the command", "A5*74", true, {'A', 5, '7', ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTezoraPacket packet{'W', 1, 'X', "stale"};
    ASSERT_NO_THROW(ParsePacket(c.Text, c.ChecksumRequired, packet));
    EXPECT_EQ(packet, c.Expected);
  }
}

struct TErrorCase {
  const char* Name;
  std::string Text;
  bool ChecksumRequired;
  const std::type_info* Class;
  std::string Message;
};

TEST(ParsePacket, RaisesTheFirstFailingCheckWithItsMessage) {
  const TErrorCase cases[] = {
      {"empty", "", true, &typeid(ETzBadPacket), "Некоректен пакет: \"\"."},
      {"start character only", "#\r\n", true, &typeid(ETzBadPacket),
       "Некоректен пакет: \"#\r\n\"."},
      {"two characters", "AB", false, &typeid(ETzBadPacket), "Некоректен пакет: \"AB\"."},
      {"three characters after trimming", " #A??\r\n", false, &typeid(ETzBadPacket),
       "Некоректен пакет: \" #A??\r\n\"."},
      {"bad type, right checksum", "#X??U*0D\r\n", true, &typeid(ETzBadPacketType),
       "Некоректен тип на пакет: \"#X??U*0D\r\n\"."},
      {"bad type, wrong checksum", "X??U*00", true, &typeid(ETzBadPacketType),
       "Некоректен тип на пакет: \"X??U*00\"."},
      {"lower-case type", "a??U*34", true, &typeid(ETzBadPacketType),
       "Некоректен тип на пакет: \"a??U*34\"."},
      {"second start character", "##A??U*14", true, &typeid(ETzBadPacketType),
       "Некоректен тип на пакет: \"##A??U*14\"."},
      {"checksum missing", "#A??U\r\n", true, &typeid(ETzBadChecksum),
       "Некоректна контролна сума в пакета: \"#A??U\r\n\"."},
      {"checksum wrong", "A??U*15", true, &typeid(ETzBadChecksum),
       "Некоректна контролна сума в пакета: \"A??U*15\"."},
      {"checksum wrong, not required", "A??U*15", false, &typeid(ETzBadChecksum),
       "Некоректна контролна сума в пакета: \"A??U*15\"."},
      {"checksum digit not hexadecimal", "A??U*1G", false, &typeid(ETzBadChecksum),
       "Некоректна контролна сума в пакета: \"A??U*1G\"."},
      {"checksum with a sign", "A??U*-1", true, &typeid(ETzBadChecksum),
       "Некоректна контролна сума в пакета: \"A??U*-1\"."},
      {"byte 0xA0 after the packet is not trimmed", "A??U*14\xA0", true, &typeid(ETzBadChecksum),
       "Некоректна контролна сума в пакета: \"A??U*14\xA0\"."},
      {"checksum wrong, number bad", "A?5U*00", true, &typeid(ETzBadChecksum),
       "Некоректна контролна сума в пакета: \"A?5U*00\"."},
      {"half broadcast number", "A?5U*1E", true, &typeid(ETzBadNetAddress),
       "Некоректен мрежов номер в пакета: \"A?5U*1E\"."},
      {"negative number", "A-1U*08", true, &typeid(ETzBadNetAddress),
       "Некоректен мрежов номер в пакета: \"A-1U*08\"."},
      {"trailing blank in number", "A1 U*05", true, &typeid(ETzBadNetAddress),
       "Некоректен мрежов номер в пакета: \"A1 U*05\"."},
      {"number taken by the checksum", "A*41", true, &typeid(ETzBadNetAddress),
       "Некоректен мрежов номер в пакета: \"A*41\"."},
      {"lower-case parameter", "A05U,e6*6E", true, &typeid(ETzBadCmdParams),
       "Некоректни параметри в пакета: \"A05U,e6*6E\"."},
      {"number bad, parameter bad", "A?5U,e6*61", true, &typeid(ETzBadNetAddress),
       "Некоректен мрежов номер в пакета: \"A?5U,e6*61\"."},
      {"blank as separator", "A??U E6*47", true, &typeid(ETzBadCmdParams),
       "Некоректни параметри в пакета: \"A??U E6*47\"."},
      {"NUL in parameters", "A05U,E6\0*4E"s, true, &typeid(ETzBadCmdParams),
       "Некоректни параметри в пакета: \"A05U,E6\0*4E\"."s},
      {"high byte in parameters", "A??U,E6,\x80*E7", true, &typeid(ETzBadCmdParams),
       "Некоректни параметри в пакета: \"A??U,E6,\x80*E7\"."},
      {"checksum mark without digits", "A??U,E6*", false, &typeid(ETzBadCmdParams),
       "Некоректни параметри в пакета: \"A??U,E6*\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTezoraPacket packet;
    try {
      ParsePacket(c.Text, c.ChecksumRequired, packet);
      ADD_FAILURE() << "parsed";
    } catch (const ETzPacket& e) {
      EXPECT_EQ(typeid(e), *c.Class) << e.ClassName();
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(ParsePacket, ResetsTheRecordAndKeepsWhatWasReadBeforeAFailure) {
  TTezoraPacket packet{'A', 7, 'U', "E6"};
  EXPECT_THROW(ParsePacket("AB", true, packet), ETzBadPacket);
  EXPECT_EQ(packet, (TTezoraPacket{0, UnsetNetAddress, 0, ""}));
  EXPECT_THROW(ParsePacket("X??U*0D", true, packet), ETzBadPacketType);
  EXPECT_EQ(packet, (TTezoraPacket{'X', UnsetNetAddress, 'U', ""}));
  EXPECT_THROW(ParsePacket("A??U,e6*6B", true, packet), ETzBadCmdParams);
  EXPECT_EQ(packet, (TTezoraPacket{'A', BroadcastNetAddress, 'U', ""}));
}

// Every prefix of a valid packet is rejected, or (without a required
// checksum) parses to a prefix of its parameters.
TEST(ParsePacket, HandlesEveryTruncationOfValidPackets) {
  const std::string packets[] = {std::string(TypicalReply),
                                 FramePacket(BuildReadVoltage(BroadcastNetAddress)),
                                 FramePacket(BuildReadEnergy(BroadcastNetAddress, 10))};
  for (const std::string& valid : packets) {
    TTezoraPacket full;
    ParsePacket(valid, true, full);
    const std::size_t star = valid.find(ChecksumMark);
    for (std::size_t k = 0; k <= valid.size(); ++k) {
      const std::string_view text = std::string_view(valid).substr(0, k);
      for (const bool required : {true, false}) {
        SCOPED_TRACE(::testing::Message() << '"' << text << "\" required " << required);
        TTezoraPacket packet;
        const auto error = ErrorOf(text, required, packet);
        if (k < 5) {
          EXPECT_EQ(error, TPacketError::BadPacket);
        } else if (k >= star + 3) {
          EXPECT_EQ(error, std::nullopt);
          EXPECT_EQ(packet, full);
        } else if (required) {
          EXPECT_EQ(error, TPacketError::BadChecksum);
        } else if (k > star) {
          EXPECT_EQ(error, TPacketError::BadCmdParams);
        } else {
          EXPECT_EQ(error, std::nullopt);
          EXPECT_EQ(packet.Params, full.Params.substr(0, k < 6 ? 0 : k - 6));
        }
      }
    }
  }
}

// Each byte value put into and over each position of a valid packet; run
// under the sanitizers this also shows the absence of undefined behaviour.
TEST(ParsePacket, TakesAnyByteAtAnyPosition) {
  const std::string valid(TypicalReply);
  for (std::size_t pos = 0; pos <= valid.size(); ++pos) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      std::string inserted = valid;
      inserted.insert(pos, 1, c);
      std::string replaced = valid;
      if (pos < valid.size()) replaced[pos] = c;
      ASSERT_NO_THROW(fuzz::CheckPacketText(inserted)) << pos << ' ' << b;
      ASSERT_NO_THROW(fuzz::CheckPacketText(replaced)) << pos << ' ' << b;
    }
  }
}

TEST(GetPacketParam, PicksFieldsByIndex) {
  const struct {
    std::string_view Params;
    int Index;
    std::string_view Expected;
  } cases[] = {
      {"E6,E5,E7", 0, "E6"}, {"E6,E5,E7", 1, "E5"}, {"E6,E5,E7", 2, "E7"}, {"E6,E5,E7", 3, ""},
      {"A,,B", 1, ""},       {"A,,B", 2, "B"},      {"E6,", 0, "E6"},      {"E6,", 1, ""},
      {",", 0, ""},          {"", 0, ""},           {"E6", -1, ""},        {"E6", INT_MAX, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetPacketParam(c.Params, c.Index), c.Expected) << c.Params << ' ' << c.Index;
}

TEST(GetPacketParamInt, ReadsHexadecimalFields) {
  const struct {
    std::string_view Params;
    int Index;
    int Bits;
    std::int32_t Expected;
  } cases[] = {
      {"E6,E5,E7", 0, 0, 230},
      {"E6,E5,E7", 2, 0, 231},
      {"e6", 0, 0, 230},
      {"FFFFFFFF", 0, 0, -1},
      {"80000000", 0, 0, INT32_MIN},
      {"000000000FF", 0, 0, 255},  // leading zeros do not count against 32 bits
      {"123456789", 0, 0, 0},
      {"", 0, 0, 0},
      {"A,,B", 1, 0, 0},
      {"E6", 1, 0, 0},
      {"G1", 0, 0, 0},
      {" 1", 0, 0, 0},
      {"-1", 0, 0, 0},
      {"FF", 0, 8, -1},
      {"7F", 0, 8, 127},
      {"80", 0, 8, -128},
      {"17F", 0, 8, 127},  // bits above the width are cleared
      {"1FF", 0, 8, -1},
      {"1", 0, 1, -1},
      {"2", 0, 1, 0},
      {"7FFFFFFF", 0, 31, -1},
      {"3FFFFFFF", 0, 31, 0x3FFFFFFF},
      {"FFFFFFFF", 0, 32, -1},
      {"FF", 0, -8, 255},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetPacketParamInt(c.Params, c.Index, c.Bits), c.Expected)
        << c.Params << ' ' << c.Index << ' ' << c.Bits;
}

TEST(FormatHexParam, WritesFixedWidthUpperCase) {
  const struct {
    std::int32_t Value;
    int Bits;
    std::string_view Expected;
  } cases[] = {
      {6, 8, "06"},
      {300, 8, "2C"},
      {-1, 12, "FFF"},
      {-1, 32, "FFFFFFFF"},
      {INT32_MIN, 32, "80000000"},
      {0, 16, "0000"},
      {255, 5, "1F"},
      {5, 1, "1"},
      {10, 4, "A"},
      {0x12345678, 29, "12345678"},
      {-1, 31, "7FFFFFFF"},
      {5, 0, "1"},
      {-1, 40, "FFFFFFFF"},  // widths outside 1..32 are clamped
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatHexParam(c.Value, c.Bits), c.Expected) << c.Value << ' ' << c.Bits;
}

TEST(FormatHexParam, ReadsBackWithTheSameWidth) {
  for (int bits = 1; bits <= 32; ++bits) {
    const std::int64_t top = std::int64_t{1} << (bits - 1);
    for (const std::int64_t value : {-top, std::int64_t{-1}, std::int64_t{0}, top - 1}) {
      const auto v = static_cast<std::int32_t>(value);
      EXPECT_EQ(GetPacketParamInt(FormatHexParam(v, bits), 0, bits), v) << v << ' ' << bits;
    }
  }
}

}  // namespace
}  // namespace tezora
