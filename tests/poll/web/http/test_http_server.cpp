// The HTTP endpoint over real loopback, with a small Beast client running on
// the server's own loop: round trips and keep-alive, basic auth, TLS, the
// limits against hostile clients, and the failures of opening it.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <crypt.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "poll/web/http/uHttpServer.h"
#include "tests/poll/uHistoryFixture.h"  // TTempFolder, WriteFile
#include "tests/poll/uSelfSigned.h"

namespace tezora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// With this token an awaited operation hands back its error code as a value. With plain
// use_awaitable it would throw a system_error instead, and a read that ends because the server
// closed would leave the coroutine before it could be examined.
constexpr auto NoThrow = asio::as_tuple(asio::use_awaitable);

// The client's bound on every exchange: far longer than any server time-out
// of these tests, so that a server that does not act shows as a failure.
constexpr auto ClientDeadline = 5s;

// A bcrypt hash of `password`, by default at the lowest cost, as fast as
// bcrypt gets.
std::string Hash(const std::string& password, unsigned long cost = 4) {
  // The null pointer and zero length make libcrypt draw the salt's random bytes itself, so two
  // calls with the same password give different hashes.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt) == nullptr)
    throw std::runtime_error("crypt_gensalt_rn failed");
  // crypt_data is many kilobytes, so it goes on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
  // libcrypt may report failure with a string that begins with '*' as well as with null. Neither
  // may pass for a hash.
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_rn failed");
  // The pointer leads into `data`, and the conversion to std::string copies the text before `data`
  // is freed.
  return hash;
}

std::string BasicHeader(std::string_view userAndPassword) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // The 13 bytes of "alice:s3:cret" need 4 * 5 + 1 = 21 places, and the resize below cuts them to
  // the 20 that belong in the header.
  std::string encoded(4 * ((userAndPassword.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(userAndPassword.data()),
                                   static_cast<int>(userAndPassword.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return "Basic " + encoded;
}

THttpRequest Request(std::string target, std::optional<std::string> authorization = {}) {
  // Version 11 is HTTP/1.1, where a connection stays open unless a side says otherwise. The tests
  // that send several requests on one stream rely on this.
  THttpRequest request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  if (authorization) request.set(http::field::authorization, *authorization);
  return request;
}

// A connection from `from`, one of the loopback addresses that stand for
// distinct clients.
TTask<beast::tcp_stream> AsyncConnect(std::uint16_t port, const char* from = "127.0.0.1") {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.socket().open(tcp::v4());
  stream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
  // The deadline is a point in time that stays in force after the connect. Later operations on the
  // stream fall under it until a caller sets another.
  stream.expires_after(ClientDeadline);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  co_return stream;
}

// One request and its response on an open connection.
template <typename TStream>
TTask<THttpResponse> AsyncExchange(TStream& stream, THttpRequest request,
                                   std::chrono::milliseconds deadline = ClientDeadline) {
  // Sets Content-Length from the body, 3 for "x=1", so that callers may fill in a body without
  // thinking of its framing.
  request.prepare_payload();
  // Reaches the tcp_stream beneath a TLS stream, or the stream itself when there is no TLS, so one
  // template serves both. The deadline starts afresh with each exchange.
  beast::get_lowest_layer(stream).expires_after(deadline);
  co_await http::async_write(stream, request, asio::use_awaitable);
  // The buffer ends with the exchange, and bytes read past the response would go with it. Send one
  // request at a time through here; requests sent back to back go through AsyncRaw.
  beast::flat_buffer buffer;
  THttpResponse response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return response;
}

// Whether the server has closed the connection: the next read ends without
// data, and before the client's deadline.
template <typename TStream>
TTask<bool> AsyncClosedByServer(TStream& stream) {
  beast::get_lowest_layer(stream).expires_after(ClientDeadline);
  char byte = 0;
  const auto [error, read] = co_await stream.async_read_some(asio::buffer(&byte, 1), NoThrow);
  // End of stream and a reset both count as closed. A byte that arrives gives no error and so
  // counts as not closed, as does the client's own time-out.
  co_return error&& error != beast::error::timeout;
}

// Waits on a timer so that the loop goes on running. The server lives on the same loop, and a
// sleeping thread would stop it too.
TTask<> AsyncPause(std::chrono::milliseconds time) {
  asio::steady_timer pause(co_await asio::this_coro::executor, time);
  co_await pause.async_wait(asio::use_awaitable);
}

struct TRawExchange {
  std::string Received;
  bool ClosedByServer = false;  // not by the client's deadline
};

// Sends `bytes` as they stand and takes all that comes back until the server
// closes the connection.
TTask<TRawExchange> AsyncRaw(std::uint16_t port, std::string bytes) {
  // No new deadline is set after connecting, so ClientDeadline bounds the connect, the write and
  // all the reads together.
  auto stream = co_await AsyncConnect(port);
  // Everything is written before the first read, and a failed write throws. A server that stopped
  // taking input halfway through a large request would therefore fail the test here.
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
  TRawExchange exchange;
  for (;;) {
    char chunk[4096];
    const auto [error, read] = co_await stream.async_read_some(asio::buffer(chunk), NoThrow);
    // Appending before looking at the error is right in both cases, since a failed read reports 0
    // bytes.
    exchange.Received.append(chunk, read);
    if (error) {
      exchange.ClosedByServer = error != beast::error::timeout;
      co_return exchange;
    }
  }
}

// Server and client coroutines share FLoop, and Run drives both from the test body. Each test
// makes its server as a local, which is destroyed before the fixture's members, so the loop and
// the counter that Echo uses outlive it.
class THttpServerTest : public testing::Test {
 protected:
  static THttpOptions Options() {
    THttpOptions options;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // clients must ask server.Port() for the number.
    options.Port = 0;
    return options;
  }

  // Answers "METHOD TARGET BODY", counting the requests it sees.
  THttpServer::THandler Echo() {
    // The handler keeps `this`, so it must not be called once the fixture is gone.
    return [this](const THttpRequest& request) -> TTask<THttpResponse> {
      ++FHandled;
      THttpResponse response(http::status::ok, request.version());
      // Both spaces are there even when the body is empty, so a GET of /a is answered with "GET /a
      // ", trailing space included.
      response.body() = std::string(request.method_string()) + " " + std::string(request.target()) +
                        " " + request.body();
      co_return response;
    };
  }

  // Makes a plain call of a coroutine. GoogleTest's ASSERT macros contain a bare return, which a
  // coroutine may not have, so the coroutines of these tests return what they saw and the test
  // body checks it.
  template <typename T>
  T Run(TTask<T> task) {
    return RunBlocking(*FLoop, std::move(task), {}, {});
  }

  // Opens a new connection for each call, so nothing a server might keep with a connection carries
  // over from one Get to the next.
  THttpResponse Get(const THttpServer& server, THttpRequest request) {
    // The coroutine takes its values as parameters because these are moved into its frame.
    // Captures would stay in the lambda object, which is a temporary here.
    return Run([](std::uint16_t port, THttpRequest r) -> TTask<THttpResponse> {
      auto stream = co_await AsyncConnect(port);
      co_return co_await AsyncExchange(stream, std::move(r));
    }(server.Port(), std::move(request)));
  }

  std::shared_ptr<TEventLoop> FLoop = MakeEventLoop();
  // Counts the requests that got as far as the handler. One the server answers by itself, such as
  // a 401, 413 or 503, must leave it unchanged.
  int FHandled = 0;
};

// Sends three requests over one stream, so the second and third can only succeed if the server
// kept it open. The last one asks for the close, which must show both in the response and on the
// socket.
TEST_F(THttpServerTest, KeepsTheConnectionAliveUntilTheClientClosesIt) {
  THttpServer server(*FLoop, Options(), Echo());
  server.Start();
  ASSERT_NE(server.Port(), 0);
  const auto [first, second, third, closed] =
      Run([](std::uint16_t port)
              -> TTask<std::tuple<THttpResponse, THttpResponse, THttpResponse, bool>> {
        auto stream = co_await AsyncConnect(port);
        auto a = co_await AsyncExchange(stream, Request("/a"));
        auto post = Request("/b");
        post.method(http::verb::post);
        post.body() = "x=1";
        auto b = co_await AsyncExchange(stream, std::move(post));
        auto last = Request("/c");
        // For HTTP/1.1 this adds "Connection: close" to the request.
        last.keep_alive(false);
        auto c = co_await AsyncExchange(stream, std::move(last));
        co_return std::tuple{a, b, c, co_await AsyncClosedByServer(stream)};
      }(server.Port()));
  EXPECT_EQ(first.result(), http::status::ok);
  EXPECT_EQ(first.body(), "GET /a ");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(second.body(), "POST /b x=1");
  EXPECT_EQ(third.body(), "GET /c ");
  EXPECT_FALSE(third.keep_alive());
  EXPECT_TRUE(closed);
  EXPECT_EQ(FHandled, 3);
}

// A handler answers HEAD as GET; the server sends GET's Content-Length and
// no body, which the next response on the connection would otherwise start
// with.
TEST_F(THttpServerTest, AnswersHeadWithTheLengthOfTheBodyAndNoBody) {
  THttpServer server(*FLoop, Options(), Echo());
  server.Start();
  // Raw bytes are needed here: a client parser that does not know the request was a HEAD would
  // take the announced length for a body to come. The second request asks for the close, which is
  // what ends AsyncRaw's reading.
  const auto exchange = Run(AsyncRaw(server.Port(),
                                     "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /m HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::size_t firstEnd = exchange.Received.find("\r\n\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << exchange.Received;
  // Keeps the line end of the last header, so the Content-Length check below also matches when
  // that header comes last.
  const std::string head = exchange.Received.substr(0, firstEnd + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;  // "HEAD /h "
  // The 4 skips the blank line. A body sent by mistake would put "HEAD /h " here in place of the
  // next status line.
  EXPECT_EQ(exchange.Received.substr(firstEnd + 4, 12), "HTTP/1.1 200") << exchange.Received;
  EXPECT_TRUE(exchange.Received.ends_with("GET /m ")) << exchange.Received;
  EXPECT_EQ(FHandled, 2);
}

// Runs the cases in order over one connection and counts the accepted ones, 3 of the 14. The
// handler must have been reached exactly that often.
TEST_F(THttpServerTest, BasicAuthLetsOnlyTheRightCredentialsReachTheHandler) {
  auto options = Options();
  // The password holds a colon itself, so the server has to split the credentials at the first
  // colon and leave the rest alone.
  options.Users = {{"alice", Hash("s3:cret")}, {"bob", Hash("other")}};
  THttpServer server(*FLoop, options, Echo());
  server.Start();

  struct TCase {
    const char* Name;
    std::optional<std::string> Authorization;
    bool Accepted;
  };
  // The order matters: "right again" and the last case need the login before them. A failing case
  // added here also counts as a failed login from this address, and too many of those turn 401
  // into 429, as the flood test shows. In the NUL case the length 15 is 13 characters, the NUL and
  // the x; without it the view would end at the NUL. substr(6) drops "Basic ".
  const TCase cases[] = {
      {"none", std::nullopt, false},
      {"unknown user", BasicHeader("carol:s3:cret"), false},
      {"wrong password", BasicHeader("alice:s3cret"), false},
      {"another user's password", BasicHeader("bob:s3:cret"), false},
      {"empty password", BasicHeader("alice:"), false},
      {"no colon", BasicHeader("alice"), false},
      {"not base64", "Basic !!!!", false},
      {"bad padding", "Basic YWxpY2U6czM6Y3JldA===", false},
      {"another scheme", "Bearer " + BasicHeader("alice:s3:cret").substr(6), false},
      {"NUL in the password", BasicHeader(std::string_view("alice:s3:cret\0x", 15)), false},
      {"right", BasicHeader("alice:s3:cret"), true},
      {"right again (remembered)", BasicHeader("alice:s3:cret"), true},
      {"scheme in lower case", "basic " + BasicHeader("alice:s3:cret").substr(6), true},
      {"remembered, then wrong", BasicHeader("alice:s3:cret!"), false},
  };
  // One connection for all: a 401 keeps it open.
  const auto responses =
      Run([](std::uint16_t port, const auto& all) -> TTask<std::vector<THttpResponse>> {
        auto stream = co_await AsyncConnect(port);
        std::vector<THttpResponse> out;
        for (const auto& c : all)
          out.push_back(co_await AsyncExchange(stream, Request("/m", c.Authorization)));
        co_return out;
      }(server.Port(), cases));

  int accepted = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const auto& response = responses[i];
    if (cases[i].Accepted) {
      ++accepted;
      EXPECT_EQ(response.result(), http::status::ok);
      EXPECT_EQ(response.body(), "GET /m ");
    } else {
      EXPECT_EQ(response.result(), http::status::unauthorized);
      EXPECT_EQ(response[http::field::www_authenticate], "Basic realm=\"tezora-poll\"");
      EXPECT_LT(response.body().size(), 100u);
    }
  }
  EXPECT_EQ(FHandled, accepted);

  // A 401 to HEAD carries no body, which the next response on the
  // connection would otherwise start with.
  const auto exchange = Run(AsyncRaw(server.Port(),
                                     "HEAD /m HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /m HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::size_t firstEnd = exchange.Received.find("\r\n\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << exchange.Received;
  EXPECT_TRUE(exchange.Received.starts_with("HTTP/1.1 401")) << exchange.Received;
  EXPECT_EQ(exchange.Received.substr(firstEnd + 4, 12), "HTTP/1.1 401") << exchange.Received;
  EXPECT_EQ(FHandled, accepted);
}

// Reads a response into `response`, then sets `done`.
TTask<> AsyncReadThenFlag(beast::tcp_stream& stream, THttpResponse& response, bool& done) {
  beast::flat_buffer buffer;
  // A failed read does not throw, so the flag is set either way and a caller waiting for it goes
  // on. The caller then judges by the status in `response`.
  co_await http::async_read(stream, buffer, response, NoThrow);
  done = true;
}

TEST_F(THttpServerTest, ServesRememberedCredentialsWhileAWrongPasswordIsBeingChecked) {
  // Nobody logs in as "costly". Its hash has bcrypt's form, 22 characters of salt and 31 of digest
  // after the cost, and it is there for the cost alone.
  auto options = Options();
  // An unknown user is checked against a hash as dear as the dearest user's:
  // cost 12 here, hundreds of milliseconds.
  options.Users = {{"alice", Hash("pw")}, {"costly", "$2b$12$" + std::string(53, '.')}};
  THttpServer server(*FLoop, options, Echo());
  server.Start();
  const auto [rememberedFirst,
              wrong] = Run([](std::uint16_t port) -> TTask<std::pair<bool, THttpResponse>> {
    const auto executor = co_await asio::this_coro::executor;
    auto scraper = co_await AsyncConnect(port);
    auto attacker = co_await AsyncConnect(port);
    // This login is checked in full and then remembered. The request after the pause repeats it
    // and should need no bcrypt.
    co_await AsyncExchange(scraper, Request("/", BasicHeader("alice:pw")));

    auto guess = Request("/", BasicHeader("eve:guess"));
    co_await http::async_write(attacker, guess, asio::use_awaitable);
    THttpResponse wrongResponse;
    bool wrongDone = false;
    asio::co_spawn(executor, AsyncReadThenFlag(attacker, wrongResponse, wrongDone), asio::detached);
    // Time for the server to take the guess first: were bcrypt run on the
    // loop, the loop would stand still until the guess was answered.
    asio::steady_timer pause(executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);

    const auto response = co_await AsyncExchange(scraper, Request("/", BasicHeader("alice:pw")));
    // The flag is still false only if the answer to the scraper overtook the one to the guess.
    const bool first = !wrongDone && response.result() == http::status::ok;
    // The spawned read holds references to locals of this coroutine, so they must stay until it
    // ends. 500 waits of 10 ms outlast the 5 s deadline that stream got on connecting.
    for (int i = 0; i < 500 && !wrongDone; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return std::pair{first, wrongResponse};
  }(server.Port()));
  EXPECT_TRUE(rememberedFirst);
  EXPECT_EQ(wrong.result(), http::status::unauthorized);
  // The two requests of alice; the guess stopped at the password check.
  EXPECT_EQ(FHandled, 2);
}

// A flood of wrong passwords from one address is soon refused without a
// check, and a first login from another address (never remembered) waits for
// one check of the flood at most, not for all of them.
TEST_F(THttpServerTest, AGoodLoginIsAnsweredWithinASecondDuringAPasswordFlood) {
  constexpr int Flood = 100;
  auto options = Options();
  // Cost 10 means 2^10 rounds, 64 times the work of the default cost 4, so that a queue of checks
  // takes time that can be noticed.
  options.Users = {{"alice", Hash("right", 10)}};
  // Lets the whole flood connect from one address. Otherwise some of it would get 503 for its
  // connections, and the limit on failed logins would not be what is measured.
  options.Limits.MaxConnectionsPerClient = Flood;
  THttpServer server(*FLoop, options, Echo());
  server.Start();
  const auto [good, statuses] =
      Run([](std::uint16_t port)
              -> TTask<std::pair<std::optional<THttpResponse>, std::map<unsigned, int>>> {
        const auto executor = co_await asio::this_coro::executor;
        // Shared, because the detached clients may still be running when this coroutine returns.
        // Each holds its own share of the map.
        auto answers = std::make_shared<std::map<unsigned, int>>();
        for (int i = 0; i < Flood; ++i) {
          // The lambda object is gone after this statement while its coroutine runs on, so port
          // and map go in as parameters and not as captures.
          asio::co_spawn(
              executor,
              [](std::uint16_t p, std::shared_ptr<std::map<unsigned, int>> into) -> TTask<> {
                auto stream = co_await AsyncConnect(p, "127.0.0.2");
                const auto response =
                    co_await AsyncExchange(stream, Request("/", BasicHeader("alice:guess")));
                ++(*into)[response.result_int()];
              }(port, answers),
              asio::detached);
        }
        // Lets the flood reach the server first, so that the good login arrives in the middle of
        // it.
        co_await AsyncPause(100ms);
        std::optional<THttpResponse> login;
        // A missed deadline throws. Catching it leaves `login` empty, which the test body reports
        // as no answer within the second.
        try {
          auto scraper = co_await AsyncConnect(port, "127.0.0.3");
          // The bound the login must be answered within.
          login = co_await AsyncExchange(scraper, Request("/", BasicHeader("alice:right")), 1s);
        } catch (const boost::system::system_error&) {
        }
        const auto answered = [&] {
          int sum = 0;
          for (const auto& [status, count] : *answers) sum += count;
          return sum;
        };
        // The counts are compared exactly below, so all 100 answers have to be in before the map
        // is copied.
        for (int i = 0; i < 500 && answered() < Flood; ++i) co_await AsyncPause(10ms);
        co_return std::pair{login, *answers};
      }(server.Port()));
  ASSERT_TRUE(good) << "no answer within 1 s";
  EXPECT_EQ(good->result(), http::status::ok);
  EXPECT_EQ(statuses,
            (std::map<unsigned, int>{{401, MaxLoginFailures}, {429, Flood - MaxLoginFailures}}));
}

// A reload with the same users keeps their remembered logins. Only one check
// may run here, and a slow guess takes it: a remembered login is still
// served, one that needs a check is refused at once.
TEST_F(THttpServerTest, SameUsersKeepTheirRememberedLoginsAcrossSetUsers) {
  auto options = Options();
  // With a single place for checks, one slow guess is enough to show which requests need a check
  // and which do not.
  options.MaxPasswordChecks = 1;
  // An unknown user is checked against a hash as dear as the dearest user's.
  options.Users = {
      {"alice", Hash("one")}, {"bob", Hash("two")}, {"costly", "$2b$12$" + std::string(53, '.')}};
  THttpServer server(*FLoop, options, Echo());
  server.Start();
  const auto [remembered, unchecked,
              guess] = Run([](THttpServer& s, const std::map<std::string, std::string>& users)
                               -> TTask<std::tuple<THttpResponse, THttpResponse, THttpResponse>> {
    const auto executor = co_await asio::this_coro::executor;
    const auto port = s.Port();
    auto scraper = co_await AsyncConnect(port, "127.0.0.3");
    co_await AsyncExchange(scraper, Request("/", BasicHeader("alice:one")));
    // These are the very strings the server was made with. Calling Hash("one") again would draw a
    // new salt and give another hash for the same password.
    s.SetUsers(users);

    auto attacker = co_await AsyncConnect(port, "127.0.0.2");
    co_await http::async_write(attacker, Request("/", BasicHeader("eve:guess")),
                               asio::use_awaitable);
    THttpResponse guessResponse;
    bool guessDone = false;
    asio::co_spawn(executor, AsyncReadThenFlag(attacker, guessResponse, guessDone), asio::detached);
    co_await AsyncPause(50ms);  // for the server to take the guess first

    auto again = co_await AsyncExchange(scraper, Request("/", BasicHeader("alice:one")));
    auto other = co_await AsyncConnect(port, "127.0.0.4");
    // bob's password is right but has never been checked, and the one place is taken. He comes
    // from an address of his own, so the failed guess does not count against him.
    auto bob = co_await AsyncExchange(other, Request("/", BasicHeader("bob:two")));
    for (int i = 0; i < 500 && !guessDone; ++i) co_await AsyncPause(10ms);
    co_return std::tuple{again, bob, guessResponse};
  }(server, options.Users));
  EXPECT_EQ(remembered.result(), http::status::ok);
  // A 503 with Retry-After says "try again", where a 401 would tell bob that his right password is
  // wrong.
  EXPECT_EQ(unchecked.result(), http::status::service_unavailable);
  EXPECT_EQ(unchecked[http::field::retry_after], "1");
  EXPECT_EQ(guess.result(), http::status::unauthorized);
}

// Changes the users of a running server and looks at the very next request each time: no users
// means no login is asked for, and an empty map brings that state back.
TEST_F(THttpServerTest, SetUsersTurnsAuthOnAndOffAndForgetsOldPasswords) {
  THttpServer server(*FLoop, Options(), Echo());
  server.Start();
  const auto status = [&](std::optional<std::string> authorization) {
    return Get(server, Request("/", std::move(authorization))).result();
  };
  EXPECT_EQ(status(std::nullopt), http::status::ok);

  server.SetUsers({{"alice", Hash("one")}});
  EXPECT_EQ(status(std::nullopt), http::status::unauthorized);
  EXPECT_EQ(status(BasicHeader("alice:one")), http::status::ok);

  // The old password has just been accepted and may be remembered, so the change must drop that
  // memory as well as replace the hash.
  server.SetUsers({{"alice", Hash("two")}});
  EXPECT_EQ(status(BasicHeader("alice:one")), http::status::unauthorized);
  EXPECT_EQ(status(BasicHeader("alice:two")), http::status::ok);

  server.SetUsers({});
  EXPECT_EQ(status(std::nullopt), http::status::ok);
}

TEST(CheckBcrypt, AcceptsOnlyTheRightPasswordOfABcryptHash) {
  const std::string hash = Hash("pw");
  auto data = std::make_unique<crypt_data>();
  // "$1$" selects the MD5 scheme. This is a true hash of "pw", so a refusal can only come from its
  // not being bcrypt.
  const std::string md5 = crypt_rn("pw", "$1$saltsalt$", data.get(), sizeof(crypt_data));
  struct TCase {
    const char* Name;
    std::string Password;
    std::string Hash;
    bool Match;
  };
  // substr(4) cuts off "$2b$" and keeps cost, salt and digest; for a short ASCII password the
  // three prefixes stand for the same computation. The length 4 keeps the NUL and the x, which a C
  // string would lose, leaving the right password. The truncated hash has 40 of the 60 characters.
  const TCase cases[] = {
      {"right", "pw", hash, true},
      {"$2y$ prefix", "pw", "$2y$" + hash.substr(4), true},
      {"$2a$ prefix", "pw", "$2a$" + hash.substr(4), true},
      {"wrong", "pW", hash, false},
      {"empty password", "", hash, false},
      {"NUL cuts nothing short", std::string("pw\0x", 4), hash, false},
      {"not bcrypt (MD5 crypt of the same password)", "pw", md5, false},
      {"truncated hash", "pw", hash.substr(0, 40), false},
      {"empty hash", "pw", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckBcrypt(c.Password, c.Hash), c.Match) << c.Name;
}

// Makes one exchange over TLS and then sends plain HTTP to the same port, which must be closed
// without an HTTP answer.
TEST_F(THttpServerTest, ServesOverTlsAndRefusesPlainHttpThere) {
  TTempFolder folder;
  WriteSelfSigned(folder.Path("cert.pem"), folder.Path("key.pem"));
  auto options = Options();
  options.Tls = TTlsFiles{folder.Path("cert.pem"), folder.Path("key.pem")};
  THttpServer server(*FLoop, options, Echo());
  server.Start();

  asio::ssl::context client(asio::ssl::context::tls_client);
  client.set_verify_mode(asio::ssl::verify_none);  // self-signed; the test checks the transport
  const auto [response, version] = Run(
      [](std::uint16_t port, asio::ssl::context& context) -> TTask<std::pair<THttpResponse, int>> {
        asio::ssl::stream<beast::tcp_stream> stream(co_await AsyncConnect(port), context);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        auto r = co_await AsyncExchange(stream, Request("/secure"));
        // SSL_version gives the protocol the handshake settled on. The constants grow with the
        // version, so the check below takes TLS 1.2 and 1.3.
        co_return std::pair{r, SSL_version(stream.native_handle())};
      }(server.Port(), client));
  EXPECT_EQ(response.body(), "GET /secure ");
  EXPECT_GE(version, TLS1_2_VERSION);

  const auto plain = Run(AsyncRaw(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(plain.ClosedByServer);
  // The server may send a TLS alert before it closes, so the test looks for the absence of an HTTP
  // answer and not for silence.
  EXPECT_EQ(plain.Received.find("HTTP/"), std::string::npos);
  EXPECT_EQ(FHandled, 1);
}

// The files are refused by the constructor, before any Start, and the message must name the one of
// the two that is at fault.
TEST_F(THttpServerTest, RefusesUnusableTlsFilesNamingThem) {
  TTempFolder folder;
  WriteSelfSigned(folder.Path("cert.pem"), folder.Path("key.pem"));
  // A valid pair of its own. Its key can be read, but it does not belong to cert.pem, which is
  // what the fourth case needs.
  WriteSelfSigned(folder.Path("other-cert.pem"), folder.Path("other-key.pem"));
  WriteFile(folder.Path("junk.pem"), "not a certificate\n");
  const struct {
    std::string Cert;
    std::string Key;
    std::string Named;
  } cases[] = {
      {folder.Path("missing.pem"), folder.Path("key.pem"), folder.Path("missing.pem")},
      {folder.Path("junk.pem"), folder.Path("key.pem"), folder.Path("junk.pem")},
      {folder.Path("cert.pem"), folder.Path("missing.pem"), folder.Path("missing.pem")},
      {folder.Path("cert.pem"), folder.Path("other-key.pem"), folder.Path("other-key.pem")},
      // Refused at once, neither waited for nor read whole.
      {folder.Path("fifo"), folder.Path("key.pem"), folder.Path("fifo") + ": a FIFO"},
      {folder.Path("cert.pem"), "/dev/zero", "/dev/zero: a character device"},
  };
  // Opening a FIFO to read waits for a writer, and /dev/zero never ends, so a server that simply
  // read its files would hang on the last two cases.
  ASSERT_EQ(::mkfifo(folder.Path("fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    auto options = Options();
    options.Tls = TTlsFiles{c.Cert, c.Key};
    try {
      THttpServer server(*FLoop, options, Echo());
      ADD_FAILURE() << "opened with " << c.Cert << " and " << c.Key;
    } catch (const ETzHttp& e) {
      EXPECT_NE(e.Message().find(c.Named), std::string::npos) << e.Message();
    }
  }
}

// All cases go to one server, each on a new connection, so each also shows that the one before did
// no lasting harm.
TEST_F(THttpServerTest, AnswersRequestsBeyondTheLimitsAndBadRequestsThenCloses) {
  auto options = Options();
  options.MaxHeaderBytes = 1024;
  options.MaxBodyBytes = 1024;
  THttpServer server(*FLoop, options, Echo());
  server.Start();

  // Ends without the blank line, so each case can add its own framing. In the chunked case 320 is
  // hexadecimal for 800: either chunk fits within 1024, and only their sum of 1600 goes over.
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Status;
  } cases[] = {
      {"header too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", "431"},
      {"declared body too large", post + "Content-Length: 5000\r\n\r\n", "413"},
      // The body comes all the same, far beyond the socket's buffers.
      {"declared body too large, sent",
       post + "Content-Length: 4000000\r\n\r\n" + std::string(4000000, 'c'), "413"},
      {"chunked body too large",
       post + "Transfer-Encoding: chunked\r\n\r\n320\r\n" + std::string(800, 'a') + "\r\n320\r\n" +
           std::string(800, 'a') + "\r\n0\r\n\r\n",
       "413"},
      {"body at the limit", post + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b'), "200"},
      {"not HTTP", "HELLO\r\n\r\n", "400"},
      {"bad content length", post + "Content-Length: -1\r\n\r\n", "400"},
  };
  int handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto exchange = Run(AsyncRaw(server.Port(), c.Bytes));
    EXPECT_TRUE(exchange.Received.starts_with(std::string("HTTP/1.1 ") + c.Status))
        << exchange.Received.substr(0, 200);
    // Holds for the accepted request too, since `post` carries "Connection: close".
    EXPECT_TRUE(exchange.ClosedByServer);
    if (std::string_view(c.Status) == "200") ++handled;
  }
  EXPECT_EQ(FHandled, handled);
}

// Covers silence, half a header, and a body with 3 of its 10 bytes. All three must end without a
// response, and the last shows that the time-out reaches past the header.
TEST_F(THttpServerTest, ClosesAClientThatSendsTooLittleWithinTheHeaderTimeout) {
  auto options = Options();
  options.Limits.HeaderTimeout = 200ms;
  THttpServer server(*FLoop, options, Echo());
  server.Start();
  for (const std::string bytes : {"", "GET / HTTP/1.1\r\nHost:",
                                  "POST / HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Length: 10\r\n\r\nabc"}) {
    SCOPED_TRACE(bytes);
    const auto exchange = Run(AsyncRaw(server.Port(), bytes));
    EXPECT_TRUE(exchange.ClosedByServer);
    EXPECT_EQ(exchange.Received, "");
  }
  EXPECT_EQ(FHandled, 0);
}

// A full server makes room by closing the connection that has waited longest
// for its next request; with none waiting, a newcomer gets 503 and is closed.
TEST_F(THttpServerTest, AFullServerClosesAnIdleConnectionForANewOneOrAnswers503) {
  auto options = Options();
  options.Limits.MaxConnections = 2;
  THttpServer server(*FLoop, options, Echo());
  server.Start();
  const auto [refusal, refusedClosed, idleClosed, admitted] =
      Run([](std::uint16_t port) -> TTask<std::tuple<THttpResponse, bool, bool, THttpResponse>> {
        // Two connections that have sent nothing yet: neither is idle.
        auto first = co_await AsyncConnect(port);
        auto second = co_await AsyncConnect(port);
        auto third = co_await AsyncConnect(port);
        // Both places are held by connections that are not idle, so there is nothing to close and
        // the third gets the 503.
        auto refused = co_await AsyncExchange(third, Request("/3"));
        const bool thirdClosed = co_await AsyncClosedByServer(third);
        // After its response the first waits for its next request: idle.
        co_await AsyncExchange(first, Request("/1"));
        // Starts as a refusal so that the loop runs at least once. Each attempt needs a new
        // connection, because a refused one is closed.
        THttpResponse late{http::status::service_unavailable, 11};
        // The server sees the first idle once its write has ended.
        for (int attempt = 0; attempt < 50 && late.result() != http::status::ok; ++attempt) {
          auto next = co_await AsyncConnect(port);
          late = co_await AsyncExchange(next, Request("/4"));
          if (late.result() != http::status::ok) co_await AsyncPause(10ms);
        }
        co_return std::tuple{refused, thirdClosed, co_await AsyncClosedByServer(first), late};
      }(server.Port()));
  EXPECT_EQ(refusal.result(), http::status::service_unavailable);
  EXPECT_FALSE(refusal.keep_alive());
  EXPECT_TRUE(refusedClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_EQ(admitted.body(), "GET /4 ");
  // The requests /1 and /4. The refused ones did not reach the handler.
  EXPECT_EQ(FHandled, 2);
}

// One address cannot take the server: beyond its share its connections get
// 503, and another address is still served.
TEST_F(THttpServerTest, OneClientAddressGetsItsShareOfConnectionsAndNoMore) {
  constexpr std::size_t Flood = DefaultHttpConnectionsPerClient + 16;
  auto options = Options();
  // Leaves room for the whole flood, so a refusal comes from the share of one address and not from
  // a full server. The 16 places the flood cannot take remain for the other client.
  options.Limits.MaxConnections = Flood;
  THttpServer server(*FLoop, options, Echo());
  server.Start();
  const auto [refused, other] =
      Run([](std::uint16_t port) -> TTask<std::pair<std::size_t, THttpResponse>> {
        std::vector<beast::tcp_stream> flood;
        for (std::size_t i = 0; i < Flood; ++i)
          flood.push_back(co_await AsyncConnect(port, "127.0.0.2"));
        std::size_t unavailable = 0;
        // Asks only on the connections opened after the share was used up. The earlier ones stay
        // open in the vector, silent, and go on holding their places.
        for (std::size_t i = DefaultHttpConnectionsPerClient; i < Flood; ++i) {
          const auto response = co_await AsyncExchange(flood[i], Request("/flood"));
          if (response.result() == http::status::service_unavailable) ++unavailable;
        }
        auto scraper = co_await AsyncConnect(port, "127.0.0.3");
        co_return std::pair{unavailable, co_await AsyncExchange(scraper, Request("/metrics"))};
      }(server.Port()));
  EXPECT_EQ(refused, Flood - DefaultHttpConnectionsPerClient);
  EXPECT_EQ(other.body(), "GET /metrics ");
}

// Half a header holds a connection no longer than the header time-out, a
// flood of them included, and a keep-alive connection waits for its next
// request no longer than the idle time-out.
TEST_F(THttpServerTest, ASlowClientFloodIsClosedAfterTheHeaderTimeout) {
  auto options = Options();
  options.Limits.HeaderTimeout = 300ms;
  options.Limits.IdleTimeout = 300ms;
  // As many places as one address may take, so the flood fills the server and the scraper gets in
  // only after the time-out has emptied it.
  options.Limits.MaxConnections = DefaultHttpConnectionsPerClient;
  THttpServer server(*FLoop, options, Echo());
  server.Start();
  const auto [closed, answered, idleClosed] =
      Run([](std::uint16_t port) -> TTask<std::tuple<std::size_t, THttpResponse, bool>> {
        std::vector<beast::tcp_stream> flood;
        const std::string half = "GET / HTTP/1.1\r\nHost:";
        for (std::size_t i = 0; i < DefaultHttpConnectionsPerClient; ++i) {
          flood.push_back(co_await AsyncConnect(port, "127.0.0.2"));
          co_await asio::async_write(flood.back(), asio::buffer(half), asio::use_awaitable);
        }
        std::size_t byServer = 0;
        // The streams are looked at one after another, but their time-outs run side by side in the
        // server, so the loop takes about one time-out and not one for each stream.
        for (auto& stream : flood)
          if (co_await AsyncClosedByServer(stream)) ++byServer;
        auto scraper = co_await AsyncConnect(port, "127.0.0.3");
        auto response = co_await AsyncExchange(scraper, Request("/metrics"));
        // The scraper sends nothing after its response, so the 300 ms idle time-out closes it,
        // well before the client's 5 s.
        co_return std::tuple{byServer, response, co_await AsyncClosedByServer(scraper)};
      }(server.Port()));
  EXPECT_EQ(closed, DefaultHttpConnectionsPerClient);
  EXPECT_EQ(answered.body(), "GET /metrics ");
  EXPECT_TRUE(idleClosed);
}

// The handler first throws an exception with a message, whose text must reach the client, and then
// an int, which only a catch-all can take. The second request also shows that the server survived
// the first.
TEST_F(THttpServerTest, TurnsWhatTheHandlerRaisesIntoA500) {
  bool throwOurs = true;
  THttpServer server(*FLoop, Options(), [&](const THttpRequest&) -> TTask<THttpResponse> {
    if (throwOurs) throw Exception("the meter store is gone");
    throw 42;
    // Never reached, but it makes the lambda a coroutine, so the exceptions rise when the task is
    // awaited and not from the call itself.
    co_return THttpResponse{};
  });
  server.Start();
  auto response = Get(server, Request("/"));
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_NE(response.body().find("the meter store is gone"), std::string::npos);

  throwOurs = false;
  response = Get(server, Request("/"));
  EXPECT_EQ(response.result(), http::status::internal_server_error);
}

TEST_F(THttpServerTest, StopClosesEveryConnectionAndTheListener) {
  THttpServer server(*FLoop, Options(), Echo());
  server.Start();
  const auto port = server.Port();
  const auto [closed, refused] =
      Run([](THttpServer& s, std::uint16_t p) -> TTask<std::pair<bool, bool>> {
        auto idle = co_await AsyncConnect(p);
        co_await AsyncExchange(idle, Request("/"));
        // Stop is called from a coroutine on the server's own loop while a connection waits for
        // its next request.
        s.Stop();
        const bool wasClosed = co_await AsyncClosedByServer(idle);
        // Built by hand because AsyncConnect would throw on a refused connection, and the refusal
        // is the result wanted here.
        beast::tcp_stream late(co_await asio::this_coro::executor);
        late.expires_after(ClientDeadline);
        const auto [error] = co_await late.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), NoThrow);
        co_return std::pair{wasClosed, error == asio::error::connection_refused};
      }(server, port));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(refused);
}

TEST_F(THttpServerTest, RefusesToOpenNamingTheAddress) {
  // This acceptor is bound and listening from its construction and lives to the end of the test,
  // so its port stays taken.
  tcp::acceptor taken(FLoop->Context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  // Messages are compared whole, so the address must appear as it was given. "localhost" fails for
  // being a name, whatever the state of its port.
  const struct {
    std::string Address;
    std::uint16_t Port;
    std::string Message;
  } cases[] = {
      {"127.0.0.1", port,
       "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {"localhost", 9464, "cannot listen on localhost:9464: not an IP address"},
  };
  for (const auto& c : cases) {
    auto options = Options();
    options.Address = c.Address;
    options.Port = c.Port;
    try {
      THttpServer server(*FLoop, options, Echo());
      ADD_FAILURE() << "opened " << c.Address;
    } catch (const ETzHttp& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

}  // namespace
}  // namespace tezora
