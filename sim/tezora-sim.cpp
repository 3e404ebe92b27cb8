// tezora-sim: the simulated meter on the command line. Runs until Ctrl-C or
// SIGTERM.

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <csignal>
#include <iostream>
#include <map>

#include "uSimMeter.h"

namespace {

using tezora::sim::TSimFault;

constexpr int ExitUsage = 64;        // bad command line
constexpr int ExitUnavailable = 69;  // cannot listen or open the log

const char* const Footer = R"(Fault modes (--fault):
  none           answer every request correctly (default)
  silent         read requests, never answer
  close          accept a connection, then close it at once
  wrong-command  answer with another command letter (U->I->F->N->U)
  type-e         answer with packet type E and no parameters
  bad-checksum   answer with a wrong checksum
  drip           send every byte alone, --drip-ms apart
  endless        answer by streaming bytes without CR or LF (stops after 1 MiB)
  garbage        answer with 8 to 64 random bytes, sometimes holding a CR
  reset          send half a reply, then reset the connection (RST)
  miss-first     ignore the first request of each connection, answer the rest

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

const std::map<std::string, TSimFault> FaultNames{
    {"none", TSimFault::None},
    {"silent", TSimFault::Silent},
    {"close", TSimFault::CloseAfterConnect},
    {"wrong-command", TSimFault::WrongCommand},
    {"type-e", TSimFault::TypeE},
    {"bad-checksum", TSimFault::BadChecksum},
    {"drip", TSimFault::Drip},
    {"endless", TSimFault::EndlessLine},
    {"garbage", TSimFault::Garbage},
    {"reset", TSimFault::ResetMidReply},
    {"miss-first", TSimFault::MissFirst},
};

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
  app.footer(Footer);
  app.add_option("--address", config.Address, "Address to listen on")->capture_default_str();
  app.add_option("--port", config.Port,
                 "TCP port; 0 picks a free one and prints it first on stdout")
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
            "Registers 6,7,8,9,10 in Wh (123456,65432,9876,150000,48000)");
  app.add_flag("--no-drift", noDrift, "Answer the values exactly as given");
  app.add_option("--greeting", config.Greeting, "Line sent on connect");
  app.add_option("--fault", fault, "Fault mode, see below")
      ->check(CLI::IsMember(FaultNames))
      ->type_name("MODE")
      ->capture_default_str();
  app.add_option("--drip-ms", dripMs, "Pause between bytes in drip mode, in ms")
      ->check(CLI::Range(0, 60000))
      ->type_name("MS")
      ->capture_default_str();
  app.add_option("--log", config.LogFile, "Append every request line received to FILE")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "tezora-sim: " << e.what() << " (see --help)\n";
    return ExitUsage;
  }
  config.Fault = FaultNames.at(fault);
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
    std::cerr << "tezora-sim: listening on " << config.Address << ':' << meter.Port()
              << ", fault mode " << fault << "; Ctrl-C stops\n";
    io.run();
  } catch (const tezora::Exception& e) {
    std::cerr << "tezora-sim: " << e.what() << '\n';
    return ExitUnavailable;
  }
  return 0;
}
