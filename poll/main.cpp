// tezora-poll: the monitoring daemon of a fleet of meters, and its history
// export (`tezora-poll export`).

#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "uHelpFormatter.h"

#include "uBrokenPipe.h"
#include "uEndpointText.h"
#include "uEventLoop.h"
#include "uExitStatus.h"
#include "uExport.h"
#include "uHistory.h"
#include "uHttpServer.h"
#include "uMqtt.h"
#include "uOpenFiles.h"
#include "uPlural.h"
#include "uPollConfig.h"
#include "uPollDaemon.h"
#include "uPollRoutes.h"
#include "uShard.h"

namespace {

using namespace tezora;

constexpr int ExitStopped = ExitOk;

// Open files besides the meters' sockets and the HTTP connections: the
// standard streams, the loop's own, the history and its journal.
constexpr std::uint64_t ReservedFiles = 64;

constexpr std::string_view Description =
    "tezora-poll: reads a fleet of TezoraK2 meters on a schedule, serves their\n"
    "values over HTTP for Prometheus (/metrics; /probe for one meter at a time)\n"
    "and keeps every reading in a local SQLite history. It runs until SIGTERM.\n"
    "`tezora-poll export --help` tells how to print the history.\n";

constexpr std::string_view Footer =
    R"(Configuration (YAML; any key may be left out, an unknown one is an error):
  listen         ADDRESS:PORT of the HTTP endpoint, [::1]:9464 for IPv6, 0.0.0.0
                 or [::] for every address (default 127.0.0.1:9464)
  interval       how often each meter is read, 100ms to 24h (default 15s)
  concurrency    how many meters are read at once, 1 to 100000 (default 256)
  timeouts       the link's time-outs, 1ms to 10m each (default {connect:
                 2000ms, read: 1000ms})
  history        the SQLite file of the readings; empty or left out: none
  retention      how long the history keeps readings: 0 for ever (default), or
                 1h and more
  meters         a list of {name, address: HOST:PORT, net: 0..99, interval,
                 labels: {NAME: VALUE}}; name defaults to the address
  targets_files  more meters: tezora-read's targets files (HOST:PORT [net=N]
                 [name=TEXT] a line) or, for a name ending in .json, Prometheus
                 file_sd lists (labels name and net set those of the meter)
  auth           {users: {NAME: HASH}}: basic authentication with bcrypt
                 hashes, as htpasswd -nB NAME makes them (default: none)
  tls            {cert: FILE, key: FILE}: HTTPS instead of HTTP (default: none)
  mqtt           each reading published to an MQTT broker (default: none):
                 {broker: HOST:PORT or mqtts://HOST:PORT, ca_file, username,
                 password or password_file, base: tezora, retain_state: false,
                 home_assistant: {enabled, prefix: homeassistant},
                 queue_limit: 10000}
  Durations are written as Prometheus writes them (500ms, 15s, 1m30s, 30d),
  relative paths are taken against the file's folder, and a meter's name,
  and its address, port and network number, are unique. The example
  configuration (/etc/tezora/tezora-poll.yaml when installed as a package)
  explains each key.

Polling:
  Each meter is read every interval, starting at an offset into it taken from
  a hash of its name, so that a fleet does not start at once. A meter is never
  read twice at once and a dead one holds one of the concurrency slots only.
  A meter that was not up waits longer each time (doubling, with jitter, up to
  its interval or 5 minutes, whichever is longer) and is back on its interval
  after one good poll. --shard I/N keeps the meters whose names hash to shard
  I of N (0 <= I < N <= 1000), so that N daemons given one configuration split
  its meters between them.

HTTP endpoints:
  GET /metrics    every meter's last poll and the daemon's own metrics, in the
                  Prometheus text format 0.0.4
  GET /probe      ?target=HOST:PORT[&net=N]: one reading of that meter now,
                  outside the schedule and the history, for Prometheus'
                  multi-target pattern: always 200 with tezora_up; it ends
                  within the scrape's time-out (the header
                  X-Prometheus-Scrape-Timeout-Seconds) less 0.5 s, or 10 s
                  without it, 120 s at most; a bad target gets 400, and
                  503 while the daemon stops
  GET /-/healthy  200 while the daemon runs
  GET /-/ready    200; 503 while it stops
  POST /-/reload  reads the configuration again, as SIGHUP does: 200, or 500
                  with the error while the configuration in use is kept
  GET /           the list of endpoints
  HEAD is answered wherever GET is; another method gets 405, another path 404.
  With auth users, a request without their name and password gets 401.

Metrics (each meter's carry the label meter and the meter's own labels):
  tezora_voltage_volts{phase}              phase voltage, V
  tezora_current_amperes{phase}            phase current, A
  tezora_power_factor{phase}               phase power factor
  tezora_energy_joules_total{count,tariff} energy registers, J (Wh x 3600), of
                                           the three-tariff (count="3") and
                                           two-tariff (count="2") counts; never
                                           go down
  tezora_up                                1 when the last poll connected and
                                           read a group of values, else 0
  tezora_read_duration_seconds             how long the last poll took
  tezora_read_errors_total{stage}          failures by stage: connect,
                                           connection, timeout, packet, reply
  tezora_last_success_timestamp_seconds    start of the last poll that was up
  tezora_missed_polls                      polls in a row that were not up
  Values are the last ones read, without timestamps; a value a poll missed is
  kept for two more polls, and after three its series disappears while
  tezora_up 0 stays. /probe gives the meter families without the label meter.
  The daemon's own: tezora_poll_meters, tezora_poll_reads_in_flight,
  tezora_poll_lag_seconds (a histogram of how late readings start),
  tezora_poll_build_info{version}, tezora_poll_start_time_seconds,
  tezora_poll_history_write_errors_total and
  tezora_poll_history_rows_dropped_total; with mqtt, also
  tezora_poll_mqtt_connected (1 while connected to the broker),
  tezora_poll_mqtt_messages_published_total (acknowledged by the broker) and
  tezora_poll_mqtt_messages_dropped_total (readings dropped from the full
  queue while the broker was away).

MQTT (with mqtt):
  One connection for the fleet, QoS 1. <base>/status is online, or offline
  (retained; also the broker's last will when the daemon dies);
  <base>/<meter>/state one JSON object per scheduled reading (time, the values
  read, error); <base>/<meter>/availability online or offline (retained) as
  the meter answers or not. <meter> is the name with each character other
  than A-Z, a-z, 0-9 and - written as _XX, its UTF-8 bytes in hexadecimal.
  home_assistant announces each meter under its prefix, and again when
  <prefix>/status says online; a meter removed by a reload is cleared. While
  the broker is away, polling goes on and at most queue_limit readings wait.

Signals:
  SIGHUP           read the configuration again (a bad one is logged and the
                   one in use kept); listen, tls, history and mqtt changes
                   wait for a restart
  SIGTERM, SIGINT  stop: no reading starts, those under way end, and the
                   history is written

Log:
  One line on stderr per start, reload, stop and change of a meter between up
  and down, never a password or a hash.

Export (tezora-poll export: a history's readings as tezora-read prints them):
  --history FILE  the history file (required)
  --csv, --json   CSV rows with a header, or JSON lines (one of the two)
  --meter NAME    only the readings of that meter
  --since T       only the readings from T on
  --until T       only the readings before T
  T is 2026-12-15T10:00:00Z, 2026-12-15, or a span back from now: -45s, -30m,
  -1h, -7d. Readings come oldest first; tezora-poll export --help tells more.
  Its exit status: 0 printed, 64 bad usage, 66 the history cannot
  be read, 74 the output could not be written.

Exit status:
  0   stopped by SIGTERM or SIGINT; with --check-config, the configuration is
      good
  64  bad usage or a bad configuration, told as FILE:LINE: KEY: why (a TLS
      file that cannot be read included)
  69  the HTTP endpoint cannot be opened: an address in use or not of this
      machine, TLS files that hold no usable certificate and key
  70  an internal error the daemon did not expect
  74  the history cannot be opened

Examples:
  tezora-poll --config /etc/tezora/tezora-poll.yaml
  tezora-poll --config poll.yaml --shard 0/2    the first of two daemons
  tezora-poll --config poll.yaml --check-config
  curl -s http://127.0.0.1:9464/metrics
  curl -s 'http://127.0.0.1:9464/probe?target=192.168.0.10:4001&net=5'
  curl -s -X POST http://127.0.0.1:9464/-/reload
  tezora-poll export --history /var/lib/tezora-poll/history.sqlite --csv
)";

// One line of the log. The history's writer thread may log too.
void Log(std::string_view line) {
  static std::mutex mutex;
  const std::string text = "tezora-poll: " + std::string(line) + "\n";
  const std::lock_guard lock(mutex);
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

std::string Meters(std::size_t count) {
  return Plural(count, "meter", "meters");
}

// The help names the daemon's two forms of command line.
class TPollHelpFormatter : public THelpFormatter {
 public:
  std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override {
    return "Usage: tezora-poll --config FILE [--shard I/N] [--check-config]\n"
           "  or:  tezora-poll export --history FILE --csv|--json [OPTIONS]\n";
  }
};

struct TOptions {
  std::filesystem::path Config;
  TShard Shard;
  bool CheckOnly = false;
};

struct TPollCommandLine {
  std::optional<TOptions> Options;  // empty when the program is to end
  int ExitStatus = ExitStopped;     // then with this status
};

TPollCommandLine ParseCommandLine(int argc, const char* const argv[]) {
  TOptions options;
  std::string config;
  std::string shard;
  CLI::App app{std::string(Description), "tezora-poll"};
  app.footer(std::string(Footer));
  app.formatter(std::make_shared<TPollHelpFormatter>());
  app.get_formatter()->column_width(24);
  app.set_version_flag("--version", "tezora-poll " + TDaemonMetrics::PollVersion());
  // Required by hand: CLI11 would say so in the help, and end --version's
  // parse with a complaint instead.
  auto* configOption =
      app.add_option("--config", config, "the YAML configuration file")->type_name("FILE");
  auto* shardOption =
      app.add_option("--shard", shard, "poll only the meters of shard I of N (0 <= I < N)")
          ->type_name("I/N");
  app.add_flag("--check-config", options.CheckOnly,
               "check the configuration, print a summary and end");
  try {
    app.parse(argc, argv);
    if (configOption->count() == 0) throw EUsage("give --config FILE");
    options.Config = config;
    if (shardOption->count() > 0) options.Shard = ParseShard(shard);
    return {options, ExitStopped};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e, std::cout, std::cerr);
      return {std::nullopt, ExitStopped};
    }
    std::cerr << "tezora-poll: " << e.what() << " (see --help)\n";
  } catch (const EUsage& e) {
    std::cerr << "tezora-poll: " << e.Message() << " (see --help)\n";
  }
  return {std::nullopt, ExitUsage};
}

TPollConfig LoadConfig(const TOptions& options) {
  return SelectShard(ParsePollConfig(options.Config), options.Shard);
}

std::string ShardText(TShard shard) {
  return std::to_string(shard.Index) + "/" + std::to_string(shard.Count);
}

std::string Summary(const TOptions& options, const TPollConfig& config) {
  std::string text = options.Config.string() + ": " + Meters(config.Meters.size());
  if (options.Shard.Count > 1) text += " in shard " + ShardText(options.Shard);
  text += ", listen " + EndpointText(config.ListenAddress, config.ListenPort);
  text += config.Tls ? " (HTTPS" : " (HTTP";
  text += config.Users.empty() ? ")" : ", basic auth)";
  text += config.History ? ", history " + config.History->string() : ", no history";
  return text;
}

THttpOptions HttpOptions(const TPollConfig& config) {
  THttpOptions options;
  options.Address = config.ListenAddress;
  options.Port = config.ListenPort;
  options.Users = config.Users;
  options.Tls = config.Tls;
  return options;
}

// The stop of SIGTERM and SIGINT: /-/ready says so while the readings under
// way end and the history is written; then the endpoint closes, and the loop
// ends with nothing left to do.
TTask<> Stop(TPollRoutes& routes, TPollDaemon& daemon, THttpServer& server,
             std::function<void()> cancelSignals) {
  routes.SetStopping();
  co_await daemon.AsyncStop();
  server.Stop();
  cancelSignals();
}

int Serve(const TOptions& options) {
  TPollConfig config;
  try {
    config = LoadConfig(options);
  } catch (const EConfig& e) {
    Log(e.Message());
    return ExitUsage;
  }
  const THttpOptions http = HttpOptions(config);
  const std::uint64_t wanted = config.Concurrency + http.MaxConnections + ReservedFiles;
  if (const std::uint64_t limit = RaiseOpenFileLimit(wanted); limit < wanted) {
    Log("the open-file limit " + std::to_string(limit) + " is below the " + std::to_string(wanted) +
        " that concurrency " + std::to_string(config.Concurrency) + " and " +
        std::to_string(http.MaxConnections) +
        " HTTP connections may need (ulimit -n, LimitNOFILE=)");
  }
  const std::string summary = Summary(options, config);

  const auto loop = MakeEventLoop();
  std::optional<TPollDaemon> daemon;
  try {
    daemon.emplace(*loop, std::move(config), Log);
  } catch (const EHistory& e) {
    Log("cannot open the history: " + e.Message());
    return ExitIoError;
  } catch (const EMqtt& e) {
    Log(e.Message());
    return ExitUsage;
  }
  std::optional<THttpServer> server;
  // SIGHUP and POST /-/reload: parsing first, so that a bad file changes nothing.
  const TReloadConfig reload = [&] {
    try {
      TPollConfig fresh = LoadConfig(options);
      auto users = fresh.Users;
      const std::size_t meters = fresh.Meters.size();
      daemon->Reload(std::move(fresh));
      server->SetUsers(std::move(users));
      Log("reloaded " + options.Config.string() + ": " + Meters(meters));
    } catch (const EConfig& e) {
      Log("keeping the configuration in use: " + e.Message());
      throw;
    }
  };
  TPollRoutes routes(*daemon, reload);
  try {
    server.emplace(*loop, http, routes.Handler());
  } catch (const EHttp& e) {
    Log(e.Message());
    return ExitUnavailable;
  }

  boost::asio::signal_set stops(loop->Context, SIGINT, SIGTERM);
  // ---- Platform-specific: SIGHUP exists on POSIX systems only. ----
#ifndef _WIN32
  boost::asio::signal_set reloads(loop->Context, SIGHUP);
  std::function<void()> awaitReload = [&] {
    reloads.async_wait([&](boost::system::error_code error, int) {
      if (error) return;
      try {
        reload();
      } catch (const EConfig&) {
        // Logged by the reload; the configuration in use stays.
      }
      awaitReload();
    });
  };
  awaitReload();
  const auto cancelReloads = [&] { reloads.cancel(); };
#else
  const auto cancelReloads = [] {};
#endif
  // ---- End of the platform-specific part. ----
  stops.async_wait([&](boost::system::error_code error, int signal) {
    if (error) return;
    Log(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") +
        ": stopping after the readings under way");
    boost::asio::co_spawn(loop->Context,
                          Stop(routes, *daemon, *server,
                               [&] {
                                 stops.cancel();
                                 cancelReloads();
                               }),
                          [](const std::exception_ptr& e) {
                            if (e) std::rethrow_exception(e);
                          });
  });

  daemon->Start();
  server->Start();
  Log("tezora-poll " + TDaemonMetrics::PollVersion() + " started: " + summary);
  loop->Context.run();
  Log("stopped");
  return ExitStopped;
}

int CheckConfig(const TOptions& options) {
  try {
    const std::string summary = Summary(options, LoadConfig(options));
    std::cout << "tezora-poll: " << summary << ": good\n";
    return ExitStopped;
  } catch (const EConfig& e) {
    Log(e.Message());
    return ExitUsage;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  IgnoreBrokenPipe();
  if (argc > 1 && std::string_view(argv[1]) == "export") {
    return ExportMain(argc - 1, argv + 1, std::cout, std::cerr);
  }
  const TPollCommandLine commandLine = ParseCommandLine(argc, argv);
  if (!commandLine.Options) return commandLine.ExitStatus;
  try {
    return commandLine.Options->CheckOnly ? CheckConfig(*commandLine.Options)
                                          : Serve(*commandLine.Options);
  } catch (const std::exception& e) {
    Log(std::string("internal error: ") + std::string(ErrorText(e)));
    return ExitSoftware;
  }
}
