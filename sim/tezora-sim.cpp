// tezora-sim: the simulated meter on the command line. Runs until Ctrl-C or
// SIGTERM.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio.hpp>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string_view>

#include "uEndpointText.h"
#include "uSimMeter.h"

#ifndef TEZORA_VERSION
#define TEZORA_VERSION "unknown"
#endif

namespace {

using tezora::sim::TSimFault;

constexpr int ExitUsage = 64;        // bad command line
constexpr int ExitUnavailable = 69;  // cannot listen or open the log

struct TFaultMode {
  std::string_view Name;
  TSimFault Fault;
  const char* What;
};

// The names --fault takes and the list --help shows.
constexpr TFaultMode FaultModes[] = {
    {"none", TSimFault::None, "answer every request correctly (default)"},
    {"silent", TSimFault::Silent, "read requests, never answer"},
    {"close", TSimFault::CloseAfterConnect, "accept a connection, then close it at once"},
    {"wrong-command", TSimFault::WrongCommand,
     "answer with another command letter (U->I->F->N->U)"},
    {"type-e", TSimFault::TypeE, "answer with packet type E and no parameters"},
    {"bad-checksum", TSimFault::BadChecksum, "answer with a wrong checksum"},
    {"drip", TSimFault::Drip, "send every byte alone, --drip-ms apart"},
    {"endless", TSimFault::EndlessLine,
     "answer by streaming bytes without CR or LF (stops after 1 MiB)"},
    {"garbage", TSimFault::Garbage, "answer with 8 to 64 random bytes, sometimes holding a CR"},
    {"reset", TSimFault::ResetMidReply, "send half a reply, then reset the connection (RST)"},
    {"miss-first", TSimFault::MissFirst,
     "ignore the first request of each connection, answer the rest"},
};

const char* const FooterRest = R"(
Requests end with CR LF, CR or LF. Commands: U voltages (V), I currents
(tenths of A), F power factors (hundredths), N with register 06..0A (Wh).
Replies are "#A<net>" + command + values + checksum + CR LF. A request that does
not parse, or is for another network number, gets no answer (with the default
network number every number is ours); a request of type other than R, with an
unknown command or register gets a type E reply without parameters.
Without --no-drift voltages, currents and power factors wander a little around
their values and energy registers grow by a few Wh per reading.

Exit status: 0 after Ctrl-C or SIGTERM, 64 on bad usage, 69 when it cannot
listen or open the log file.)";

std::string Footer() {
  std::string text = "Fault modes (--fault):\n";
  for (const TFaultMode& mode : FaultModes) {
    std::string name(mode.Name);
    name.resize(std::max<std::size_t>(name.size() + 1, 15), ' ');
    text += "  " + name + mode.What + "\n";
  }
  return text + FooterRest;
}

std::vector<std::string> FaultNames() {
  std::vector<std::string> names;
  for (const TFaultMode& mode : FaultModes) names.emplace_back(mode.Name);
  return names;
}

TSimFault FaultNamed(std::string_view name) {
  return std::ranges::find(FaultModes, name, &TFaultMode::Name)->Fault;
}

// Each value must fit the meter's field for it: the type's whole range.
template <typename T, std::size_t N>
CLI::Option* AddValues(CLI::App& app, const std::string& name, std::array<T, N>& values,
                       const std::string& what) {
  return app
      .add_option_function<std::vector<T>>(
          name,
          [&values](const std::vector<T>& given) { std::ranges::copy(given, values.begin()); },
          what)
      ->delimiter(',')
      ->expected(static_cast<int>(N))
      ->check(CLI::Range(std::int64_t{std::numeric_limits<T>::min()},
                         std::int64_t{std::numeric_limits<T>::max()}))
      ->type_name(N == 3 ? "A,B,C" : "R6,R7,R8,R9,R10");
}

}  // namespace

int main(int argc, char** argv) {
  tezora::sim::TSimConfig config;
  config.Port = 4001;
  std::string fault = "none";
  int dripMs = static_cast<int>(config.DripInterval.count());
  int netNumber = config.NetAddress;
  bool noDrift = false;

  CLI::App app("A simulated three-phase meter on TCP for tests and demonstrations.", "tezora-sim");
  app.footer(Footer());
  app.set_version_flag("--version", "tezora-sim " TEZORA_VERSION);
  app.add_option("--address", config.Address, "Address to listen on (IPv6 with or without [])")
      ->capture_default_str();
  app.add_option("--port", config.Port,
                 "TCP port; 0 picks a free one and prints it first on stdout")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--net-number", netNumber,
                 "Own network number, 0-99 (above 99 replies carry \"??\")")
      ->check(CLI::Range(0, 255))
      ->type_name("N")
      ->capture_default_str();
  AddValues(app, "--voltage", config.Values.Voltage, "Phase voltages A,B,C in V (230,229,231)");
  AddValues(app, "--current", config.Values.Current,
            "Phase currents A,B,C in tenths of A (100,101,102)");
  AddValues(app, "--power-factor", config.Values.PowerFactor,
            "Power factors A,B,C in hundredths (95,96,94)");
  AddValues(app, "--energy", config.Values.Energy,
            "Registers 6,7,8,9,10 in Wh (123456,65432,9876,150000,48000); a reader\n"
            "takes a value above 2147483647 as missing");
  app.add_flag("--no-drift", noDrift, "Answer the values exactly as given");
  app.add_option("--greeting", config.Greeting, "Line sent on connect");
  app.add_option("--fault", fault, "Fault mode, see below")
      ->check(CLI::IsMember(FaultNames()))
      ->type_name("MODE")
      ->capture_default_str();
  app.add_option("--drip-ms", dripMs, "Pause between bytes in drip mode, in ms")
      ->check(CLI::Range(0, 60000))
      ->type_name("MS")
      ->capture_default_str();
  app.add_option("--log", config.LogFile, "Append every request line received to FILE (- : stdout)")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "tezora-sim: " << e.what() << " (see --help)\n";
    return ExitUsage;
  }
  config.Address = tezora::HostWithoutBrackets(config.Address);
  config.Fault = FaultNamed(fault);
  config.DripInterval = std::chrono::milliseconds(dripMs);
  config.NetAddress = static_cast<std::uint8_t>(netNumber);
  config.Drift = !noDrift;

  // Signals are caught before the port is printed: a script may stop the
  // meter as soon as it has read the port.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](std::error_code, int) {});
  try {
    const bool printPort = config.Port == 0;
    tezora::sim::TSimMeter meter(config);
    if (printPort) std::cout << meter.Port() << std::endl;
    std::cerr << "tezora-sim: listening on " << tezora::EndpointText(config.Address, meter.Port())
              << ", fault mode " << fault << "; Ctrl-C stops\n";
    io.run();
  } catch (const tezora::Exception& e) {
    std::cerr << "tezora-sim: " << e.what() << '\n';
    return ExitUnavailable;
  }
  return 0;
}
