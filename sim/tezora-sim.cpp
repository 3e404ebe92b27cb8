// tezora-sim: the simulated meter on the command line. Runs until Ctrl-C or
// SIGTERM.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string_view>

#include "common/uBrokenPipe.h"
#include "common/uEndpointText.h"
#include "common/uOpenFiles.h"
#include "common/uUtf8Console.h"
#include "sim/uFaultMix.h"
#include "sim/uSimBus.h"
#include "sim/uSimFleet.h"
#include "sim/uSimValues.h"

#ifndef TEZORA_VERSION
#define TEZORA_VERSION "unknown"
#endif

namespace {

using tezora::sim::FaultModes;
using tezora::sim::TSimFault;

constexpr int ExitUsage = 64;        // bad command line
constexpr int ExitUnavailable = 69;  // cannot listen, open the log or hold the meters

constexpr int MaxMeters = 65535;
constexpr std::size_t MaxPort = 65535;
// Open files besides the listeners: standard streams, the event loop's own,
// the log.
constexpr std::uint64_t ReservedFiles = 16;
// Room for connections: a reader of a whole fleet keeps about a thousand open.
constexpr std::uint64_t ConnectionFiles = 4096;

const char* const FooterRest = R"(
Requests end with CR LF, CR or LF. Commands: U voltages (V), I currents
(tenths of A), F power factors (hundredths), N with register 06..0A (Wh).
Replies are "#A<net>" + command + values + checksum + CR LF. A request that does
not parse, or is for another network number, gets no answer (with the default
network number every number is ours); a request of type other than R, with an
unknown command or register gets a type E reply without parameters.
Without --no-drift voltages, currents and power factors wander a little around
their values and energy registers grow by a few Wh per reading.

With --meters, stdout first carries one target line per meter, in the order of
the meters: ADDRESS:PORT ("[::1]:4001" for IPv6), followed by "  # fault=MODE"
where the meter runs a fault mode, so that the output serves as a targets file.
stderr says how many meters run each mode. Meter 0 answers the values given;
each other meter answers its own, derived from its index: voltages within 3 V
of them, currents from half to one and a half times, power factors up to 0.05
lower, energy registers higher by 1 to 2 kWh per index.

With --bus, the meters share one line, reached through one TCP port as
through a serial-to-Ethernet gateway, or through --serial PATH: --meters N
gives them network numbers 1 to N, --meters 3,5,9 those numbers. Only the
meter a request names answers; "??" makes every meter answer at once, and
their replies collide. The line carries one transaction at a time: a request
that arrives while another request or its reply is still on the line garbles
both replies. With --baud each byte takes 10 bit times, so a request of 20
bytes and its reply of 40 take 62.5 ms at 9600 baud. A gateway greets no
one; --max-clients 1 closes every connection beyond the first at once, as
many gateways do. Fault modes act per meter when it is asked: "close" drops
the asking connection, "reset" resets it after half a reply. stdout first
carries one target line per meter: "ADDRESS:PORT net=N", or
"serial:PATH net=N" with --serial.

Exit status: 0 after Ctrl-C or SIGTERM, 64 on bad usage (ports past 65535, a
--fault-mix that does not parse or asks for more meters than there are), 69
when it cannot listen, cannot open the log file or the serial device, or the open-file limit has no
room for a socket per meter.)";

std::string Footer() {
  std::string text = "Fault modes (--fault, --fault-mix):\n";
  for (const tezora::sim::TFaultMode& mode : FaultModes) {
    std::string name(mode.Name);
    name.resize(std::max<std::size_t>(name.size() + 1, 15), ' ');
    text += "  " + name + std::string(mode.What) + "\n";
  }
  return text + FooterRest;
}

std::vector<std::string> FaultNames() {
  std::vector<std::string> names;
  for (const tezora::sim::TFaultMode& mode : FaultModes) names.emplace_back(mode.Name);
  return names;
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

// The target lines of a fleet, "ADDRESS:PORT" each, with the fault as a
// comment where there is one: a targets file as it stands.
std::string TargetLines(const std::string& address, const std::vector<std::uint16_t>& ports,
                        const std::vector<TSimFault>& faults) {
  std::string text;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    text += tezora::EndpointText(address, ports[i]);
    if (faults[i] != TSimFault::None) {
      text += "  # fault=";
      text += tezora::sim::FaultName(faults[i]);
    }
    text += '\n';
  }
  return text;
}

// "97 none, 1 silent, 2 reset": how many meters run each mode.
std::string FaultCounts(const std::vector<TSimFault>& faults) {
  std::string text;
  for (const tezora::sim::TFaultMode& mode : FaultModes) {
    const auto count = std::ranges::count(faults, mode.Fault);
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + std::string(mode.Name);
  }
  return text;
}

// --meters: a count from 1 to MaxMeters or, on a bus, a count of network
// numbers 1..N or a list of them, each once.
std::vector<int> MeterNumbers(const std::string& text, bool bus) {
  const auto whole = [](std::string_view item, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (error != std::errc() || end != item.data() + item.size() || value < low || value > high)
      throw tezora::Exception("\"" + std::string(item) + "\" is not a number from " +
                              std::to_string(low) + " to " + std::to_string(high));
    return value;
  };
  std::vector<int> numbers;
  if (text.find(',') == std::string::npos) {
    const int count = whole(text, 1, bus ? tezora::MaxNetAddress : MaxMeters);
    for (int i = 0; i < count; ++i) numbers.push_back(bus ? i + 1 : i);
    return numbers;
  }
  if (!bus) throw tezora::Exception("a list of network numbers needs --bus");
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const int net =
        whole(std::string_view(text).substr(from, comma - from), 0, tezora::MaxNetAddress);
    if (std::ranges::find(numbers, net) != numbers.end())
      throw tezora::Exception("network number " + std::to_string(net) + " is given twice");
    numbers.push_back(net);
    from = comma + 1;
  }
  return numbers;
}

// Serves the meters on one line until a signal; the target lines first.
int ServeBus(tezora::sim::TSimBusConfig config, const std::vector<TSimFault>& faults,
             boost::asio::io_context& signals) {
  const std::string path = config.SerialPath;
  const unsigned baud = config.Baud;
  std::vector<int> nets;
  for (const auto& meter : config.Meters) nets.push_back(meter.NetAddress);
  const std::string address = config.Address;
  tezora::sim::TSimBus simulated(std::move(config));
  const std::string where =
      path.empty() ? tezora::EndpointText(address, simulated.Port()) : "serial:" + path;
  std::string lines;
  for (std::size_t i = 0; i < nets.size(); ++i) {
    lines += where + " net=" + std::to_string(nets[i]);
    if (!path.empty() && baud != 0) lines += " baud=" + std::to_string(baud);
    if (faults[i] != TSimFault::None)
      lines += "  # fault=" + std::string(tezora::sim::FaultName(faults[i]));
    lines += '\n';
  }
  std::cout << lines << std::flush;
  std::cerr << "tezora-sim: " << nets.size() << " meters on a bus at " << where << ", fault modes "
            << FaultCounts(faults) << "; Ctrl-C stops\n";
  signals.run();
  return 0;
}

int UsageError(const std::string& message) {
  std::cerr << "tezora-sim: " << message << " (see --help)\n";
  return ExitUsage;
}

// The command line as given, before it is checked as a whole.
struct TOptions {
  tezora::sim::TSimConfig Meter;  // the first meter, and what every meter shares
  tezora::sim::TSimBusConfig Bus;
  std::string Fault = "none";
  std::string FaultMix;
  std::string Meters = "1";
  int DripMs = 0;
  int NetNumber = 0;
  bool NoDrift = false;
  bool OnBus = false;
  CLI::Option* MetersOption = nullptr;
  CLI::Option* FaultMixOption = nullptr;
};

void AddOptions(CLI::App& app, TOptions& o) {
  app.footer(Footer());
  app.set_version_flag("--version", "tezora-sim " TEZORA_VERSION);
  app.add_option("--address", o.Meter.Address, "Address to listen on (IPv6 with or without [])")
      ->capture_default_str();
  app.add_option("--port", o.Meter.Port,
                 "TCP port, of the first meter with --meters; 0 picks free ones and, without\n"
                 "--meters, prints the port first on stdout")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  o.MetersOption =
      app.add_option("--meters", o.Meters,
                     "Serve N meters from one process, on ports P to P+N-1 of --port P (or\n"
                     "free ones with --port 0), each with its own values; prints one target\n"
                     "line per meter on stdout first, see below. With --bus, network numbers\n"
                     "1 to N, or a list of them (3,5,9)")
          ->type_name("N|LIST")
          ->default_str("1");
  app.add_flag("--bus", o.OnBus,
               "Serve the meters on one shared line behind one port, as a gateway does");
  app.add_option("--serial", o.Bus.SerialPath,
                 "With --bus: serve the line on this serial device instead of a TCP port")
      ->type_name("PATH");
  app.add_option("--max-clients", o.Bus.MaxClients,
                 "With --bus: gateway connections at once, later ones closed at once (0: any)")
      ->check(CLI::Range(0, 65535))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--baud", o.Bus.Baud,
                 "With --bus: the line's speed; each byte takes 10 bits (0: no delay)")
      ->check(CLI::Range(0, 4000000))
      ->type_name("B")
      ->capture_default_str();
  app.add_option("--net-number", o.NetNumber,
                 "Own network number, 0-99 (above 99 replies carry \"??\")")
      ->check(CLI::Range(0, 255))
      ->type_name("N")
      ->capture_default_str();
  AddValues(app, "--voltage", o.Meter.Values.Voltage, "Phase voltages A,B,C in V (230,229,231)");
  AddValues(app, "--current", o.Meter.Values.Current,
            "Phase currents A,B,C in tenths of A (100,101,102)");
  AddValues(app, "--power-factor", o.Meter.Values.PowerFactor,
            "Power factors A,B,C in hundredths (95,96,94)");
  AddValues(app, "--energy", o.Meter.Values.Energy,
            "Registers 6,7,8,9,10 in Wh (123456,65432,9876,150000,48000); a reader\n"
            "takes a value above 2147483647 as missing");
  app.add_flag("--no-drift", o.NoDrift, "Answer the values exactly as given");
  app.add_option("--greeting", o.Meter.Greeting, "Line sent on connect");
  app.add_option("--fault", o.Fault, "Fault mode, see below; with --fault-mix, of the other meters")
      ->check(CLI::IsMember(FaultNames()))
      ->type_name("MODE")
      ->capture_default_str();
  o.FaultMixOption =
      app.add_option("--fault-mix", o.FaultMix,
                     "With --meters: give each MODE to that share of the meters, rounded, spread\n"
                     "over them (silent=0.01,reset=0.02); fractions add up to at most 1")
          ->type_name("MODE=FRACTION,...")
          ->needs(o.MetersOption);
  app.add_option("--drip-ms", o.DripMs, "Pause between bytes in drip mode, in ms")
      ->check(CLI::Range(0, 60000))
      ->type_name("MS")
      ->capture_default_str();
  app.add_option("--log", o.Meter.LogFile,
                 "Append every request line received to FILE (- : stdout); with several\n"
                 "meters each line names the meter after its time")
      ->type_name("FILE");
}

// What to serve, the command line checked as a whole.
struct TPlan {
  tezora::sim::TSimConfig Meter;  // as the options give it, before each meter's own
  std::vector<int> Nets;          // meter indexes, or network numbers on a bus
  std::vector<TSimFault> Faults;  // each meter's
  bool Fleet = false;             // --meters given: target lines first
};

// The plan of the options; raises ETzUsage with the message for the user.
class ETzUsage : public tezora::Exception {
 public:
  using Exception::Exception;
};

TPlan PlanOf(TOptions& o) {
  TPlan plan;
  plan.Fleet = o.MetersOption->count() > 0;
  try {
    plan.Nets = MeterNumbers(o.Meters, o.OnBus);
  } catch (const tezora::Exception& e) {
    throw ETzUsage("--meters: " + e.Message());
  }
  if (!o.OnBus && (!o.Bus.SerialPath.empty() || o.Bus.MaxClients != 0 || o.Bus.Baud != 0))
    throw ETzUsage("--serial, --max-clients and --baud need --bus");
  const std::size_t count = plan.Nets.size();
  if (!o.OnBus && o.Meter.Port != 0 && o.Meter.Port + count - 1 > MaxPort) {
    throw ETzUsage("--port " + std::to_string(o.Meter.Port) + " with --meters " +
                   std::to_string(count) + " runs past port 65535");
  }
  tezora::sim::TSimConfig& meter = plan.Meter;
  meter = o.Meter;
  meter.Address = tezora::HostWithoutBrackets(meter.Address);
  meter.Fault = *tezora::sim::FaultNamed(o.Fault);
  meter.DripInterval = std::chrono::milliseconds(o.DripMs);
  meter.NetAddress = static_cast<std::uint8_t>(o.NetNumber);
  meter.Drift = !o.NoDrift;
  meter.KeptRequests = 0;  // nobody asks for them here
  plan.Faults.assign(count, meter.Fault);
  if (o.FaultMixOption->count() > 0) {
    try {
      plan.Faults = FaultsOfMeters(tezora::sim::ParseFaultMix(o.FaultMix), count, meter.Fault);
    } catch (const tezora::sim::ETzBadFaultMix& e) {
      throw ETzUsage("--fault-mix: " + e.Message());
    }
  }
  return plan;
}

// Each meter's configuration: its port, its own values and fault, its
// network number on a bus.
std::vector<tezora::sim::TSimConfig> MeterConfigs(const TPlan& plan, bool bus) {
  std::vector<tezora::sim::TSimConfig> configs;
  configs.reserve(plan.Nets.size());
  for (std::size_t i = 0; i < plan.Nets.size(); ++i) {
    configs.push_back(plan.Meter);
    tezora::sim::TSimConfig& own = configs.back();
    if (plan.Meter.Port != 0) own.Port = static_cast<std::uint16_t>(plan.Meter.Port + i);
    own.Values = tezora::sim::ValuesOfMeter(plan.Meter.Values, i);
    own.Fault = plan.Faults[i];
    if (bus) own.NetAddress = static_cast<std::uint8_t>(plan.Nets[i]);
  }
  return configs;
}

// Serves the meters, each on a port of its own, until a signal; with
// --meters the target lines first, else with --port 0 the port.
int ServeMeters(const TPlan& plan, std::vector<tezora::sim::TSimConfig> configs,
                const std::string& fault, std::uint64_t needed, std::uint64_t limit,
                boost::asio::io_context& signals) {
  const std::string& address = plan.Meter.Address;
  tezora::sim::TSimFleet simulated(std::move(configs));
  const auto& ports = simulated.Ports();
  const std::string first = tezora::EndpointText(address, ports.front());
  if (plan.Fleet) {
    std::cout << TargetLines(address, ports, plan.Faults) << std::flush;
    std::cerr << "tezora-sim: " << ports.size() << " meters listening on "
              << (plan.Meter.Port == 0 ? address + " (free ports)"
                                       : first + "-" + std::to_string(ports.back()))
              << ", fault modes " << FaultCounts(plan.Faults) << "; Ctrl-C stops\n";
    if (limit < needed + ConnectionFiles) {
      std::cerr << "tezora-sim: the open-file limit " << limit << " leaves room for "
                << limit - needed << " connections at once\n";
    }
  } else {
    if (plan.Meter.Port == 0) std::cout << ports.front() << std::endl;
    std::cerr << "tezora-sim: listening on " << first << ", fault mode " << fault
              << "; Ctrl-C stops\n";
  }
  signals.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tezora::IgnoreBrokenPipe();  // a closed --log pipe ends the log, not the meters
  tezora::UseUtf8Console();
  TOptions options;
  options.Meter.Port = 4001;
  options.DripMs = static_cast<int>(options.Meter.DripInterval.count());
  options.NetNumber = options.Meter.NetAddress;

  CLI::App app("A simulated three-phase meter on TCP for tests and demonstrations.", "tezora-sim");
  AddOptions(app, options);
  TPlan plan;
  try {
    app.parse(argc, argv);
    plan = PlanOf(options);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  } catch (const ETzUsage& e) {
    return UsageError(e.Message());
  }

  // Each meter listens on a socket of its own; connections take more.
  const std::uint64_t needed = plan.Nets.size() + ReservedFiles;
  const std::uint64_t limit = tezora::RaiseOpenFileLimit(needed + ConnectionFiles);
  if (limit < needed) {
    std::cerr << "tezora-sim: " << plan.Nets.size() << " meters need " << needed
              << " open files, but the limit is " << limit << " (ulimit -n)\n";
    return ExitUnavailable;
  }

  // Signals are caught before the ports are printed: a script may stop the
  // meters as soon as it has read them.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](boost::system::error_code, int) {});
  try {
    std::vector<tezora::sim::TSimConfig> configs = MeterConfigs(plan, options.OnBus);
    if (!options.OnBus)
      return ServeMeters(plan, std::move(configs), options.Fault, needed, limit, io);
    tezora::sim::TSimBusConfig& bus = options.Bus;
    bus.Address = plan.Meter.Address;
    bus.Port = plan.Meter.Port;
    bus.Meters = std::move(configs);
    return ServeBus(std::move(bus), plan.Faults, io);
  } catch (const tezora::Exception& e) {
    std::cerr << "tezora-sim: " << e.what() << '\n';
    return ExitUnavailable;
  }
}
