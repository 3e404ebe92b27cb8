// tezora-read with meters on shared lines: several meters behind one
// simulated gateway that takes one client and garbles overlapping requests,
// read one after another over one connection per pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/uListener.h"
#include "sim/uSimBus.h"
#include "tests/reader/uReaderRun.h"

namespace tezora {
namespace {

using sim::TSimBus;
using sim::TSimBusConfig;

// Voltage A tells the meters apart: 200 + the network number.
TSimBusConfig GatewayOf(int meters, std::map<int, TSimFault> faults = {}) {
  TSimBusConfig bus;
  bus.MaxClients = 1;
  // Fast enough for a test, slow enough that overlapping requests collide.
  bus.Baud = 115200;
  for (int net = 1; net <= meters; ++net) {
    TSimConfig meter;
    meter.Drift = false;
    meter.NetAddress = static_cast<std::uint8_t>(net);
    meter.Values.Voltage[0] = 200 + net;
    if (const auto fault = faults.find(net); fault != faults.end()) meter.Fault = fault->second;
    bus.Meters.push_back(meter);
  }
  return bus;
}

std::string TargetsOf(const TSimBus& bus, int meters) {
  std::string text;
  for (int net = 1; net <= meters; ++net)
    text += "127.0.0.1:" + std::to_string(bus.Port()) + " net=" + std::to_string(net) + "\n";
  return text;
}

// A CSV row's cells.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream stream(row);
  for (std::string cell; std::getline(stream, cell, ',');) cells.push_back(cell);
  return cells;
}

struct TBusCase {
  const char* Name;
  std::vector<std::map<int, TSimFault>> Buses;  // ten meters each, faults by network number
  int Connections;                              // per bus, the first
  std::vector<int> Unread;  // network numbers of the first bus read without values
};

TEST(ReaderBus, EveryMeterOfABusIsReadOverOneConnectionPerPass) {
  const TBusCase cases[] = {
      {"ten meters behind a gateway of one client", {{}}, 1, {}},
      {"two buses in parallel", {{}, {}}, 1, {}},
      // Meters 1 to 3 are read, 4 drops the connection, 5 to 10 over a new one.
      {"a gateway that drops the connection mid-pass",
       {{{4, TSimFault::CloseAfterConnect}}},
       2,
       {4}},
      {"a silent meter costs its own time-outs", {{{3, TSimFault::Silent}}}, 1, {3}},
  };
  constexpr int Meters = 10;
  for (const TBusCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::unique_ptr<TSimBus>> buses;
    std::string targets;
    for (const auto& faults : c.Buses) {
      buses.push_back(std::make_unique<TSimBus>(GatewayOf(Meters, faults)));
      targets += TargetsOf(*buses.back(), Meters);
    }
    const TTempFile file("tezora-read-bus");
    file.Write(targets);
    const TRun run = RunReaderWith({"--targets", file.Path(), "--csv", "--read-timeout", "100"});
    EXPECT_EQ(run.Status, c.Unread.empty() ? ExitAllRead : ExitSomeMissing) << run.Err;

    const auto rows = Lines(run.Out);
    ASSERT_EQ(rows.size(), 1u + Meters * c.Buses.size()) << run.Out;
    std::map<std::string, int> read;  // "PORT net" -> rows with every value, each its own
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto cells = Cells(rows[i]);
      ASSERT_GE(cells.size(), 19u) << rows[i];
      const int net = std::stoi(cells[4]);
      const bool complete =
          std::ranges::none_of(cells, [](const auto& cell) { return cell.empty(); });
      if (complete) {
        EXPECT_EQ(cells[5], std::to_string(200 + net)) << "another meter's reply: " << rows[i];
        ++read[cells[3] + " " + cells[4]];
      }
    }
    for (const auto& bus : buses) {
      const bool first = bus == buses.front();
      for (int net = 1; net <= Meters; ++net) {
        const bool unread = first && std::ranges::count(c.Unread, net) > 0;
        EXPECT_EQ(read[std::to_string(bus->Port()) + " " + std::to_string(net)], unread ? 0 : 1)
            << "net=" << net;
      }
      EXPECT_EQ(bus->Connections(), first ? static_cast<std::size_t>(c.Connections) : 1u);
      EXPECT_EQ(bus->Collisions(), 0u);
    }
  }
}

// A gateway nobody answers at costs the pass one failed connection (its two
// attempts), and every meter of the bus the same reason.
TEST(ReaderBus, ADeadGatewayCostsOneFailedConnectionForThePass) {
  const sim::TRefusingPort gone;
  const std::uint16_t port = gone.Port();
  std::string targets;
  for (int net = 1; net <= 5; ++net)
    targets += "127.0.0.1:" + std::to_string(port) + " net=" + std::to_string(net) + "\n";
  const TTempFile file("tezora-read-bus");
  file.Write(targets);
  const TRun run = RunReaderWith({"--targets", file.Path(), "--trace"});
  EXPECT_EQ(run.Status, ExitNoConnection);
  const std::string refused =
      "the connection to 127.0.0.1:" + std::to_string(port) + " was refused";
  std::size_t attempts = 0;
  std::size_t told = 0;
  for (const auto& line : Lines(run.Err)) {
    if (line.find(refused) == std::string::npos) continue;
    (line.find(" !! ") != std::string::npos ? attempts : told) += 1;
  }
  EXPECT_EQ(attempts, 2u) << run.Err;
  EXPECT_EQ(told, 5u) << run.Err;
}

}  // namespace
}  // namespace tezora
