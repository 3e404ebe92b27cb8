#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "sim/uFaultMix.h"
#include "sim/uSimBus.h"
#include "sim/uSimFleet.h"
#include "sim/uSimMeter.h"
#include "sim/uSimValues.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
extern char** environ;
#endif

namespace tezora::sim {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

const std::string VoltageReply = "#A??U,E6,E5,E7*49\r\n";

// A plain client with a deadline on every read.
class TProbe {
 public:
  explicit TProbe(std::uint16_t port, const char* address = "127.0.0.1") : FSocket(FIo) {
    FSocket.connect({boost::asio::ip::make_address(address), port});
  }

  void Send(std::string_view bytes) { boost::asio::write(FSocket, boost::asio::buffer(bytes)); }

  // What arrives until the text holds `until`, the peer closes or the
  // deadline passes; an empty `until` waits for one of the other two.
  std::string Receive(std::string_view until, std::chrono::milliseconds deadline = 2000ms) {
    return ReceiveUntil(
        [until](const std::string& text) {
          return !until.empty() && text.find(until) != std::string::npos;
        },
        deadline);
  }

  // The next `count` lines, parsed.
  std::vector<TTezoraPacket> ReceivePackets(std::size_t count) {
    const std::string text = ReceiveUntil([count](const std::string& received) {
      return static_cast<std::size_t>(std::ranges::count(received, '\n')) >= count;
    });
    std::vector<TTezoraPacket> packets;
    for (std::size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos;
         from = to + 1) {
      packets.emplace_back();
      ParsePacket(text.substr(from, to - from), true, packets.back());
    }
    return packets;
  }

  std::string ReceiveUntil(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds deadline = 2000ms) {
    std::string text;
    std::array<char, 4096> chunk{};
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(text) && !FError && std::chrono::steady_clock::now() < end) {
      FSocket.async_read_some(boost::asio::buffer(chunk),
                              [&](boost::system::error_code ec, std::size_t n) {
                                text.append(chunk.data(), n);
                                if (n > 0) ++Reads;
                                FError = ec;
                              });
      FIo.restart();
      FIo.run_until(end);
      if (!FIo.stopped()) {
        FSocket.cancel();
        FIo.restart();
        FIo.run();
        if (FError == boost::asio::error::operation_aborted) FError.clear();
      }
    }
    return text;
  }

  // The error that ended the connection, if it ended.
  [[nodiscard]] boost::system::error_code Error() const { return FError; }
  int Reads = 0;

 private:
  boost::asio::io_context FIo;
  tcp::socket FSocket;
  boost::system::error_code FError;
};

TSimConfig Steady() {
  TSimConfig config;
  config.Drift = false;
  return config;
}

TTezoraPacket Parsed(std::string_view reply) {
  TTezoraPacket packet;
  ParsePacket(reply, true, packet);
  return packet;
}

TEST(TSimMeterTest, AnswersTheReadCommandsAndRejectsTheRest) {
  TSimMeter meter(Steady());
  TProbe probe(meter.Port());
  const std::pair<std::string, std::string> cases[] = {
      {"#R??U*07\r\n", VoltageReply},
      {"#R??I*1B\r\n", "#A??I,0064,0065,0066*25\r\n"},
      {"#R??F*14\r\n", "#A??F,5F,60,5E*2E\r\n"},
      {"#R??N,06*36\r\n", "#A??N,06,0001E240*7B\r\n"},
      {"#R??N,07*37\r\n", "#A??N,07,0000FF98*09\r\n"},
      {"#R??N,08*38\r\n", "#A??N,08,00002694*0E\r\n"},
      {"#R??N,09*39\r\n", "#A??N,09,000249F0*7F\r\n"},
      {"#R??N,0A*41\r\n", "#A??N,0A,0000BB80*76\r\n"},
      // A lone CR or LF ends a request too.
      {"#R??U*07\r", VoltageReply},
      {"#R??U*07\n", VoltageReply},
      // Valid packets the meter does not serve get a type E reply.
      {"#" + BuildPacket("R", 255, 'X', "") + "\r\n", "#E??X*1D\r\n"},
      {"#R??N,0B*42\r\n", "#E??N*0B\r\n"},
      {"#R??N*1C\r\n", "#E??N*0B\r\n"},
      {"#" + BuildPacket("W", 255, 'U', "E6") + "\r\n", "#E??U*10\r\n"},
  };
  for (const auto& [request, reply] : cases) {
    probe.Send(request);
    EXPECT_EQ(probe.Receive("\n"), reply) << request;
  }
}

TEST(TSimMeterTest, IgnoresLinesThatAreNoRequestForIt) {
  TSimConfig config = Steady();
  config.NetAddress = 5;
  TSimMeter meter(config);
  TProbe probe(meter.Port());
  // Only the last line deserves an answer, so the reply shows all others were ignored.
  probe.Send("#R??U*00\r\ngarbage\r\n\r\n#A??U,E6*49\r\n#R07U*00\r\n#R05U*02\r\n");
  EXPECT_EQ(probe.Receive("\n"), "#A05U,E6,E5,E7*4C\r\n");
  probe.Send("#R??I*1B\r\n");
  EXPECT_EQ(Parsed(probe.Receive("\n")).NetAddress, 5);
}

TEST(TSimMeterTest, SendsTheGreetingAndRecordsRequests) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("tezora-sim-test-" + std::to_string(std::random_device{}()) + ".log");
  std::ofstream(log) << "earlier line\n";
  TSimConfig config = Steady();
  config.Greeting = "TEZORA K2 READY";
  config.LogFile = log.string();
  {
    TSimMeter meter(config);
    TProbe probe(meter.Port());
    EXPECT_EQ(probe.Receive("\n"), "TEZORA K2 READY\r\n");
    probe.Send("noise\r\n#R??U*07\r\n");
    probe.Receive("\n");
    EXPECT_EQ(meter.Requests(), (std::vector<std::string>{"noise", "#R??U*07"}));
  }
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with(" noise")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" #R??U*07")) << lines[2];
}

// A log that cannot be written is said once, and the meter goes on answering.
TEST(TSimMeterTest, LogThatCannotBeWrittenIsSaidOnce) {
  TSimConfig config = Steady();
  config.LogFile = "/dev/full";
  TSimMeter meter(config);
  TProbe probe(meter.Port());
  testing::internal::CaptureStderr();
  probe.Send("#R??U*07\r\n");
  EXPECT_EQ(probe.Receive("\n"), "#A??U,E6,E5,E7*49\r\n");
  probe.Send("#R??U*07\r\n");
  EXPECT_EQ(probe.Receive("\n"), "#A??U,E6,E5,E7*49\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tezora-sim: cannot write the log; logging stops\n");
}

TEST(TSimMeterTest, ParamsForOverridesTheValues) {
  TSimConfig config = Steady();
  config.ParamsFor = [](const TTezoraPacket& request) -> std::optional<std::string> {
    if (request.Command == 'U') return "E6";
    return std::nullopt;
  };
  TSimMeter meter(config);
  TProbe probe(meter.Port());
  probe.Send("#R??U*07\r\n#R??F*14\r\n");
  EXPECT_EQ(probe.Receive("F"),
            "#" + BuildPacket("A", 255, 'U', "E6") + "\r\n#A??F,5F,60,5E*2E\r\n");
}

TEST(TSimMeterTest, DriftStaysNearTheValues) {
  TSimMeter meter(TSimConfig{});
  TProbe probe(meter.Port());
  const TSimValues base;
  std::uint32_t lastEnergy = base.Energy[0];
  bool moved = false;
  for (int i = 0; i < 40; ++i) {
    probe.Send("#R??U*07\r\n#R??I*1B\r\n#R??F*14\r\n#R??N,06*36\r\n");
    const auto packets = probe.ReceivePackets(4);
    ASSERT_EQ(packets.size(), 4u);
    for (std::size_t phase = 0; phase < 3; ++phase) {
      const int field = static_cast<int>(phase);
      const auto voltage = GetPacketParamInt(packets[0].Params, field, 0);
      const auto current = GetPacketParamInt(packets[1].Params, field, 0);
      const auto factor = GetPacketParamInt(packets[2].Params, field, 0);
      EXPECT_NEAR(voltage, base.Voltage[phase], 2);
      EXPECT_NEAR(current, base.Current[phase], 2);
      EXPECT_NEAR(factor, base.PowerFactor[phase], 1);
      EXPECT_LE(factor, 100);
      moved = moved || voltage != base.Voltage[phase];
    }
    // Energy only grows, by a few Wh a reading.
    const auto energy = static_cast<std::uint32_t>(GetPacketParamInt(packets[3].Params, 1, 0));
    EXPECT_GE(energy, lastEnergy);
    EXPECT_LE(energy, lastEnergy + 5);
    lastEnergy = energy;
  }
  EXPECT_TRUE(moved);
}

TEST(TSimMeterTest, DriftStaysInsideTheFieldsAtTheirEnds) {
  constexpr std::int32_t Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t Min = std::numeric_limits<std::int32_t>::min();
  TSimConfig config;
  config.Values = {{Max, Min, 0}, {Max, Min, 0}, {100, Max, Min}, {UINT32_MAX, 0, 0, 0, 0}};
  TSimMeter meter(config);
  TProbe probe(meter.Port());
  struct TRange {
    int Packet;
    int Field;
    std::int32_t Low;
    std::int32_t High;
  };
  const TRange ranges[] = {
      {0, 0, Max - 2, Max}, {0, 1, Min, Min + 2}, {0, 2, 0, 2},    {1, 0, Max / 50 * 49, Max},
      {1, 1, Min, Min + 1}, {1, 2, 0, 1},         {2, 0, 99, 100}, {2, 1, Max - 1, Max},
      {2, 2, Min, Min + 1},
  };
  for (int i = 0; i < 40; ++i) {
    probe.Send("#R??U*07\r\n#R??I*1B\r\n#R??F*14\r\n#R??N,06*36\r\n");
    const auto packets = probe.ReceivePackets(4);
    ASSERT_EQ(packets.size(), 4u);
    for (const TRange& r : ranges) {
      const auto value =
          GetPacketParamInt(packets[static_cast<std::size_t>(r.Packet)].Params, r.Field, 0);
      EXPECT_GE(value, r.Low) << "packet " << r.Packet << " field " << r.Field;
      EXPECT_LE(value, r.High) << "packet " << r.Packet << " field " << r.Field;
    }
    EXPECT_EQ(ParseHex32(GetPacketParam(packets[3].Params, 1)), UINT32_MAX);
  }
}

TEST(TSimMeterTest, ServesSeveralClientsAtOnce) {
  TSimMeter meter(Steady());
  std::vector<std::unique_ptr<TProbe>> probes;
  for (int i = 0; i < 8; ++i) probes.push_back(std::make_unique<TProbe>(meter.Port()));
  for (auto& probe : probes) probe->Send("#R??U*07\r\n");
  for (auto& probe : probes) EXPECT_EQ(probe->Receive("\n"), VoltageReply);
  EXPECT_EQ(meter.Requests().size(), 8u);
}

TEST(TSimMeterTest, StopClosesTheConnections) {
  TSimMeter meter(Steady());
  TProbe probe(meter.Port());
  probe.Send("#R??U*07\r\n");
  probe.Receive("\n");
  meter.Stop();
  EXPECT_EQ(probe.Receive(""), "");
  EXPECT_EQ(probe.Error(), boost::asio::error::eof);
  EXPECT_EQ(meter.Requests().size(), 1u);
  meter.Stop();
}

// Each fault mode against one voltage request (two for MissFirst).
struct TFaultCase {
  const char* Name;
  TSimFault Fault;
  std::function<void(TProbe&)> Check;
};

const TFaultCase FaultCases[] = {
    {"Silent", TSimFault::Silent,
     [](TProbe& probe) {
       EXPECT_EQ(probe.Receive("", 300ms), "");
       EXPECT_FALSE(probe.Error());
     }},
    {"CloseAfterConnect", TSimFault::CloseAfterConnect,
     [](TProbe& probe) {
       EXPECT_EQ(probe.Receive(""), "");
       EXPECT_TRUE(probe.Error());
     }},
    {"WrongCommand", TSimFault::WrongCommand,
     [](TProbe& probe) {
       const auto reply = Parsed(probe.Receive("\n"));
       EXPECT_EQ(reply.PacketType, 'A');
       EXPECT_EQ(reply.Command, 'I');
     }},
    {"TypeE", TSimFault::TypeE,
     [](TProbe& probe) { EXPECT_EQ(probe.Receive("\n"), "#E??U*10\r\n"); }},
    {"BadChecksum", TSimFault::BadChecksum,
     [](TProbe& probe) {
       const std::string reply = probe.Receive("\n");
       EXPECT_THROW(Parsed(reply), ETzBadChecksum);
       EXPECT_EQ(reply.substr(0, reply.size() - 4), VoltageReply.substr(0, reply.size() - 4));
     }},
    {"Drip", TSimFault::Drip,
     [](TProbe& probe) {
       EXPECT_EQ(probe.Receive("\n"), VoltageReply);
       EXPECT_GT(probe.Reads, 3);
     }},
    {"EndlessLine", TSimFault::EndlessLine,
     [](TProbe& probe) {
       const std::string stream = probe.Receive("", 500ms);
       EXPECT_EQ(stream.find_first_of("\r\n"), std::string::npos);
       EXPECT_GT(stream.size(), 64u * 1024u);
       EXPECT_LE(stream.size(), 1024u * 1024u + 4096u);
     }},
    {"Garbage", TSimFault::Garbage,
     [](TProbe& probe) {
       const std::string bytes = probe.Receive("", 300ms);
       EXPECT_GE(bytes.size(), 8u);
       for (std::size_t from = 0, to = 0; from < bytes.size(); from = to + 1) {
         to = std::min(bytes.find('\r', from), bytes.size());
         EXPECT_ANY_THROW(Parsed(bytes.substr(from, to - from)));
       }
     }},
    {"ResetMidReply", TSimFault::ResetMidReply,
     [](TProbe& probe) {
       EXPECT_EQ(probe.Receive(""), VoltageReply.substr(0, VoltageReply.size() / 2));
       EXPECT_EQ(probe.Error(), boost::asio::error::connection_reset);
     }},
    {"MissFirst", TSimFault::MissFirst,
     [](TProbe& probe) {
       EXPECT_EQ(probe.Receive("", 300ms), "");
       probe.Send("#R??U*07\r\n");
       EXPECT_EQ(probe.Receive("\n"), VoltageReply);
     }},
};

void PrintTo(const TFaultCase& fault, std::ostream* out) {
  *out << fault.Name;
}

class TSimFaultTest : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(TSimFaultTest, SendsWhatTheModePromises) {
  TSimConfig config = Steady();
  config.Fault = GetParam().Fault;
  config.DripInterval = 10ms;
  TSimMeter meter(config);
  // Every connection misbehaves the same way.
  for (int connection = 0; connection < 2; ++connection) {
    TProbe probe(meter.Port());
    probe.Send("#R??U*07\r\n");
    GetParam().Check(probe);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TSimFaultTest, ::testing::ValuesIn(FaultCases),
                         [](const auto& param) { return std::string(param.param.Name); });

// ---- Fleets ----

TEST(TSimFleetTest, EachMeterAnswersOnItsOwnPortWithItsOwnValues) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("tezora-fleet-test-" + std::to_string(std::random_device{}()) + ".log");
  std::vector<TSimConfig> configs;
  for (std::size_t i = 0; i < 4; ++i) {
    configs.push_back(Steady());
    configs.back().Values = ValuesOfMeter(TSimValues{}, i);
    configs.back().LogFile = log.string();
  }
  configs[2].Fault = TSimFault::Silent;
  TSimFleet fleet(configs);
  ASSERT_EQ(fleet.Size(), 4u);
  const auto& ports = fleet.Ports();
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 4u);

  // Two rounds over all meters with a connection open to each, so the one
  // event loop serves them side by side.
  std::vector<std::unique_ptr<TProbe>> probes;
  for (const auto port : ports) probes.push_back(std::make_unique<TProbe>(port));
  for (int round = 0; round < 2; ++round) {
    for (auto& probe : probes) probe->Send("#R??U*07\r\n#R??N,06*36\r\n");
    for (std::size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(i);
      if (i == 2) {
        EXPECT_EQ(probes[i]->Receive("", 200ms), "");
        continue;
      }
      const auto packets = probes[i]->ReceivePackets(2);
      ASSERT_EQ(packets.size(), 2u);
      const TSimValues& values = configs[i].Values;
      for (int phase = 0; phase < PhaseFields; ++phase) {
        EXPECT_EQ(GetPacketParamInt(packets[0].Params, phase, 0),
                  values.Voltage[static_cast<std::size_t>(phase)]);
      }
      EXPECT_EQ(ParseHex32(GetPacketParam(packets[1].Params, 1)), values.Energy[0]);
    }
  }
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(fleet.Requests(i),
              (std::vector<std::string>{"#R??U*07", "#R??N,06*36", "#R??U*07", "#R??N,06*36"}))
        << i;
  }
  fleet.Stop();
  for (auto& probe : probes) {
    EXPECT_EQ(probe->Receive(""), "");
    EXPECT_EQ(probe->Error(), boost::asio::error::eof);
  }

  // One log for all, each line naming its meter.
  std::ifstream in(log);
  std::map<std::string, int> linesOf;
  for (std::string line; std::getline(in, line);) {
    const auto from = line.find(' ') + 1;
    ++linesOf[line.substr(from, line.find(' ', from) - from)];
  }
  std::filesystem::remove(log);
  ASSERT_EQ(linesOf.size(), 4u);
  for (const auto port : ports) EXPECT_EQ(linesOf["127.0.0.1:" + std::to_string(port)], 4);
}

TEST(TSimFleetTest, ValuesOfMeterDifferByIndexInsideTheirFields) {
  const TSimValues base;
  EXPECT_EQ(ValuesOfMeter(base, 0), base);
  std::set<std::uint32_t> energies;
  for (std::size_t i = 1; i <= 20000; ++i) {
    const TSimValues v = ValuesOfMeter(base, i);
    EXPECT_NE(v.Current, base.Current);
    for (std::size_t p = 0; p < 3; ++p) {
      EXPECT_NEAR(v.Voltage[p], base.Voltage[p], 3);
      EXPECT_GE(v.Current[p], base.Current[p] / 2);
      EXPECT_LE(v.Current[p], base.Current[p] * 3 / 2);
      EXPECT_LE(v.PowerFactor[p], base.PowerFactor[p]);
      EXPECT_GE(v.PowerFactor[p], base.PowerFactor[p] - 5);
    }
    for (std::size_t r = 0; r < EnergyRegisters; ++r) EXPECT_GT(v.Energy[r], base.Energy[r]);
    EXPECT_TRUE(energies.insert(v.Energy[0]).second) << "meter " << i;
  }

  // At the ends of the fields nothing crosses zero, wraps or passes a ceiling
  // or the largest energy a reader takes.
  constexpr std::int32_t Max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t Min = std::numeric_limits<std::int32_t>::min();
  const TSimValues ends{
      {Max, Min, 0}, {Max, Min, 0}, {100, 0, Min}, {UINT32_MAX, 2147483000, 0, 0, 0}};
  for (std::size_t i = 1; i <= 500; ++i) {
    const TSimValues v = ValuesOfMeter(ends, i);
    EXPECT_GE(v.Voltage[0], Max - 3);
    EXPECT_LE(v.Voltage[1], Min + 3);
    EXPECT_GE(v.Voltage[2], 0);
    EXPECT_GE(v.Current[0], Max / 2);
    EXPECT_LE(v.Current[1], Min / 2);
    EXPECT_EQ(v.Current[2], 0);
    EXPECT_LE(v.PowerFactor[0], 100);
    EXPECT_EQ(v.PowerFactor[1], 0);
    EXPECT_LT(v.PowerFactor[2], Min + 6);
    EXPECT_EQ(v.Energy[0], UINT32_MAX);
    EXPECT_LE(v.Energy[1], static_cast<std::uint32_t>(Max));
  }
}

TSimBusConfig BusOf(std::initializer_list<int> nets, unsigned baud = 0) {
  TSimBusConfig bus;
  bus.Baud = baud;
  for (const int net : nets) {
    TSimConfig meter = Steady();
    meter.NetAddress = static_cast<std::uint8_t>(net);
    bus.Meters.push_back(meter);
  }
  return bus;
}

TEST(TSimBusTest, OnlyTheAddressedMeterAnswersAndOverlapsGarbleBoth) {
  TSimBus bus(BusOf({3, 7}, 9600));
  TProbe first(bus.Port());
  const std::string toSeven = FramePacket(BuildReadVoltage(7));
  first.Send(toSeven);
  const auto replies = first.ReceivePackets(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].NetAddress, 7);
  EXPECT_EQ(bus.Requests(0).size(), 0u);
  EXPECT_EQ(bus.Requests(1).size(), 1u);
  // The reply took the line's time for both texts at 10 bits a byte; a
  // request for nobody gets no answer.
  first.Send(FramePacket(BuildReadVoltage(5)));
  EXPECT_EQ(first.Receive("\n", 300ms), "");

  // A second master asks while the first request is still on the line.
  TProbe second(bus.Port());
  first.Send(toSeven);
  second.Send(FramePacket(BuildReadVoltage(3)));
  for (TProbe* probe : {&first, &second}) {
    const std::string text = probe->Receive("\r", 2000ms);
    TTezoraPacket packet;
    EXPECT_THROW(ParsePacket(text.substr(0, text.find('\r')), true, packet), ETzPacket) << text;
  }
  EXPECT_EQ(bus.Collisions(), 1u);
  EXPECT_EQ(bus.Connections(), 2u);
}

TEST(TSimBusTest, OneClientGatewayClosesTheSecondConnection) {
  TSimBusConfig config = BusOf({1});
  config.MaxClients = 1;
  TSimBus bus(config);
  TProbe first(bus.Port());
  TProbe second(bus.Port());
  EXPECT_EQ(second.Receive("", 2000ms), "");
  EXPECT_EQ(second.Error(), boost::asio::error::eof);
  first.Send(FramePacket(BuildReadVoltage(1)));
  EXPECT_EQ(first.ReceivePackets(1).size(), 1u);
  EXPECT_EQ(bus.Connections(), 1u);
}

// A bus that runs for days keeps only the latest requests, as a meter does.
TEST(TSimBusTest, KeepsOnlyTheLatestRequests) {
  for (const std::size_t kept : {std::size_t{0}, std::size_t{2}}) {
    TSimBusConfig config = BusOf({1});
    config.Meters[0].KeptRequests = kept;
    TSimBus bus(config);
    TProbe probe(bus.Port());
    std::vector<std::string> sent;
    for (const char command : {'U', 'I', 'F', 'U'}) {
      sent.push_back("#" + BuildPacket("R", 1, command, ""));
      probe.Send(sent.back() + "\r\n");
      ASSERT_EQ(probe.ReceivePackets(1).size(), 1u);
    }
    EXPECT_EQ(bus.Requests(0),
              std::vector<std::string>(sent.end() - static_cast<long>(kept), sent.end()));
  }
}

TEST(TFaultMixTest, EachModeGetsItsRoundedShareSpreadOverTheMeters) {
  constexpr TSimFault N = TSimFault::None;
  constexpr TSimFault S = TSimFault::Silent;
  constexpr TSimFault R = TSimFault::ResetMidReply;
  EXPECT_EQ(FaultsOfMeters(ParseFaultMix("silent=0.2,reset=0.1"), 10, N),
            (std::vector<TSimFault>{N, N, S, N, N, R, N, S, N, N}));

  struct TCase {
    const char* Mix;
    std::size_t Meters;
    TSimFault Rest;
    std::map<TSimFault, std::size_t> Counts;
  };
  const TCase cases[] = {
      {"silent=0.01,reset=0.02", 10000, N, {{S, 100}, {R, 200}, {N, 9700}}},
      {" silent = 0.5 , reset=0.25",
       100,
       TSimFault::Drip,
       {{S, 50}, {R, 25}, {TSimFault::Drip, 25}}},
      {"silent=0.015", 100, N, {{S, 2}, {N, 98}}},  // halves round up
      {"silent=0.004", 100, N, {{N, 100}}},
      {"silent=1", 7, N, {{S, 7}}},
      {"silent=0,reset=1e-2", 300, N, {{R, 3}, {N, 297}}},
      {"none=0.5", 10, S, {{N, 5}, {S, 5}}},
      {"silent=0.1,reset=0.2,drip=0.7",
       1000,
       N,
       {{S, 100}, {R, 200}, {TSimFault::Drip, 700}}},  // adds up to a hair above 1
      {"silent=0.3,reset=0.3,garbage=0.3",
       101,
       N,
       {{S, 30}, {R, 30}, {TSimFault::Garbage, 30}, {N, 11}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mix);
    const auto faults = FaultsOfMeters(ParseFaultMix(c.Mix), c.Meters, c.Rest);
    ASSERT_EQ(faults.size(), c.Meters);
    EXPECT_EQ(FaultsOfMeters(ParseFaultMix(c.Mix), c.Meters, c.Rest), faults);
    std::map<TSimFault, std::vector<std::size_t>> indexes;
    for (std::size_t i = 0; i < faults.size(); ++i) indexes[faults[i]].push_back(i);
    std::map<TSimFault, std::size_t> counts;
    for (const auto& [fault, at] : indexes) counts[fault] = at.size();
    EXPECT_EQ(counts, c.Counts);
    // No stretch of the meters goes without a mode much longer than its
    // share makes it, at the start and the end included.
    for (const auto& [fault, at] : indexes) {
      const std::size_t most = 2 * (c.Meters + at.size() - 1) / at.size() + 1;
      std::size_t last = 0;
      for (const std::size_t i : at) {
        EXPECT_LE(i - last, most) << FaultName(fault) << " at " << i;
        last = i;
      }
      EXPECT_LE(c.Meters - last, most) << FaultName(fault);
    }
  }
}

TEST(TFaultMixTest, RefusesWhatIsNoMix) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"silent", "'silent' is no MODE=FRACTION"},
      {"silent=0.1,", "empty"},
      {"=0.1", "no fault mode is called ''"},
      {"bogus=0.1", "no fault mode is called 'bogus'"},
      {"silent=x", "'x', not a number from 0 to 1"},
      {"silent=", "'', not a number from 0 to 1"},
      {"silent=0.1x", "'0.1x'"},
      {"silent=1.5", "'1.5'"},
      {"silent=-0.1", "'-0.1'"},
      {"silent=nan", "'nan'"},
      {"silent=0.1,silent=0.2", "'silent' is given twice"},
      {"silent=0.6,reset=0.5", "add up to 1.1, more than 1"},
  };
  for (const auto& [mix, says] : cases) {
    try {
      (void)ParseFaultMix(mix);
      ADD_FAILURE() << mix;
    } catch (const ETzBadFaultMix& e) {
      EXPECT_NE(e.Message().find(says), std::string::npos) << mix << ": " << e.Message();
    }
  }
  // Each fraction alone fits, but rounded they ask for more meters than there are.
  EXPECT_THROW((void)FaultsOfMeters(ParseFaultMix("silent=0.5,reset=0.5"), 1, TSimFault::None),
               ETzBadFaultMix);
}

#ifndef _WIN32
// Running the executable takes POSIX process calls; everything above is portable.

class TProcess {
 public:
  // Standard error joins standard output when `withErrors` is set. Each
  // NAME=VALUE of `environment` replaces or adds to this process's variables.
  TProcess(const std::string& program, const std::vector<std::string>& args, bool withErrors,
           const std::vector<std::string>& environment = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (withErrors) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view entry(*variable);
      const auto replaced = [entry](const std::string& given) {
        return entry.starts_with(given.substr(0, given.find('=') + 1));
      };
      if (std::ranges::none_of(environment, replaced)) variables.emplace_back(entry);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int failed = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FOut = out[0];
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "posix_spawn");
  }

  ~TProcess() {
    if (Wait() == -1) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FOut);
  }

  // Standard output until it holds `until`, the process closes it, or 5 s pass.
  std::string Output(std::string_view until) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (FText.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd ready{FOut, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      std::array<char, 4096> chunk;
      const auto n = ::read(FOut, chunk.data(), chunk.size());
      if (n <= 0) break;
      FText.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return FText;
  }

  void Signal(int signal) { ::kill(FPid, signal); }

  // The exit status, or -1 when the process is still running after 30 s.
  int Wait() {
    for (int i = 0; i < 1500 && FStatus == -1; ++i) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return FStatus;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  int FStatus = -1;
  std::string FText;
};

class TSimProcess : public TProcess {
 public:
  TSimProcess(const std::vector<std::string>& args, bool withErrors)
      : TProcess(TEZORA_SIM_EXE, args, withErrors) {}
};

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TezoraSimTest, PrintsAFreePortAndAnswersUntilTerminated) {
  TSimProcess sim({"--port", "0", "--no-drift"}, false);
  const std::string port = sim.Output("\n");
  ASSERT_FALSE(port.empty());
  TProbe probe(static_cast<std::uint16_t>(std::stoi(port)));
  probe.Send("#R??U*07\r\n");
  EXPECT_EQ(probe.Receive("\n"), VoltageReply);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

// A bus on one end of a pseudo-terminal pair answers on the other end, as
// meters on a serial adapter do: only the meter a request names.
TEST(TezoraSimTest, ServesABusOnASerialDevice) {
  if (!std::filesystem::exists("/usr/bin/socat")) GTEST_SKIP() << "socat is not installed";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tezora-sim-serial-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string simEnd = (dir / "sim").string();
  const std::string readerEnd = (dir / "reader").string();
  {
    TProcess pair("/usr/bin/socat",
                  {"-d", "-d", "pty,raw,echo=0,link=" + simEnd, "pty,raw,echo=0,link=" + readerEnd},
                  true);
    ASSERT_NE(pair.Output("starting data transfer loop").find("starting data transfer loop"),
              std::string::npos);
    TSimProcess sim({"--bus", "--meters", "2,5", "--serial", simEnd}, false);
    EXPECT_EQ(
        Lines(sim.Output("net=5\n")),
        (std::vector<std::string>{"serial:" + simEnd + " net=2", "serial:" + simEnd + " net=5"}));

    const int device = ::open(readerEnd.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0);
    const std::string request = FramePacket(BuildReadVoltage(5));
    ASSERT_EQ(::write(device, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (reply.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd ready{device, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      std::array<char, 256> chunk;
      const auto n = ::read(device, chunk.data(), chunk.size());
      if (n > 0) reply.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(device);
    ASSERT_NE(reply.find("\r\n"), std::string::npos) << reply;
    EXPECT_EQ(Parsed(reply.substr(0, reply.find('\r'))).NetAddress, 5);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    pair.Signal(SIGTERM);
  }
  std::filesystem::remove_all(dir);
}

TEST(TezoraSimTest, HelpAndBadUsage) {
  {
    TSimProcess help({"--help"}, true);
    const std::string text = help.Output("\x04");
    EXPECT_EQ(help.Wait(), 0);
    for (const char* word :
         {"--address",    "--port",     "--voltage",  "--current",     "--power-factor",
          "--energy",     "--no-drift", "--greeting", "--fault",       "--drip-ms",
          "--log",        "silent",     "close",      "wrong-command", "type-e",
          "bad-checksum", "drip",       "endless",    "garbage",       "reset",
          "miss-first",   "--version",  "--meters",   "--fault-mix",   "# fault="}) {
      EXPECT_NE(text.find(word), std::string::npos) << word;
    }
  }
  // Each value must fit its field in the replies.
  const std::vector<std::string> misuses[] = {
      {"--bogus"},
      {"--fault", "nope"},
      {"--voltage", "1,2"},
      {"--voltage", "2147483648,0,0"},
      {"--current", "0,-2147483649,0"},
      {"--power-factor", "95,x,94"},
      {"--energy", "-1,0,0,0,0"},
      {"--energy", "0,0,0,0,4294967296"},
      {"--port", "70000"},
      {"--port", "-1"},
      {"--net-number", "256"},
      {"--drip-ms", "-1"},
      {"--drip-ms", "60001"},
      {"--meters", "0"},
      {"--meters", "65536"},
      {"--meters", "10", "--port", "65527"},
      {"--fault-mix", "silent=0.1"},
      {"--fault-mix", "bogus=0.1", "--meters", "3"},
      {"--fault-mix", "silent=0.7,reset=0.4", "--meters", "3"},
      {"--fault-mix", "silent=0.5,reset=0.5", "--meters", "1"}};
  for (const auto& args : misuses) {
    TSimProcess sim(args, true);
    const std::string text = sim.Output("\x04");
    EXPECT_EQ(sim.Wait(), 64) << args[0];
    EXPECT_EQ(std::ranges::count(text, '\n'), 1) << text;
    EXPECT_TRUE(text.starts_with("tezora-sim: ")) << text;
    EXPECT_NE(text.find(args[0]), std::string::npos) << text;
  }
}

TEST(TezoraSimTest, LogsToStandardOutputAfterThePort) {
  TSimProcess sim({"--port", "0", "--no-drift", "--log", "-"}, false);
  const std::string port = sim.Output("\n");
  ASSERT_FALSE(port.empty());
  TProbe probe(static_cast<std::uint16_t>(std::stoi(port)));
  probe.Send("#R??U*07\r\nnoise\n");
  EXPECT_EQ(probe.Receive("\n"), VoltageReply);
  const auto lines = Lines(sim.Output(" noise\n"));
  sim.Signal(SIGTERM);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", port);
  EXPECT_TRUE(lines[1].ends_with("Z #R??U*07")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("Z noise")) << lines[2];
  EXPECT_EQ(sim.Wait(), 0);
}

// "127.0.0.1:4001  # fault=silent": what a target line holds.
struct TTarget {
  std::string Host;
  std::uint16_t Port = 0;
  std::string Fault;
};

TTarget ParsedTarget(const std::string& line) {
  const std::string comment = "  # fault=";
  const auto at = line.find(comment);
  const std::string endpoint = line.substr(0, at);
  const auto colon = endpoint.rfind(':');
  return {endpoint.substr(0, colon),
          static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))),
          at == std::string::npos ? "" : line.substr(at + comment.size())};
}

// The voltage reply of meter `index` of a fleet answering without drift.
std::string VoltageReplyOf(std::size_t index) {
  std::string params;
  for (const auto volts : ValuesOfMeter(TSimValues{}, index).Voltage) {
    params += (params.empty() ? "" : ",") + FormatHexParam(volts, 8);
  }
  return FramePacket(BuildPacket("A", BroadcastNetAddress, 'U', params));
}

TEST(TezoraSimTest, MetersPrintTargetLinesThatConnect) {
  // IPv6 last: a machine without it skips the rest.
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    TSimProcess sim({"--meters", "3", "--port", "0", "--address", address, "--no-drift",
                     "--fault-mix", "silent=0.34", "--log", "-"},
                    true);
    const std::string text = sim.Output("stops\n");
    if (address == "::1" && text.find("cannot listen") != std::string::npos) GTEST_SKIP() << text;
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[3], "tezora-sim: 3 meters listening on " + address +
                            " (free ports), fault modes 2 none, 1 silent; Ctrl-C stops");
    std::vector<TTarget> targets;
    for (std::size_t i = 0; i < 3; ++i) targets.push_back(ParsedTarget(lines[i]));
    EXPECT_EQ(targets[0].Fault, "");
    EXPECT_EQ(targets[1].Fault, "silent");
    EXPECT_EQ(targets[2].Fault, "");
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(lines[i]);
      EXPECT_EQ(targets[i].Host, address == "::1" ? "[::1]" : address);
      TProbe probe(targets[i].Port, address.c_str());
      probe.Send("#R??U*07\r\n");
      if (i == 1) {
        EXPECT_EQ(probe.Receive("", 300ms), "");
      } else {
        EXPECT_EQ(probe.Receive("\n"), VoltageReplyOf(i));
      }
    }
    // The log names the meter of each line.
    const auto logged = Lines(sim.Output(lines[2] + " #R??U*07\n"));
    ASSERT_EQ(logged.size(), 7u);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string endpoint = lines[i].substr(0, lines[i].find(' '));
      EXPECT_TRUE(logged[4 + i].ends_with("Z " + endpoint + " #R??U*07")) << logged[4 + i];
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
  }
}

TEST(TezoraSimTest, MetersTakeConsecutivePortsFromTheFirst) {
  // Below the system's range for free ports, where nothing else in this test
  // run listens; another program may, so a range in use means another try.
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto first = std::uniform_int_distribution<std::uint16_t>(20000, 30000)(random);
    TSimProcess sim({"--meters", "3", "--port", std::to_string(first), "--no-drift"}, true);
    const std::string text = sim.Output("stops\n");
    if (text.find("cannot listen") != std::string::npos) continue;
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[3], "tezora-sim: 3 meters listening on 127.0.0.1:" + std::to_string(first) +
                            "-" + std::to_string(first + 2) + ", fault modes 3 none; Ctrl-C stops");
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(lines[i], "127.0.0.1:" + std::to_string(first + i));
      TProbe probe(static_cast<std::uint16_t>(first + i));
      probe.Send("#R??U*07\r\n");
      EXPECT_EQ(probe.Receive("\n"), VoltageReplyOf(i));
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    return;
  }
  FAIL() << "no three ports in a row were free";
}

TEST(TezoraSimTest, SaysWhenTheOpenFileLimitHoldsTooFewMeters) {
  TProcess sim("/bin/sh",
               {"-c", "ulimit -n 64 && exec \"$0\" --meters 100 --port 0", TEZORA_SIM_EXE}, true);
  const auto lines = Lines(sim.Output("\x04"));
  EXPECT_EQ(sim.Wait(), 69);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "tezora-sim: 100 meters need 116 open files, but the limit is 64 (ulimit -n)");
}

TEST(TezoraSimTest, ListensOnIPv6WithOrWithoutBrackets) {
  for (const char* address : {"::1", "[::1]"}) {
    SCOPED_TRACE(address);
    TSimProcess sim({"--address", address, "--port", "0", "--no-drift"}, true);
    const std::string text = sim.Output("stops\n");
    if (text.find("cannot listen") != std::string::npos) {
      GTEST_SKIP() << text;  // no IPv6 loopback on this machine
    }
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "tezora-sim: listening on [::1]:" + lines[0] + ", fault mode none; Ctrl-C stops");
    TProbe probe(static_cast<std::uint16_t>(std::stoi(lines[0])), "::1");
    probe.Send("#R??U*07\r\n");
    EXPECT_EQ(probe.Receive("\n"), VoltageReply);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
  }
}

// Both programs answer --version with one line; the window's program answers
// it and --help without a display: the platform named here does not exist.
TEST(TezoraSimTest, VersionAndHelpOfBothPrograms) {
  struct TCase {
    std::string Program;
    std::vector<std::string> Args;
    std::string Starts;
    int Lines;
  };
  std::vector<TCase> cases{{TEZORA_SIM_EXE, {"--version"}, "tezora-sim " TEZORA_VERSION "\n", 1}};
#ifdef TEZORA_DEMO_EXE
  cases.push_back({TEZORA_DEMO_EXE, {"--version"}, "TezoraK2Demo " TEZORA_VERSION "\n", 1});
  cases.push_back({TEZORA_DEMO_EXE, {"--help"}, "Usage: TezoraK2Demo [options]\n", 0});
#endif
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Program + " " + c.Args[0]);
    TProcess program(c.Program, c.Args, true, {"QT_QPA_PLATFORM=no-such-platform"});
    const std::string text = program.Output("\x04");
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_TRUE(text.starts_with(c.Starts)) << text;
    if (c.Lines > 0) {
      EXPECT_EQ(Lines(text).size(), static_cast<std::size_t>(c.Lines)) << text;
    }
  }
}

#ifdef TEZORA_DEMO_EXE
TEST(TezoraSimTest, WindowProgramRefusesArguments) {
  // "extra" is refused before the application object exists, the options only
  // after it has taken out its own ones.
  for (const std::string argument : {"--bogus", "-x", "extra"}) {
    TProcess program(TEZORA_DEMO_EXE, {argument}, true, {"QT_QPA_PLATFORM=offscreen"});
    const auto lines = Lines(program.Output("\x04"));
    EXPECT_EQ(program.Wait(), 64) << argument;
    // Qt may warn about the environment too; the program itself says one line.
    std::vector<std::string> ours;
    std::ranges::copy_if(lines, std::back_inserter(ours), [](const std::string& line) {
      return line.starts_with("TezoraK2Demo: ");
    });
    ASSERT_EQ(ours.size(), 1u) << argument;
    EXPECT_NE(ours[0].find("'" + argument.substr(argument.find_first_not_of('-')) + "'"),
              std::string::npos)
        << ours[0];
  }
}
#endif

#endif

}  // namespace
}  // namespace tezora::sim
