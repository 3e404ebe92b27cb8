// The meaning of tezora-poll's HTTP requests, in-process over a daemon of
// simulated meters on loopback; the transport is THttpServer's own test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uEndpoints.h"
#include "uPollRoutes.h"
#include "uSimMeter.h"

namespace tezora {
namespace {

namespace http = boost::beast::http;
using sim::TSimConfig;
using sim::TSimFault;
using sim::TSimMeter;
using std::chrono::milliseconds;

// Runs requests through the routes without an HTTP connection and checks status, headers and body.
// For each fixture test, SetUp writes poll.yaml, builds the daemon from it and the routes on top;
// Request builds a message and Send drives the handler to its end on the test's event loop. The
// reload callback parses the same file again, so a test changes the configuration by calling
// WriteConfig and then posting /-/reload. Two tests need no daemon: the table of probe deadlines
// and the comparison of the README with the endpoint rows.
TSimConfig Meter(TSimFault fault = TSimFault::None) {
  TSimConfig config;
  config.Address = "127.0.0.1";
  // Port 0 lets the system pick a free port, which Port() then reports.
  config.Port = 0;
  config.Fault = fault;
  config.Drift = false;
  return config;
}

class TPollRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test keeps tests that run in parallel from overwriting each other's poll.yaml.
    FFolder = std::filesystem::path(::testing::TempDir()) /
              ("poll-routes-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(FFolder);
    WriteConfig(1);
    FDaemon.emplace(*FLoop, ParsePollConfig(Config()), [](std::string_view) {});
    // The file is parsed before Reload is called, so a parse error leaves this lambda with the
    // daemon's configuration untouched.
    FRoutes.emplace(*FDaemon, [this] { FDaemon->Reload(ParsePollConfig(Config())); });
  }
  void TearDown() override { std::filesystem::remove_all(FFolder); }

  std::filesystem::path Config() const { return FFolder / "poll.yaml"; }

  // A configuration of the first `meters` of the healthy meter and two
  // addresses where nothing listens, with short time-outs.
  void WriteConfig(std::size_t meters, const std::string& extra = "") {
    std::ofstream out(Config());
    out << "timeouts: {connect: 200ms, read: 200ms}\nmeters:\n";
    const std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(FHealthy.Port()),
                                                "127.0.0.1:9", "127.0.0.1:7"};
    // The list has three addresses, so meters may be at most 3.
    for (std::size_t i = 0; i < meters; ++i) out << "  - {address: \"" << addresses[i] << "\"}\n";
    out << extra;
  }

  THttpResponse Request(http::verb method, const std::string& target,
                        const std::string& scrapeTimeout = "") {
    THttpRequest request{method, target, 11};
    // An empty argument leaves the header out; it does not send an empty one.
    if (!scrapeTimeout.empty()) request.set("X-Prometheus-Scrape-Timeout-Seconds", scrapeTimeout);
    return Send(request);
  }

  THttpResponse Send(const THttpRequest& request) {
    // As THttpServer sends it.
    THttpResponse response = RunBlocking(*FLoop, FRoutes->Handle(request), {}, {});
    FrameResponse(request, response);
    return response;
  }

  std::string HealthyTarget() const { return "127.0.0.1:" + std::to_string(FHealthy.Port()); }

  // Members are destroyed in reverse order: the routes go before the daemon they are built on, the
  // daemon before its loop, and the simulated meter last. Its port is also known before SetUp
  // writes the configuration.
  TSimMeter FHealthy{Meter()};
  std::shared_ptr<TEventLoop> FLoop = MakeEventLoop();
  std::filesystem::path FFolder;
  std::optional<TPollDaemon> FDaemon;
  std::optional<TPollRoutes> FRoutes;
};

TEST_F(TPollRoutesTest, EachPathAndMethod) {
  struct TCase {
    http::verb Method;
    std::string Target;
    http::status Status;
    std::string Allow;  // of a 405
  };
  // Paths are matched after percent-decoding (%6D is m) and without the query, but case and a
  // trailing slash count. A wrong method on a known path is a 405, even for /probe without its
  // target; a request target that is not a path, such as a full URL or *, is a 400.
  const std::vector<TCase> cases = {
      {http::verb::get, "/", http::status::ok, ""},
      {http::verb::get, "/metrics", http::status::ok, ""},
      {http::verb::get, "/metrics?ignored=1", http::status::ok, ""},
      {http::verb::get, "/%6Detrics", http::status::ok, ""},
      {http::verb::get, "/-/healthy", http::status::ok, ""},
      {http::verb::get, "/-/ready", http::status::ok, ""},
      {http::verb::head, "/-/ready", http::status::ok, ""},
      {http::verb::post, "/metrics", http::status::method_not_allowed, "GET, HEAD"},
      {http::verb::delete_, "/probe", http::status::method_not_allowed, "GET, HEAD"},
      {http::verb::get, "/-/reload", http::status::method_not_allowed, "POST"},
      {http::verb::head, "/-/reload", http::status::method_not_allowed, "POST"},
      {http::verb::get, "/metrics/", http::status::not_found, ""},
      {http::verb::get, "/Metrics", http::status::not_found, ""},
      {http::verb::get, "/nothing", http::status::not_found, ""},
      {http::verb::get, "http://127.0.0.1/metrics", http::status::bad_request, ""},
      {http::verb::get, "*", http::status::bad_request, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.Method)) + " " + c.Target);
    const THttpResponse response = Request(c.Method, c.Target);
    EXPECT_EQ(response.result(), c.Status);
    // A missing field reads as an empty string, so the empty entries also check that no other
    // answer here carries Allow.
    EXPECT_EQ(std::string(response[http::field::allow]), c.Allow);
    EXPECT_FALSE(response[http::field::content_type].empty());
  }
}

TEST_F(TPollRoutesTest, MetricsAndTheirHead) {
  const THttpResponse get = Request(http::verb::get, "/metrics");
  EXPECT_EQ(std::string(get[http::field::content_type]), MetricsContentType);
  EXPECT_NE(get.body().find("tezora_poll_meters 1\n"), std::string::npos) << get.body();
  const THttpResponse head = Request(http::verb::head, "/metrics");
  EXPECT_EQ(head.body(), "");
  // The length is that of the body a GET would carry. It is compared with an earlier GET, so the
  // metrics text must keep its length between the two requests.
  EXPECT_EQ(std::string(head[http::field::content_length]), std::to_string(get.body().size()));
}

TEST_F(TPollRoutesTest, ProbeReadsTheTargetNow) {
  // A live meter, its address percent-encoded as a browser may send it; a
  // port where nothing listens; a meter that never answers, within the
  // scrape's time-out.
  TSimMeter silent(Meter(TSimFault::Silent));
  struct TCase {
    std::string Query;
    std::string ScrapeTimeout;
    std::string Up;
  };
  // A meter that cannot be read is still a 200, with tezora_up 0. The silent one gets a scrape
  // time-out of 1 s, which leaves the probe 500 ms.
  const std::vector<TCase> cases = {
      {"target=" + HealthyTarget(), "", "1"},
      {"target=127.0.0.1%3A" + std::to_string(FHealthy.Port()), "", "1"},
      {"target=127.0.0.1:9", "", "0"},
      {"target=127.0.0.1:" + std::to_string(silent.Port()), "1", "0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    const THttpResponse response = Request(http::verb::get, "/probe?" + c.Query, c.ScrapeTimeout);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(std::string(response[http::field::content_type]), MetricsContentType);
    // The leading newline ties the match to a whole line without labels and keeps HELP and TYPE
    // lines out.
    EXPECT_NE(response.body().find("\ntezora_up " + c.Up + "\n"), std::string::npos)
        << response.body();
    EXPECT_EQ(response.body().find("meter="), std::string::npos);
  }
  const THttpResponse live = Request(http::verb::get, "/probe?target=" + HealthyTarget());
  EXPECT_NE(live.body().find("tezora_voltage_volts{phase=\"a\"} 230"), std::string::npos)
      << live.body();
}

TEST_F(TPollRoutesTest, ProbeRefusesWhatItCannotRead) {
  struct TCase {
    std::string Query;
    std::string ScrapeTimeout;
    std::string Why;
  };
  // A well-formed target where nothing listens would give a 200 with tezora_up 0, so the 400 shows
  // that the request itself was turned down.
  const std::vector<TCase> cases = {
      {"", "", "give target=HOST:PORT"},
      {"net=5", "", "give target=HOST:PORT"},
      {"target=127.0.0.1", "", "127.0.0.1"},
      {"target=127.0.0.1:70000", "", "70000"},
      {"target=127.0.0.1:4001&net=100", "", "100"},
      {"target=127.0.0.1:4001&net=", "", "net"},
      {"target=127.0.0.1:4001&target=127.0.0.1:4002", "", "target is given twice"},
      {"target=127.0.0.1:4001&module=tezora", "", "unknown parameter \"module\""},
      {"target=127.0.0.1:4001", "soon", "X-Prometheus-Scrape-Timeout-Seconds"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query + " " + c.ScrapeTimeout);
    const THttpResponse response = Request(http::verb::get, "/probe?" + c.Query, c.ScrapeTimeout);
    EXPECT_EQ(response.result(), http::status::bad_request);
    EXPECT_TRUE(response.body().starts_with("/probe: ")) << response.body();
    EXPECT_NE(response.body().find(c.Why), std::string::npos) << response.body();
  }
}

TEST(ProbeDeadline, FromTheScrapeTimeout) {
  struct TCase {
    std::optional<std::string_view> Header;
    std::optional<milliseconds> Deadline;  // none: refused
  };
  // The header's seconds are first held to MaxProbeDeadline. Then 500 ms come off, but never more
  // than half, and at least 1 ms stays: 10 s gives 9500 ms, 0.6 s gives 300 ms, 0.0004 s gives 1
  // ms. No header means the default, while an empty one is refused like the other texts that are
  // not a plain positive decimal.
  const std::vector<TCase> cases = {
      {std::nullopt, DefaultProbeDeadline},
      {"10", milliseconds{9500}},
      {"2.5", milliseconds{2000}},
      {"1", milliseconds{500}},
      {"0.6", milliseconds{300}},
      {"0.0004", milliseconds{1}},
      {"3600", MaxProbeDeadline - ProbeMargin},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"10s", std::nullopt},
      {" 10", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Header.value_or("(none)")));
    if (c.Deadline) {
      EXPECT_EQ(ProbeDeadline(c.Header), *c.Deadline);
    } else {
      EXPECT_THROW((void)ProbeDeadline(c.Header), EUsage);
    }
  }
}

TEST_F(TPollRoutesTest, ReloadTakesAGoodFileAndKeepsTheOldForABadOne) {
  // The bad line follows two valid meters, so the count of 1 below shows that nothing of a refused
  // file is taken over.
  WriteConfig(2, "interval: 5 parsecs\n");
  THttpResponse response = Request(http::verb::post, "/-/reload");
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_NE(response.body().find("poll.yaml:5: interval: "), std::string::npos) << response.body();
  EXPECT_EQ(FDaemon->Config().Meters.size(), 1U);

  WriteConfig(3);
  response = Request(http::verb::post, "/-/reload");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), "reloaded: 3 meters\n");
  EXPECT_EQ(FDaemon->Config().Meters.size(), 3U);
  EXPECT_NE(Request(http::verb::get, "/").body().find("polls 3 meters"), std::string::npos);
}

// A browser would post /-/reload for another site's page, with the user's
// basic auth: such a request is refused, and every one with lifecycle: false.
TEST_F(TPollRoutesTest, ReloadRefusesCrossSiteRequestsAndCanBeTurnedOff) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Headers;
    http::status Status;
  };
  const std::string here = "127.0.0.1:9464";
  // With neither Origin nor Sec-Fetch-Site the request passes. An Origin must match the Host
  // header in host, whatever the letter case, and in port, where a missing port means the scheme's
  // default: an https origin without one means 443, not 9464. Of the Sec-Fetch-Site values here
  // only same-origin and none pass; same-site is refused.
  const std::vector<TCase> cases = {
      {"no Origin, as curl sends it", {{"Host", here}}, http::status::ok},
      {"same origin", {{"Host", here}, {"Origin", "http://" + here}}, http::status::ok},
      {"same origin, default port",
       {{"Host", "poll.example"}, {"Origin", "https://POLL.example"}},
       http::status::ok},
      {"a same-origin fetch",
       {{"Host", here}, {"Sec-Fetch-Site", "same-origin"}},
       http::status::ok},
      {"typed by the user", {{"Host", here}, {"Sec-Fetch-Site", "none"}}, http::status::ok},
      {"another site's form",
       {{"Host", here}, {"Origin", "http://attacker.example"}},
       http::status::forbidden},
      {"another port",
       {{"Host", here}, {"Origin", "http://127.0.0.1:8080"}},
       http::status::forbidden},
      {"another scheme's port",
       {{"Host", here}, {"Origin", "https://127.0.0.1"}},
       http::status::forbidden},
      {"a null origin", {{"Host", here}, {"Origin", "null"}}, http::status::forbidden},
      {"a cross-site fetch",
       {{"Host", here}, {"Sec-Fetch-Site", "cross-site"}},
       http::status::forbidden},
      {"a same-site fetch from another host",
       {{"Host", here}, {"Sec-Fetch-Site", "same-site"}},
       http::status::forbidden},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpRequest request{http::verb::post, "/-/reload", 11};
    for (const auto& [name, value] : c.Headers) request.set(name, value);
    const THttpResponse response = Send(request);
    EXPECT_EQ(response.result(), c.Status) << response.body();
    if (c.Status == http::status::forbidden) {
      EXPECT_EQ(response.body(), "a cross-site request is refused\n");
    }
  }

  WriteConfig(1, "lifecycle: false\n");
  // The reload that brings lifecycle: false is judged by the configuration still in force, so it
  // succeeds.
  EXPECT_EQ(Request(http::verb::post, "/-/reload").result(), http::status::ok);
  // This file no longer turns reloads off, but the running configuration decides and the file is
  // not taken up: the daemon keeps one meter, and a POST cannot turn reloading back on.
  WriteConfig(2);
  const THttpResponse off = Request(http::verb::post, "/-/reload");
  EXPECT_EQ(off.result(), http::status::forbidden);
  EXPECT_EQ(off.body(), "/-/reload is off (lifecycle: false)\n");
  EXPECT_EQ(FDaemon->Config().Meters.size(), 1U);
}

TEST_F(TPollRoutesTest, StoppingIsNotReadyAndTakesNoReloadOrProbe) {
  // The stop runs to its end, yet the routes go on answering: /-/healthy stays 200 while
  // readiness, probe and reload give 503.
  RunBlocking(*FLoop, FDaemon->AsyncStop(), {}, {});
  EXPECT_EQ(Request(http::verb::get, "/-/ready").result(), http::status::service_unavailable);
  // The target is well formed, so the 503 comes from the stop and not from the query.
  EXPECT_EQ(Request(http::verb::get, "/probe?target=127.0.0.1:4001").result(),
            http::status::service_unavailable);
  EXPECT_EQ(Request(http::verb::get, "/-/healthy").result(), http::status::ok);
  WriteConfig(2);
  EXPECT_EQ(Request(http::verb::post, "/-/reload").result(), http::status::service_unavailable);
  EXPECT_EQ(FDaemon->Config().Meters.size(), 1U);
}

// The README's table of endpoints is the one the routes dispatch by.
TEST(Endpoints, TheReadmeTableIsTheRoutesTable) {
  std::ifstream in(TEZORA_README);
  ASSERT_TRUE(in) << TEZORA_README;
  const std::string readme{std::istreambuf_iterator<char>(in), {}};
  const std::string head = "| Request | Answer |\n|---|---|\n";
  const std::size_t start = readme.find(head);
  ASSERT_NE(start, std::string::npos);
  const std::size_t rows = start + head.size();
  // The rows end at the first blank line, and the + 1 keeps the last row's newline: rows at 100
  // and a match at 180 give 81 characters. If the table ended the file, npos + 1 - rows would wrap
  // to a huge count, which substr cuts to the rest of the text.
  EXPECT_EQ(readme.substr(rows, readme.find("\n\n", rows) + 1 - rows), EndpointTableRows());
}

}  // namespace
}  // namespace tezora
