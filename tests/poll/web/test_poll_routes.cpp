// The meaning of tezora-poll's HTTP requests, in-process over a daemon of
// simulated meters on loopback; the transport is THttpServer's own test.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "poll/web/uEndpoints.h"
#include "poll/web/uPageAssets.h"
#include "poll/web/uPollRoutes.h"
#include "poll/web/uProbeAccess.h"
#include "poll/web/uScrapeNegotiation.h"
#include "sim/uSimMeter.h"

namespace tezora {
namespace {

namespace http = boost::beast::http;
using sim::TSimConfig;
using sim::TSimFault;
using sim::TSimMeter;
using std::chrono::milliseconds;

// Port 0 makes the system pick a free port, which the tests read back through Port(), so that
// several meters can run at once without a clash. Drift is off because a test looks for a fixed
// start of a value, the 230 of ProbeReadsTheTargetNow.
TSimConfig Meter(TSimFault fault = TSimFault::None, const std::string& address = "127.0.0.1") {
  TSimConfig config;
  config.Address = address;
  config.Port = 0;
  config.Fault = fault;
  config.Drift = false;
  return config;
}

// Each test gets its own folder, daemon, reloader and routes on one loop. The test's own thread
// drives that loop through RunBlocking, so a request sent with Send is finished before the next
// line runs. A reload goes the whole way: the POST reaches FRoutes, which calls FReloader, which
// calls AsyncReloadDaemon, which reads the file written last.
class TPollRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so that tests run as parallel processes don't write
    // over each other's poll.yaml. FFolder has to be set before WriteConfig and Config(), which
    // build on it.
    FFolder = std::filesystem::path(::testing::TempDir()) /
              ("poll-routes-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(FFolder);
    WriteConfig(1);
    const TPollConfig config = ParsePollConfig(Config());
    // The routes hold the daemon, so the daemon comes first. The reloader may come before the
    // routes although its callback uses FRoutes: it captures only `this` and looks FRoutes up when
    // a reload runs, which is after SetUp.
    FDaemon.emplace(*FLoop, config, [](std::string_view) {});
    FReloader.emplace(
        *FLoop, [this] { return AsyncReloadDaemon(); }, [](std::string_view) {});
    FRoutes.emplace(*FDaemon, RoutesSections(config), config.History,
                    [this] { return FReloader->AsyncReload(); });
  }
  // GoogleTest calls this after a failed ASSERT too, so a failing test leaves no folder behind.
  void TearDown() override { std::filesystem::remove_all(FFolder); }

  std::filesystem::path Config() const { return FFolder / "poll.yaml"; }

  // As tezora-poll reloads: the routes take their sections once the daemon took the rest.
  TTask<std::optional<std::size_t>> AsyncReloadDaemon() {
    // If parsing raises, neither the daemon nor the routes have been touched yet, and both go on
    // with what they had. The exception leaves the coroutine, and TReloader turns it into a failed
    // reload.
    TPollConfig config = ParsePollConfig(Config());
    // The sections and the count of meters are taken here because `config` is moved into the
    // daemon below and must not be read after that.
    TRoutesSections sections = RoutesSections(config);
    const std::size_t meters = config.Meters.size();
    // An empty result means that the daemon did not take the configuration. Returning before
    // Reconfigure keeps the routes in step with the daemon, which still runs on the old one.
    if (!co_await FDaemon->AsyncReload(std::move(config))) co_return std::nullopt;
    FRoutes->Reconfigure(std::move(sections));
    co_return meters;
  }

  // A configuration of the first `meters` of the healthy meter and two
  // addresses where nothing listens, with short time-outs.
  void WriteConfig(std::size_t meters, const std::string& extra = "") {
    // The stream is closed when the method returns, so the file is complete on disk before a
    // reload reads it. Opening it empties the file, so nothing of an earlier configuration stays.
    std::ofstream out(Config());
    out << "timeouts: {connect: 200ms, read: 200ms}\nmeters:\n";
    // `meters` may be at most 3, the number of addresses here. The healthy meter is first, so
    // WriteConfig(1) names it alone and WriteConfig(2) adds port 9.
    const std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(FHealthy.Port()),
                                                "127.0.0.1:9", "127.0.0.1:7"};
    for (std::size_t i = 0; i < meters; ++i) out << "  - {address: \"" << addresses[i] << "\"}\n";
    // `extra` follows the list of meters at the top level of the YAML, so its keys have to start
    // in the first column.
    out << extra;
  }

  // An empty `scrapeTimeout` leaves the header out; it does not send an empty one. The empty value
  // is covered by the tests that call ProbeDeadline directly.
  THttpResponse Request(http::verb method, const std::string& target,
                        const std::string& scrapeTimeout = "") {
    THttpRequest request{method, target, 11};
    if (!scrapeTimeout.empty()) request.set("X-Prometheus-Scrape-Timeout-Seconds", scrapeTimeout);
    return Send(request);
  }

  // Handle's coroutine refers to `request` while it runs. RunBlocking returns only with its
  // result, so the caller's request outlives it.
  THttpResponse Send(const THttpRequest& request) {
    // As THttpServer sends it.
    THttpResponse response = RunBlocking(*FLoop, FRoutes->Handle(request), {}, {});
    FrameResponse(request, response);
    return response;
  }

  std::string HealthyTarget() const { return "127.0.0.1:" + std::to_string(FHealthy.Port()); }

  // The configuration of WriteConfig(1, extra), taken as a reload takes it.
  void Reconfigure(const std::string& extra) {
    // This goes through the route itself, so it works only while the configuration in use allows
    // reloads. The file is replaced as a whole: Reconfigure("") brings the defaults back. A failed
    // ASSERT here leaves this helper only, and the calling test runs on.
    WriteConfig(1, extra);
    ASSERT_EQ(Request(http::verb::post, "/-/reload").result(), http::status::ok);
  }

  // Members are built in this order and destroyed in reverse. The healthy meter has its port
  // before SetUp writes it to the file, and the routes go before the reloader, the daemon and the
  // loop that they use.
  TSimMeter FHealthy{Meter()};
  std::shared_ptr<TEventLoop> FLoop = MakeEventLoop();
  std::filesystem::path FFolder;
  // These three are optional because they need the parsed configuration, which exists only once
  // SetUp has written the file.
  std::optional<TPollDaemon> FDaemon;
  std::optional<TReloader> FReloader;
  std::optional<TPollRoutes> FRoutes;
};

TEST_F(TPollRoutesTest, EachPathAndMethod) {
  struct TCase {
    http::verb Method;
    std::string Target;
    http::status Status;
    std::string Allow;  // of a 405
  };
  // The query is cut off and percent-encoding undone before the path is looked up: %6D is "m", so
  // /%6Detrics is /metrics. The match is then exact, and another case or a trailing slash gives
  // 404. A target that does not start with a slash, the absolute form or "*", gets 400 instead.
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
      {http::verb::get, "/assets/page.js", http::status::ok, ""},
      {http::verb::head, "/assets/dygraph.min.css", http::status::ok, ""},
      {http::verb::post, "/assets/page.js", http::status::method_not_allowed, "GET, HEAD"},
      {http::verb::get, "/assets/", http::status::not_found, ""},
      {http::verb::get, "/assets/nothing.js", http::status::not_found, ""},
      {http::verb::get, "/assets/index.html", http::status::not_found, ""},
      {http::verb::get, "/assets", http::status::not_found, ""},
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
    // A missing field reads as an empty string in Beast, so this also checks that answers other
    // than 405 carry no Allow.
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
  // HEAD has to state the length that GET's body has, although it sends none. Neither request
  // accepts gzip, so both lengths are of the plain text.
  EXPECT_EQ(std::string(head[http::field::content_length]), std::to_string(get.body().size()));
}

TEST(ScrapeNegotiation, FormatAndGzipFromTheirHeaders) {
  using enum TMetricsFormat;
  struct TFormatCase {
    std::string_view Accept;
    TMetricsFormat Format;
  };
  const std::vector<TFormatCase> formats = {
      {"", Text},
      {"*/*", Text},
      {"text/plain", Text},
      {"application/openmetrics-text", OpenMetrics},
      {"Application/OpenMetrics-Text; Version=\"1.0.0\"", OpenMetrics},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       OpenMetrics},
      {"application/openmetrics-text; version=0.0.1,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Text},
      {"text/plain;version=0.0.4;q=0.9, application/openmetrics-text;q=0.8", Text},
      {"text/plain;q=0.3, application/openmetrics-text;q=0.8", OpenMetrics},
      {"application/openmetrics-text;q=0, */*", Text},
      {"application/*;q=0.9, text/*;q=0.2", OpenMetrics},
      {"text/plain;q=0, application/openmetrics-text;q=0.001", OpenMetrics},
      {"application/openmetrics-text;q=bad, text/plain;q=0.5", Text},
      {"application/openmetrics-text;q=1.5", Text},
      {"application/json", Text},
      {"application/openmetrics-text;version=2.0.0", Text},
      {" , ,application/openmetrics-text ; charset=\"a,b\" ,", OpenMetrics},
  };
  // The version counts as well. OpenMetrics 1.0.0 or no version is taken, while 0.0.1 and 2.0.0
  // are passed over even with the higher q. A comma inside quotes, as in charset="a,b", does not
  // end an entry, and empty entries are skipped.
  for (const TFormatCase& c : formats) EXPECT_EQ(NegotiateFormat(c.Accept), c.Format) << c.Accept;

  struct TGzipCase {
    std::string_view AcceptEncoding;
    bool Gzip;
  };
  // Naming gzip outweighs the wildcard, so "gzip;q=0, *" refuses it. Gzip also loses to an
  // identity with a higher q: 0.5 against 1 means plain, 1 against 0.5 means gzip. An identity
  // that is not named does not count against it, which is why "GZIP;q=0.5" is enough.
  const std::vector<TGzipCase> encodings = {
      {"", false},
      {"gzip", true},
      {"deflate, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"*;q=0", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0.5, identity;q=1", false},
      {"gzip;q=1, identity;q=0.5", true},
      {"gzip;q=nonsense", false},
  };
  for (const TGzipCase& c : encodings)
    EXPECT_EQ(AcceptsGzip(c.AcceptEncoding), c.Gzip) << c.AcceptEncoding;
}

// A header value is a view into the request's buffer and may end at its end:
// under AddressSanitizer a read past it fails. Letters in another case are
// what takes a comparison past the bytes that are equal.
TEST(HeaderValues, AreReadNoBytePastTheirBuffersEnd) {
  // The copy is exactly as long as the text and has no terminating zero. A string literal would
  // not do, since the byte after its text is a valid zero and reading it would go unnoticed. The
  // caller keeps the returned buffer for as long as it uses the view.
  const auto atBufferEnd = [](std::string_view text) {
    auto buffer = std::make_unique_for_overwrite<char[]>(text.size());
    std::ranges::copy(text, buffer.get());
    return buffer;
  };
  for (const std::string_view header : {"gZip", "X-GZIP", "IDENTITY;Q=0.1, Gzip"}) {
    const auto buffer = atBufferEnd(header);
    EXPECT_TRUE(AcceptsGzip({buffer.get(), header.size()})) << header;
  }
  for (const std::string_view header : {"Application/OpenMetrics-Text", "*/*;Q=0"}) {
    const auto buffer = atBufferEnd(header);
    EXPECT_EQ(NegotiateFormat({buffer.get(), header.size()}),
              header.starts_with('A') ? TMetricsFormat::OpenMetrics : TMetricsFormat::Text)
        << header;
  }
  for (const std::string_view header : {"text/HTML", "TEXT/html;Q=0.9"}) {
    const auto buffer = atBufferEnd(header);
    EXPECT_TRUE(PrefersHtml({buffer.get(), header.size()})) << header;
  }
  // The other headers read by hand: If-None-Match and the scrape's time-out.
  for (const std::string_view header : {"W/\"a\"", "\"b\" , \"a\"", " *"}) {
    // The three forms are a weak tag, whose W/ is ignored, a match in second place of a list, and
    // a "*" after a space. In the last two the text that matches ends right at the end of the
    // buffer.
    const auto buffer = atBufferEnd(header);
    EXPECT_TRUE(MatchesETag({buffer.get(), header.size()}, "\"a\"")) << header;
  }
  for (const std::string_view header : {"2.5", "10", "0.0001"}) {
    const auto buffer = atBufferEnd(header);
    // Even 0.0001 seconds, a tenth of a millisecond, has to give at least 1 ms, so that the
    // deadline does not round down to nothing.
    EXPECT_GE(ProbeDeadline(std::string_view(buffer.get(), header.size())).count(), 1) << header;
  }
  // The number is not trimmed, so " 1" is refused like a sign or an exponent. The empty header
  // checks that not even a first byte is read, as the buffer has none.
  for (const std::string_view header : {"", "-1", "1e3", " 1", "0"}) {
    const auto buffer = atBufferEnd(header);
    EXPECT_THROW((void)ProbeDeadline(std::string_view(buffer.get(), header.size())), ETzUsage)
        << header;
  }
}

TEST(PageNegotiation, TheStatusPageForWhatPrefersHtml) {
  struct TCase {
    std::string_view Accept;
    bool Html;
  };
  const std::vector<TCase> cases = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
       true},
      {"text/html", true},
      {"TEXT/HTML;q=0.9, text/plain;q=0.5", true},
      {"text/*, text/plain;q=0.2", true},
      {"", false},
      {"*/*", false},
      {"text/*", false},
      {"text/plain, text/html", false},
      {"text/html;q=0.5, */*", false},
      {"text/html;q=0", false},
      {"application/json", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(PrefersHtml(c.Accept), c.Html) << c.Accept;
}

TEST(PageAssets, EntityTagsMatchAsIfNoneMatchMeans) {
  struct TCase {
    std::string_view IfNoneMatch;
    bool Matches;
  };
  // The tag is compared whole and with its quotes, so "abcd" and a bare abc don't match. A W/ in
  // front makes no difference, as If-None-Match uses the weak comparison, and "*" matches wherever
  // it stands in the list.
  const std::vector<TCase> cases = {
      {"\"abc\"", true},   {"W/\"abc\"", true}, {"\"x\", \"abc\"", true},
      {"*", true},         {" \"x\" ,*", true}, {"", false},
      {"\"abcd\"", false}, {"abc", false},      {"\"x\", \"y\"", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MatchesETag(c.IfNoneMatch, "\"abc\""), c.Matches) << c.IfNoneMatch;
}

// `data` gunzipped; raises std::runtime_error when it is no whole gzip member.
std::string Gunzip(const std::string& data) {
  // The braces zero the struct, and inflateInit2 needs that: null allocators select zlib's own.
  z_stream stream{};
  // 15 is the largest window, and the 16 added to it makes zlib accept a gzip wrapper only. A zlib
  // or a raw deflate stream would end in an error.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  // zlib's next_in is not const unless it is built so, but inflate only reads from it, so the cast
  // changes nothing in `data`.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int status = Z_OK;
  // The loop goes on while inflate makes progress. It ends with Z_STREAM_END at the end of the
  // member, with Z_BUF_ERROR when the input is cut short and nothing more can be done, or with
  // another error for damaged data, so it can't run forever.
  while (status == Z_OK) {
    char chunk[65536];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what inflate left unused of the chunk. With 65000 left, the first 536 bytes are
    // output.
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  // Bytes left after the member's end count as a failure too. The result is worked out before
  // inflateEnd, and the throw comes after it, so zlib's state is freed on both paths.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) throw std::runtime_error("not one whole gzip member");
  return out;
}

// Requests to the routes behind a real THttpServer, over loopback, from a
// client on the same loop, all on one keep-alive connection.
TTask<std::vector<THttpResponse>> AsyncExchanges(std::uint16_t port,
                                                 std::vector<THttpRequest> requests) {
  boost::beast::tcp_stream stream(co_await boost::asio::this_coro::executor);
  // The time is set once and holds for the connection and all the exchanges together. A server
  // that stops answering then fails the test after 10 seconds and does not hang it.
  stream.expires_after(std::chrono::seconds(10));
  co_await stream.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                boost::asio::use_awaitable);
  std::vector<THttpResponse> responses;
  for (THttpRequest& request : requests) {
    request.set(http::field::host, "127.0.0.1");
    request.prepare_payload();
    co_await http::async_write(stream, request, boost::asio::use_awaitable);
    // A new buffer for each answer loses nothing, because the next request is written only after
    // this answer has been read, so no bytes of a later one can be in it.
    boost::beast::flat_buffer buffer;
    // The parser is used in place of a plain response because only it can be told to skip the
    // body. Without that, the read after HEAD would wait for bytes that don't come.
    http::response_parser<http::string_body> parser;
    // The framing of HEAD's answer says the length of a body that is not sent.
    parser.skip(request.method() == http::verb::head);
    co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
    responses.push_back(parser.release());
  }
  co_return responses;
}

TEST_F(TPollRoutesTest, ScrapesAreGzippedAndInTheFormatAskedFor) {
  // Port 0 again lets the system choose; the client asks the server for the port after Start.
  THttpOptions options;
  options.Port = 0;
  THttpServer server(*FLoop, options, FRoutes->Handler());
  server.Start();
  const std::string openMetrics = "application/openmetrics-text;version=1.0.0,text/plain;q=0.5";
  const std::string probe = "/probe?target=" + HealthyTarget();
  const auto make = [](http::verb method, const std::string& target, const std::string& accept,
                       const std::string& encoding) {
    THttpRequest request{method, target, 11};
    if (!accept.empty()) request.set(http::field::accept, accept);
    if (!encoding.empty()) request.set(http::field::accept_encoding, encoding);
    return request;
  };
  // The answers come back in this order, and the checks below pick them by index: 0 plain, 1
  // gzipped, 2 HEAD, 3 and 4 OpenMetrics without and with gzip, 5 the probe.
  std::vector<THttpRequest> requests = {
      make(http::verb::get, "/metrics", "", ""),
      make(http::verb::get, "/metrics", "", "gzip, deflate"),
      make(http::verb::head, "/metrics", "", "gzip"),
      make(http::verb::get, "/metrics", openMetrics, ""),
      make(http::verb::get, "/metrics", openMetrics, "gzip"),
      make(http::verb::get, probe, openMetrics, "gzip"),
  };
  const auto responses =
      RunBlocking(*FLoop, AsyncExchanges(server.Port(), std::move(requests)), {}, {});
  // The server runs on the same loop as the client, so it answered while RunBlocking drove the
  // exchanges. It is stopped before the ASSERT, which may leave the test early.
  server.Stop();
  ASSERT_EQ(responses.size(), 6U);
  for (const THttpResponse& response : responses) {
    EXPECT_EQ(response.result(), http::status::ok);
    // Vary is due on the plain answers too: a cache has to know that another request could have
    // got another format or encoding, even when this one named neither.
    EXPECT_EQ(std::string(response[http::field::vary]), "Accept, Accept-Encoding");
  }
  const THttpResponse& plain = responses[0];
  const THttpResponse& gzipped = responses[1];
  const THttpResponse& head = responses[2];
  EXPECT_EQ(std::string(plain[http::field::content_type]), MetricsContentType);
  EXPECT_EQ(std::string(plain[http::field::content_encoding]), "");
  // The line break in front ties the match to the start of a line, so a comment line that mentions
  // the name does not pass.
  EXPECT_NE(plain.body().find("\ntezora_poll_meters 1\n"), std::string::npos) << plain.body();

  EXPECT_EQ(std::string(gzipped[http::field::content_encoding]), "gzip");
  EXPECT_EQ(std::string(gzipped[http::field::content_type]), MetricsContentType);
  EXPECT_LT(gzipped.body().size(), plain.body().size());
  EXPECT_EQ(Gunzip(gzipped.body()), plain.body());

  EXPECT_EQ(std::string(head[http::field::content_encoding]), "gzip");
  // With gzip accepted, HEAD states the length of the compressed body, the one GET would send.
  EXPECT_EQ(std::string(head[http::field::content_length]), std::to_string(gzipped.body().size()));
  EXPECT_EQ(head.body(), "");

  const THttpResponse& open = responses[3];
  EXPECT_EQ(std::string(open[http::field::content_type]), OpenMetricsContentType);
  // OpenMetrics requires "# EOF" as the last line, and a scraper takes a text without it as cut
  // short.
  EXPECT_TRUE(open.body().ends_with("\n# EOF\n")) << open.body();
  EXPECT_EQ(Gunzip(responses[4].body()), open.body());
  const std::string probed = Gunzip(responses[5].body());
  EXPECT_EQ(std::string(responses[5][http::field::content_type]), OpenMetricsContentType);
  EXPECT_NE(probed.find("\ntezora_up 1\n"), std::string::npos) << probed;
  EXPECT_TRUE(probed.ends_with("\n# EOF\n")) << probed;
}

// A browser gets the status page at /, curl the list of endpoints; the page's
// files come with an ETag that a browser's If-None-Match turns into 304, and
// gzipped when it takes gzip.
TEST_F(TPollRoutesTest, StatusPageForBrowsersWithItsAssets) {
  const auto get = [this](const std::string& target,
                          std::vector<std::pair<http::field, std::string>> headers) {
    THttpRequest request{http::verb::get, target, 11};
    for (const auto& [field, value] : headers) request.set(field, value);
    return Send(request);
  };
  const std::string browser = "text/html,application/xhtml+xml,*/*;q=0.8";
  const THttpResponse page = get("/", {{http::field::accept, browser}});
  EXPECT_EQ(std::string(page[http::field::content_type]), "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<script src=\"assets/page.js\""), std::string::npos) << page.body();
  EXPECT_NE(std::string(page["Content-Security-Policy"]).find("script-src 'self';"),
            std::string::npos);
  EXPECT_EQ(std::string(page[http::field::vary]), "Accept, Accept-Encoding");
  const THttpResponse index = get("/", {{http::field::accept, "*/*"}});
  EXPECT_EQ(std::string(index[http::field::content_type]), "text/plain; charset=utf-8");
  EXPECT_NE(index.body().find("GET  /metrics"), std::string::npos) << index.body();
  // The list varies by Accept only, while the page above also varies by Accept-Encoding.
  EXPECT_EQ(std::string(index[http::field::vary]), "Accept");

  struct TCase {
    std::string Name;
    std::string Type;
    std::string_view Start;
  };
  // `Start` is the beginning of the file's text, which tells that the right file came under the
  // name. The last row's empty start matches any text, so that file is checked by its type and by
  // the comparisons below.
  const std::vector<TCase> cases = {
      {"page.js", "text/javascript; charset=utf-8", "// tezora-poll's status page"},
      {"page.css", "text/css; charset=utf-8", "/* tezora-poll's status page"},
      {"dygraph.min.js", "text/javascript; charset=utf-8", "/*! @license"},
      {"dygraph.min.css", "text/css; charset=utf-8", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const THttpResponse plain = get("/assets/" + c.Name, {});
    EXPECT_EQ(plain.result(), http::status::ok);
    EXPECT_EQ(std::string(plain[http::field::content_type]), c.Type);
    EXPECT_EQ(std::string(plain[http::field::content_encoding]), "");
    EXPECT_TRUE(plain.body().starts_with(c.Start)) << plain.body().substr(0, 80);
    const std::string etag(plain[http::field::etag]);
    EXPECT_EQ(etag.size(), 22U) << etag;
    // no-cache lets a browser keep the file but makes it ask before each use, and the 304 below is
    // the cheap answer to that question.
    EXPECT_EQ(std::string(plain[http::field::cache_control]), "no-cache");

    const THttpResponse gzipped =
        get("/assets/" + c.Name, {{http::field::accept_encoding, "gzip"}});
    EXPECT_EQ(std::string(gzipped[http::field::content_encoding]), "gzip");
    EXPECT_EQ(Gunzip(gzipped.body()), plain.body());
    // Both encodings carry the same tag, so a browser can ask again with it whichever one it
    // holds.
    EXPECT_EQ(std::string(gzipped[http::field::etag]), etag);

    // A matching tag comes before the encoding: the answer is 304 without a body although gzip is
    // accepted.
    const THttpResponse again = get("/assets/" + c.Name, {{http::field::if_none_match, etag},
                                                          {http::field::accept_encoding, "gzip"}});
    EXPECT_EQ(again.result(), http::status::not_modified);
    EXPECT_EQ(again.body(), "");
    EXPECT_EQ(std::string(again[http::field::etag]), etag);
    const THttpResponse other =
        get("/assets/" + c.Name, {{http::field::if_none_match, "\"another\""}});
    EXPECT_EQ(other.result(), http::status::ok);
    EXPECT_EQ(other.body(), plain.body());
  }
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
  // %3A is the colon before the port. A meter that can't be reached is a result, not an HTTP
  // error: the answer is 200 with tezora_up 0. For the silent meter the header's 1 second leaves a
  // deadline of 500 ms.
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
    EXPECT_NE(response.body().find("\ntezora_up " + c.Up + "\n"), std::string::npos)
        << response.body();
    // The scraper names the target in its own labels, so a probe's series carry no meter label.
    EXPECT_EQ(response.body().find("meter="), std::string::npos);
  }
  const THttpResponse live = Request(http::verb::get, "/probe?target=" + HealthyTarget());
  // The search stops after 230, so decimals behind it would still match.
  EXPECT_NE(live.body().find("tezora_voltage_volts{phase=\"a\"} 230"), std::string::npos)
      << live.body();
  // One reading's failures are a gauge; the schedule's stay a counter.
  EXPECT_NE(live.body().find("\n# TYPE tezora_read_errors gauge\ntezora_read_errors{stage="),
            std::string::npos)
      << live.body();
  EXPECT_EQ(live.body().find("_total{stage="), std::string::npos) << live.body();
  const std::string metrics = Request(http::verb::get, "/metrics").body();
  EXPECT_NE(metrics.find("\n# TYPE tezora_read_errors_total counter\ntezora_read_errors_total{"),
            std::string::npos)
      << metrics;
}

// Only the targets of probe.allow are read; any other is refused before a
// lookup or a connection, so that an open port and a closed one look alike.
TEST_F(TPollRoutesTest, ProbeReadsOnlyWhatItIsAllowed) {
  TSimMeter unlisted(Meter());
  TSimMeter inRange(Meter(TSimFault::None, "127.0.0.2"));
  // Each entry admits in its own way: "configured" the meters of the file, the /32 range one
  // address, and the name a host in any case of letters.
  Reconfigure("probe:\n  allow: [configured, 127.0.0.2/32, LOCALHOST]\n");
  const std::string unlistedPort = std::to_string(unlisted.Port());
  const std::string inRangePort = std::to_string(inRange.Port());
  struct TCase {
    std::string Target;
    http::status Status;
  };
  const std::vector<TCase> cases = {
      {HealthyTarget(), http::status::ok},
      {"127.0.0.1:" + unlistedPort, http::status::forbidden},
      {"127.0.0.1:9", http::status::forbidden},
      {"127.0.0.2:" + inRangePort, http::status::ok},
      {"%5B::ffff:127.0.0.2%5D:" + inRangePort, http::status::ok},
      {"127.0.0.3:" + inRangePort, http::status::forbidden},
      {"localhost:" + unlistedPort, http::status::ok},
      {"meter.invalid:" + unlistedPort, http::status::forbidden},
      {"127.1:" + unlistedPort, http::status::forbidden},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    const THttpResponse response = Request(http::verb::get, "/probe?target=" + c.Target, "2");
    EXPECT_EQ(response.result(), c.Status) << response.body();
    if (c.Status == http::status::ok) {
      EXPECT_NE(response.body().find("\ntezora_up 1\n"), std::string::npos) << response.body();
    } else {
      EXPECT_NE(response.body().find("is not in probe.allow"), std::string::npos)
          << response.body();
    }
  }

  // Turned off, /probe refuses even the configured meter, and the message names the setting.
  Reconfigure("probe: {enabled: false}\n");
  const THttpResponse off = Request(http::verb::get, "/probe?target=" + HealthyTarget());
  EXPECT_EQ(off.result(), http::status::forbidden);
  EXPECT_EQ(off.body(), "/probe is turned off in the configuration (probe.enabled: false)\n");
  // Without a probe section there is no list, so the meter refused above is read.
  Reconfigure("");
  EXPECT_EQ(Request(http::verb::get, "/probe?target=127.0.0.1:" + unlistedPort).result(),
            http::status::ok);
}

// Past probe.concurrency a probe gets 503 at once; a finished one frees its place.
TEST_F(TPollRoutesTest, ProbesBeyondTheirConcurrencyAreTurnedAway) {
  TSimMeter silent(Meter(TSimFault::Silent));
  TSimMeter alsoSilent(Meter(TSimFault::Silent));
  Reconfigure("probe: {concurrency: 2}\n");
  std::vector<THttpResponse> slow;
  std::vector<THttpRequest> requests;  // the probes refer to them until they end
  for (const TSimMeter* meter : {&silent, &alsoSilent}) {
    THttpRequest& request = requests.emplace_back(
        http::verb::get, "/probe?target=127.0.0.1:" + std::to_string(meter->Port()), 11);
    // Two seconds less the margin leave each probe 1.5 seconds, long enough to be still waiting
    // when the third request comes.
    request.set("X-Prometheus-Scrape-Timeout-Seconds", "2");
  }
  // The probes are started in a loop of their own, after `requests` is filled. Starting them while
  // it grows would let emplace_back move the first request away from under its running probe.
  for (const THttpRequest& request : requests) {
    boost::asio::co_spawn(FLoop->Context, FRoutes->Handle(request),
                          [&slow](const std::exception_ptr& e, THttpResponse response) {
                            if (e) std::rethrow_exception(e);
                            slow.push_back(std::move(response));
                          });
  }
  // A loop that has run out of work or was stopped returns at once from poll and run_for until it
  // is restarted.
  FLoop->Context.restart();
  // poll runs what is ready and does not wait, so both probes get as far as waiting for their
  // meters and no further.
  FLoop->Context.poll();  // both under way, waiting for their meters
  ASSERT_TRUE(slow.empty());
  const THttpResponse turnedAway = Request(http::verb::get, "/probe?target=" + HealthyTarget());
  EXPECT_EQ(turnedAway.result(), http::status::service_unavailable);
  EXPECT_EQ(turnedAway.body(),
            "/probe: 2 probes are under way, as many as probe.concurrency allows; try again "
            "later\n");
  // The third request ran on the same loop as the two others, so a 503 that had waited for a place
  // would have let them finish first.
  EXPECT_TRUE(slow.empty()) << "the 503 did not wait for the probes under way";

  FLoop->Context.restart();
  // The loop runs in slices of 100 ms until both answers are in, for at most 100 × 100 ms = 10
  // seconds, so a probe that never ends fails the test and does not hang it.
  for (int slice = 0; slice < 100 && slow.size() < 2; ++slice)
    FLoop->Context.run_for(std::chrono::milliseconds(100));
  ASSERT_EQ(slow.size(), 2U);
  for (const THttpResponse& response : slow) EXPECT_EQ(response.result(), http::status::ok);
  // Both places are free again, so the target that was just turned away is read.
  EXPECT_EQ(Request(http::verb::get, "/probe?target=" + HealthyTarget()).result(),
            http::status::ok);
}

// An endpoint beyond loopback, without users, whose /probe reads anything.
TEST(OpenProbeWarning, OnlyForAProbeOpenToOthers) {
  struct TCase {
    std::string Listen;
    bool Users;
    TProbeConfig Probe;
    bool Warned;
  };
  const std::vector<TCase> cases = {
      {"0.0.0.0", false, {}, true},
      {"::", false, {}, true},
      {"192.168.1.5", false, {}, true},
      {"127.0.0.1", false, {}, false},
      {"127.0.0.2", false, {}, false},
      {"::1", false, {}, false},
      {"0.0.0.0", true, {}, false},
      {"0.0.0.0", false, {false, std::nullopt, 16}, false},
      {"0.0.0.0", false, {true, TProbeAllow{true, {}, {}}, 16}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Listen);
    TPollConfig config;
    config.Http.Address = c.Listen;
    if (c.Users) config.Http.Users.emplace("alice", "hash");
    config.Probe = c.Probe;
    const auto warning = OpenProbeWarning(config.Http, config.Probe);
    EXPECT_EQ(warning.has_value(), c.Warned);
    // The text has to give a setting that the user can copy into the configuration.
    if (warning) {
      EXPECT_NE(warning->find("probe.allow: [configured]"), std::string::npos) << *warning;
    }
  }
}

TEST_F(TPollRoutesTest, ProbeRefusesWhatItCannotRead) {
  struct TCase {
    std::string Query;
    std::string ScrapeTimeout;
    std::string Why;
  };
  // `Why` is the part of the message that tells the user what to change, often the refused value
  // itself, such as the port 70000, which is above 65535. These are faults of the request and get
  // 400, unlike a meter that doesn't answer, which gives 200 and tezora_up 0.
  const std::vector<TCase> cases = {
      {"", "", "give target=HOST:PORT"},
      {"net=5", "", "give target=HOST:PORT"},
      {"target=127.0.0.1", "", "127.0.0.1"},
      {"target=127.0.0.1:70000", "", "70000"},
      {"target=127.0.0.1:4001&net=100", "", "100"},
      {"target=127.0.0.1:4001&net=", "", "net"},
      {"target=127.0.0.1:4001&target=127.0.0.1:4002", "", "target is given twice"},
      {"target=127.0.0.1:4001&module=tezora", "", "unknown parameter \"module\""},
      {"target=serial:/dev/ttyS0", "", "not a serial device"},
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
  // The deadline leaves time to send the answer before the scraper gives up: half a second is
  // taken off, but no more than half of the time-out. So 10 s gives 9500 ms, while 0.6 s gives 300
  // ms and not 100. The result is at least 1 ms, and a very long time-out is cut to
  // MaxProbeDeadline before the margin comes off.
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
      EXPECT_THROW((void)ProbeDeadline(c.Header), ETzUsage);
    }
  }
}

TEST_F(TPollRoutesTest, ReloadTakesAGoodFileAndKeepsTheOldForABadOne) {
  // The file's two meters are valid and only its interval is not. That the fleet still has 1 meter
  // afterwards shows that a bad file is refused as a whole.
  WriteConfig(2, "interval: 5 parsecs\n");
  THttpResponse response = Request(http::verb::post, "/-/reload");
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_EQ(response.body(),
            "the configuration could not be taken; the one in use is kept; see the log\n");
  EXPECT_EQ(FDaemon->Fleet().Meters().size(), 1U);

  WriteConfig(3);
  response = Request(http::verb::post, "/-/reload");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), "reloaded: 3 meters\n");
  EXPECT_EQ(FDaemon->Fleet().Meters().size(), 3U);
  // The list at / comes from the routes' own sections, so this shows that they were renewed along
  // with the daemon.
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

  // The configuration in use decides, not the one being read: the POST that turns reloads off is
  // itself still answered with 200.
  WriteConfig(1, "lifecycle: false\n");
  EXPECT_EQ(Request(http::verb::post, "/-/reload").result(), http::status::ok);
  // This file would allow reloads again, but it is not taken, because the setting in use refuses
  // the request. The fleet keeps its 1 meter, so the POST can't turn itself back on.
  WriteConfig(2);
  const THttpResponse off = Request(http::verb::post, "/-/reload");
  EXPECT_EQ(off.result(), http::status::forbidden);
  EXPECT_EQ(off.body(), "/-/reload is off (lifecycle: false)\n");
  EXPECT_EQ(FDaemon->Fleet().Meters().size(), 1U);
}

TEST_F(TPollRoutesTest, StoppingIsNotReadyAndTakesNoReloadOrProbe) {
  // The daemon is stopped but not destroyed, so the routes can still ask it for its state.
  RunBlocking(*FLoop, FDaemon->AsyncStop(), {}, {});
  EXPECT_EQ(Request(http::verb::get, "/-/ready").result(), http::status::service_unavailable);
  EXPECT_EQ(Request(http::verb::get, "/probe?target=127.0.0.1:4001").result(),
            http::status::service_unavailable);
  // Healthy means only that the process answers, so it stays 200 while ready turns to 503.
  EXPECT_EQ(Request(http::verb::get, "/-/healthy").result(), http::status::ok);
  WriteConfig(2);
  EXPECT_EQ(Request(http::verb::post, "/-/reload").result(), http::status::service_unavailable);
  EXPECT_EQ(FDaemon->Fleet().Meters().size(), 1U);
}

// Reloads never overlap: SIGHUPs during one make one more after it, a POST
// during one is told so, and whatever a reload raises is a failed reload.
TEST(Reloader, RunsOneAtATimeQueuingSignalsAndSurvivingAnyError) {
  const auto loop = MakeEventLoop();
  // The timer makes each reload take 50 ms, which gives the other calls time to arrive while one
  // is running.
  boost::asio::steady_timer gate(loop->Context);
  std::vector<std::string> log;
  // `running` counts the reloads under way and `most` keeps its highest value, so any overlap
  // would leave `most` at 2.
  int running = 0;
  int most = 0;
  int steps = 0;
  bool raise = false;
  // The callbacks capture the variables above by reference. These are declared before the reloader
  // and so outlive it.
  TReloader reloader(
      *loop,
      [&]() -> TTask<std::optional<std::size_t>> {
        ++steps;
        most = std::max(most, ++running);
        gate.expires_after(std::chrono::milliseconds(50));
        co_await gate.async_wait(boost::asio::use_awaitable);
        // The count goes down before the throw, so that a failing reload does not look as if it
        // were still running.
        --running;
        if (raise) throw std::logic_error("a bug");
        co_return 7;
      },
      [&](std::string_view line) { log.emplace_back(line); });

  // The first call starts a reload, and the two others fall within it and are merged into one
  // more, hence 2 steps and not 3.
  reloader.Queue();
  reloader.Queue();
  reloader.Queue();
  EXPECT_EQ(RunBlocking(*loop, reloader.AsyncReload(), {}, {}).Result, TReloadResult::Busy);
  // run_for returns as soon as there is no work left, after about two times 50 ms; the 5 seconds
  // are only a bound.
  loop->Context.run_for(std::chrono::seconds(5));
  loop->Context.restart();
  EXPECT_EQ(steps, 2) << "the signals during a reload make one more after it";
  EXPECT_EQ(most, 1);

  const TReloadOutcome done = RunBlocking(*loop, reloader.AsyncReload(), {}, {});
  EXPECT_EQ(done.Result, TReloadResult::Reloaded);
  EXPECT_EQ(done.Meters, 7u);
  raise = true;
  EXPECT_EQ(RunBlocking(*loop, reloader.AsyncReload(), {}, {}).Result, TReloadResult::Failed);
  // The whole log is compared, so the three reloads that went well and the busy answer must have
  // left no line in it.
  EXPECT_EQ(log, std::vector<std::string>{"keeping the configuration in use: a bug"});
  EXPECT_FALSE(reloader.Running());
}

// The documented table of endpoints is the one the routes dispatch by.
TEST(Endpoints, TheDocumentedTableIsTheRoutesTable) {
  const std::string path = TEZORA_DOCS_DIR "/api.md";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::string page{std::istreambuf_iterator<char>(in), {}};
  // The table is found by its heading and rule, so a change to either in the page fails the ASSERT
  // below.
  const std::string head = "| Request | Answer |\n|---|---|\n";
  const std::size_t start = page.find(head);
  ASSERT_NE(start, std::string::npos) << path;
  const std::size_t rows = start + head.size();
  // The rows end at the first blank line. The + 1 keeps the last row's own line break: with rows
  // at 100 and the blank line found at 300, 201 characters are compared. Without a blank line,
  // npos + 1 is 0, the length wraps to a huge number, and substr takes the rest of the page.
  EXPECT_EQ(page.substr(rows, page.find("\n\n", rows) + 1 - rows), EndpointTableRows());
}

}  // namespace
}  // namespace tezora
