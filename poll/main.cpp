// tezora-poll: the monitoring daemon of a fleet of meters, and its history
// export (`tezora-poll export`) and energy report (`tezora-poll report`).

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/uHelpFormatter.h"

#include "common/uBrokenPipe.h"
#include "common/uEndpointText.h"
#include "common/uExitStatus.h"
#include "common/uOpenFiles.h"
#include "common/uPlural.h"
#include "link/uEventLoop.h"
#include "poll/config/uPollConfig.h"
#include "poll/daemon/uPollDaemon.h"
#include "poll/export/uExport.h"
#include "poll/history/uHistoryStores.h"
#include "poll/outputs/mqtt/uMqtt.h"
#include "poll/report/uReport.h"
#include "poll/schedule/uShard.h"
#include "poll/uPollHelp.h"
#include "poll/web/http/uHttpServer.h"
#include "poll/web/uPollRoutes.h"
#include "poll/web/uProbeAccess.h"
#include "poll/web/uReloader.h"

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
    "`tezora-poll export --help` tells how to print the history, and\n"
    "`tezora-poll report --help` how to report the energy it holds.\n";

// One line of the log. The history's writer thread may log too.
void Log(std::string_view line) {
  static std::mutex mutex;
  const std::string text = "tezora-poll: " + std::string(line) + "\n";
  const std::lock_guard lock(mutex);
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

std::string MetersText(std::size_t count) {
  return Plural(count, "meter", "meters");
}

// The help names the daemon's two forms of command line.
class TPollHelpFormatter : public THelpFormatter {
 public:
  std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override {
    return "Usage: tezora-poll --config FILE [--shard I/N] [--check-config]\n"
           "  or:  tezora-poll export --history FILE --csv|--json [OPTIONS]\n"
           "  or:  tezora-poll report --history FILE --by PERIOD --csv|--json|--table\n"
           "                          [OPTIONS]\n";
  }
  // The description names the subcommands, and each has its own --help.
  std::string make_subcommands(const CLI::App* /*app*/,
                               CLI::AppFormatMode /*mode*/) const override {
    return {};
  }
};

struct TOptions {
  std::filesystem::path Config;
  TShard Shard;
  bool CheckOnly = false;
};

// What the command line asks for: the daemon, a check of its configuration,
// or one of the subcommands.
struct TPollCommandLine {
  CLI::App App{std::string(Description), "tezora-poll"};
  TOptions Options;
  TExportSubcommand Export{App, TWallClock::now()};
  TReportSubcommand Report{App};

  TPollCommandLine();
  // The exit status when the program is to end there.
  [[nodiscard]] std::optional<int> ParseArguments(int argc, const char* const argv[]);
  // The subcommand chosen, if any.
  [[nodiscard]] TSubcommand* Subcommand();

 private:
  std::string FConfig;
  std::string FShard;
};

TPollCommandLine::TPollCommandLine() {
  App.footer(PollHelpFooter());
  App.formatter(std::make_shared<TPollHelpFormatter>());
  App.get_formatter()->column_width(24);
  App.set_version_flag("--version", "tezora-poll " + TDaemonMetrics::PollVersion());
  App.require_subcommand(0, 1);
  // Required by hand: CLI11 would say so in the help, and end --version's
  // parse with a complaint instead.
  App.add_option("--config", FConfig, "the YAML configuration file")->type_name("FILE");
  App.add_option("--shard", FShard, "poll only the meters of shard I of N (0 <= I < N)")
      ->type_name("I/N");
  App.add_flag("--check-config", Options.CheckOnly,
               "check the configuration, print a summary and end");
}

TSubcommand* TPollCommandLine::Subcommand() {
  if (Export.Chosen()) return &Export;
  if (Report.Chosen()) return &Report;
  return nullptr;
}

std::optional<int> TPollCommandLine::ParseArguments(int argc, const char* const argv[]) {
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  return ParseCommandLine(App, std::move(words), std::cout, std::cerr, [&] {
    const bool daemonOptions =
        App.count("--config") + App.count("--shard") + App.count("--check-config") > 0;
    if (TSubcommand* subcommand = Subcommand()) {
      if (daemonOptions)
        throw ETzUsage("--config, --shard and --check-config are the daemon's, not a subcommand's");
      subcommand->Check();
      return;
    }
    if (App.count("--config") == 0) throw ETzUsage("give --config FILE");
    Options.Config = FConfig;
    if (App.count("--shard") > 0) Options.Shard = ParseShard(FShard);
  });
}

TPollConfig LoadConfig(const TOptions& options) {
  return SelectShard(ParsePollConfig(options.Config), options.Shard);
}

std::string ShardText(TShard shard) {
  return std::to_string(shard.Index) + "/" + std::to_string(shard.Count);
}

// What the start line and --check-config say of a configuration; `port` is
// the one listened on, which port 0 leaves to the system.
std::string Summary(const TOptions& options, std::size_t meters, const THttpSection& http,
                    const THistorySection& history, std::uint16_t port) {
  std::string text = options.Config.string() + ": " + MetersText(meters);
  if (options.Shard.Count > 1) text += " in shard " + ShardText(options.Shard);
  text += ", listen " + EndpointText(http.Address, port);
  text += http.Tls ? " (HTTPS" : " (HTTP";
  text += http.Users.empty() ? ")" : ", basic auth)";
  text += history.Path ? ", history " + history.Path->string() : ", no history";
  return text;
}

// The stop of SIGTERM and SIGINT: /-/ready says so while the readings under
// way end and the history is written; then the endpoint closes, and the loop
// ends with nothing left to do.
TTask<> Stop(TPollDaemon& daemon, THttpServer& server, std::function<void()> cancelSignals) {
  co_await daemon.AsyncStop();
  server.Stop();
  cancelSignals();
}

// What a reload reads from files, read away from the loop.
struct TReloadFiles {
  TPollConfig Config;
  THttpServer::TPreparedTls Tls;
};

TTask<TReloadFiles> AsyncReadReloadFiles(const TOptions& options, const THttpServer& server) {
  TReloadFiles files{LoadConfig(options), server.PrepareTls()};
  co_return files;
}

// One reload, all or nothing: everything is read and checked before the
// daemon, the TLS context and the users change. Raises, having changed nothing.
TTask<std::optional<std::size_t>> AsyncReloadOnce(const TOptions& options, TPollDaemon& daemon,
                                                  THttpServer& server, TPollRoutes& routes,
                                                  boost::asio::thread_pool& reader) {
  TReloadFiles files = co_await boost::asio::co_spawn(reader, AsyncReadReloadFiles(options, server),
                                                      boost::asio::use_awaitable);
  auto users = files.Config.Http.Users;
  TRoutesSections sections = RoutesSections(files.Config);
  const std::size_t meters = files.Config.Meters.size();
  if (!co_await daemon.AsyncReload(std::move(files.Config))) co_return std::nullopt;
  server.CommitTls(std::move(files.Tls));
  server.SetUsers(std::move(users));
  routes.Reconfigure(std::move(sections));
  Log("reloaded " + options.Config.string() + ": " + MetersText(meters));
  co_return meters;
}

int Serve(const TOptions& options) {
  TPollConfig config;
  try {
    config = LoadConfig(options);
  } catch (const ETzConfig& e) {
    Log(e.Message());
    return ExitUsage;
  }
  // The server's section, and the start line's; the daemon takes the rest.
  const THttpSection http = config.Http;
  // A probe holds a socket of its own, and may start a lookup.
  const std::uint64_t wanted = config.Polling.Concurrency + http.Limits.MaxConnections +
                               MaxRefusedConnections + config.Probe.Concurrency + ReservedFiles;
  if (const std::uint64_t limit = RaiseOpenFileLimit(wanted); limit < wanted) {
    Log("the open-file limit " + std::to_string(limit) + " is below the " + std::to_string(wanted) +
        " that concurrency " + std::to_string(config.Polling.Concurrency) + ", probe.concurrency " +
        std::to_string(config.Probe.Concurrency) + " and " +
        std::to_string(http.Limits.MaxConnections) +
        " HTTP connections may need (ulimit -n, LimitNOFILE=)");
  }
  if (const auto warning = OpenProbeWarning(config.Http, config.Probe)) Log("warning: " + *warning);
  // Held until the process ends, through reloads: a new history path waits
  // for a restart anyway.
  std::unique_ptr<THistoryLock> historyLock;
  try {
    if (config.History.Path) historyLock = LockHistory(*config.History.Path);
  } catch (const ETzHistory& e) {
    Log(e.Message());
    return ExitIoError;
  }

  // What the routes and the start line read besides.
  const THistorySection history = config.History;
  const std::size_t meters = config.Meters.size();
  TRoutesSections routeSections = RoutesSections(config);
  const auto loop = MakeEventLoop();
  std::optional<TPollDaemon> daemon;
  try {
    daemon.emplace(*loop, std::move(config), Log);
  } catch (const ETzHistory& e) {
    Log("cannot open the history: " + e.Message());
    return ExitIoError;
  } catch (const ETzMqtt& e) {
    Log(e.Message());
    return ExitUsage;
  }
  std::optional<THttpServer> server;
  std::optional<TPollRoutes> routes;
  // SIGHUP and POST /-/reload, one at a time.
  boost::asio::thread_pool reloadReader(1);
  TReloader reloader(
      *loop, [&] { return AsyncReloadOnce(options, *daemon, *server, *routes, reloadReader); },
      Log);
  routes.emplace(*daemon, std::move(routeSections), history,
                 [&] { return reloader.AsyncReload(); });
  try {
    server.emplace(*loop, http, routes->Handler());
  } catch (const ETzHttp& e) {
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
      reloader.Queue();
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
                          Stop(*daemon, *server,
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
  Log("tezora-poll " + TDaemonMetrics::PollVersion() +
      " started: " + Summary(options, meters, http, history, server->Port()));
  loop->Context.run();
  Log("stopped");
  return ExitStopped;
}

int CheckConfig(const TOptions& options) {
  try {
    const TPollConfig config = LoadConfig(options);
    if (const auto warning = OpenProbeWarning(config.Http, config.Probe))
      Log("warning: " + *warning);
    std::cout << "tezora-poll: "
              << Summary(options, config.Meters.size(), config.Http, config.History,
                         config.Http.Port)
              << ": good\n";
    return ExitStopped;
  } catch (const ETzConfig& e) {
    Log(e.Message());
    return ExitUsage;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  IgnoreBrokenPipe();
  TPollCommandLine commandLine;
  if (const auto status = commandLine.ParseArguments(argc, argv)) return *status;
  if (TSubcommand* subcommand = commandLine.Subcommand())
    return subcommand->Run(std::cout, std::cerr);
  const TOptions& options = commandLine.Options;
  try {
    return options.CheckOnly ? CheckConfig(options) : Serve(options);
  } catch (const std::exception& e) {
    Log(std::string("internal error: ") + std::string(ErrorText(e)));
    return ExitSoftware;
  }
}
