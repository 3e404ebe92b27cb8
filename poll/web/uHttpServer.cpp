#include "uHttpServer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

// ---- The only platform-specific call of the HTTP endpoint: bcrypt. ----
// libxcrypt's crypt_rn (glibc systems, package libcrypt-dev); another system
// needs another bcrypt here.
#include <crypt.h>
// -----------------------------------------------------------------------

#include "uBcryptHash.h"
#include "uEndpointText.h"

namespace tezora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TTlsStream = asio::ssl::stream<beast::tcp_stream>;

namespace {

constexpr auto NoThrow = asio::as_tuple(asio::use_awaitable);

// Successful checks remembered at most; past it the cache starts again.
constexpr std::size_t MaxCachedCredentials = 1024;

// A well-formed hash that no password matches, as costly to check as the
// dearest of `users`, so that an unknown user takes as long as a known one.
std::string DummyHash(const std::map<std::string, std::string>& users) {
  int cost = 10;
  if (!users.empty()) {
    cost = 4;
    for (const auto& [user, hash] : users) cost = std::max(cost, BcryptCost(hash).value_or(4));
  }
  return UnmatchableBcryptHash(cost);
}

// The server's TLS context of the certificate chain and key in `files`, read
// now; raises EHttp when one cannot be read or they do not match.
std::shared_ptr<asio::ssl::context> MakeTlsContext(const TTlsFiles& files) {
  const auto file = [](const std::filesystem::path& path, const char* what, auto use) {
    try {
      use(path.string());
    } catch (const boost::system::system_error& e) {
      throw EHttp(std::string("cannot use the TLS ") + what + " " + path.string() + ": " +
                  e.code().message());
    }
  };
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  file(files.Cert, "certificate",
       [&](const std::string& path) { tls->use_certificate_chain_file(path); });
  file(files.Key, "key",
       [&](const std::string& path) { tls->use_private_key_file(path, asio::ssl::context::pem); });
  return tls;
}

struct TCredentials {
  std::string User;
  std::string Password;
};

// "Basic base64(user:password)"; nothing when the header is anything else.
std::optional<TCredentials> BasicCredentials(std::string_view header) {
  constexpr std::string_view Scheme = "basic ";
  if (header.size() <= Scheme.size() || !beast::iequals(header.substr(0, Scheme.size()), Scheme))
    return std::nullopt;
  std::string_view encoded = header.substr(Scheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0 ||
      encoded.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                   reinterpret_cast<const unsigned char*>(encoded.data()),
                                   static_cast<int>(encoded.size()));
  if (size < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  std::size_t padding = 0;
  while (padding < 3 && encoded[encoded.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(size) - padding);
  const auto colon = decoded.find(':');
  // crypt reads C strings: a NUL would cut the password short.
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
  return TCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// SHA-256 of user, password and hash: the cache holds no password.
std::string CacheKey(const TCredentials& credentials, const std::string& hash) {
  std::string input = credentials.User;
  input += '\0';
  input += credentials.Password;
  input += '\0';
  input += hash;
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned size = 0;
  if (EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1)
    throw EHttp("SHA-256 is not available");
  digest.resize(size);
  return digest;
}

TTask<bool> AsyncCheckBcrypt(std::string password, std::string hash) {
  co_return CheckBcrypt(password, hash);
}

THttpResponse PlainResponse(http::status status, unsigned version, std::string text) {
  THttpResponse response(status, version);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text) + "\n";
  return response;
}

// A request the parser refused: its answer, or nothing when the connection
// just ends (closed, timed out, cut short).
std::optional<THttpResponse> ParseFailure(const beast::error_code& error) {
  if (error == http::error::header_limit)
    return PlainResponse(http::status::request_header_fields_too_large, 11,
                         "request header too large");
  if (error == http::error::body_limit)
    return PlainResponse(http::status::payload_too_large, 11, "request body too large");
  if (error.category() == http::make_error_code(http::error::end_of_stream).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message)
    return PlainResponse(http::status::bad_request, 11, "bad request");
  return std::nullopt;
}

TTask<bool> AsyncHandshake(beast::tcp_stream&) {
  co_return true;
}

TTask<bool> AsyncHandshake(TTlsStream& stream) {
  const auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, NoThrow);
  co_return !error;
}

// Ends the response, then reads and drops what the client still sends until
// it closes (within the stream's deadline): closing a socket with unread
// bytes (a refused body) resets the connection, and the client may lose the
// answer with it.
TTask<> AsyncShutdown(beast::tcp_stream& stream) {
  beast::error_code error;
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
  char chunk[4096];
  while (!error)
    std::tie(error, std::ignore) = co_await stream.async_read_some(asio::buffer(chunk), NoThrow);
}

TTask<> AsyncShutdown(TTlsStream& stream) {
  co_await stream.async_shutdown(NoThrow);
}

}  // namespace

void FrameResponse(const THttpRequest& request, THttpResponse& response) {
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  // HEAD keeps the Content-Length of the body that GET gets, never the body;
  // left in, it would be read as the start of the next response.
  if (request.method() == http::verb::head) response.body().clear();
}

bool CheckBcrypt(const std::string& password, const std::string& hash) {
  if (!IsBcryptHash(hash) || password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  return result != nullptr && std::strlen(result) == BcryptHashSize &&
         CRYPTO_memcmp(result, hash.data(), BcryptHashSize) == 0;
}

struct THttpServer::TImpl {
  TImpl(TEventLoop& loop, THttpOptions options, THandler handler)
      : Options(std::move(options)), Handler(std::move(handler)), Acceptor(loop.Context) {}

  THttpOptions Options;
  THandler Handler;
  tcp::acceptor Acceptor;
  // New connections take the one of the time they are accepted.
  std::shared_ptr<asio::ssl::context> Tls;
  std::uint16_t BoundPort = 0;

  // Every connection being served, by number; the stream is set once the
  // session runs, so that Stop can close it.
  std::map<std::uint64_t, beast::tcp_stream*> Connections;
  std::uint64_t NextConnection = 0;
  bool Stopped = false;

  std::mutex AuthMutex;  // SetUsers may come from another thread
  std::map<std::string, std::string> Users;
  std::string Dummy;
  std::set<std::string> Cache;
  // bcrypt's one thread, away from the loop; reset by ~THttpServer.
  std::unique_ptr<asio::thread_pool> Checker = std::make_unique<asio::thread_pool>(1);

  void Open();
  void SetUsers(std::map<std::string, std::string> users);
  void Stop();
  // Both hold the server to their end: the loop may run them after the
  // THttpServer is gone.
  static TTask<> AsyncAccept(std::shared_ptr<TImpl> self);
  // `tls` lives as long as the session's stream.
  template <typename TStream>
  static TTask<> AsyncSession(std::shared_ptr<TImpl> self, std::uint64_t id, TStream stream,
                              std::shared_ptr<asio::ssl::context> tls);
  TTask<bool> AsyncAuthorized(const THttpRequest& request);
  TTask<THttpResponse> AsyncRespond(const THttpRequest& request);
};

void THttpServer::TImpl::Open() {
  const std::string where = EndpointText(Options.Address, Options.Port);
  beast::error_code error;
  const auto address = asio::ip::make_address(Options.Address, error);
  if (error) throw EHttp("cannot listen on " + where + ": not an IP address");
  try {
    const tcp::endpoint endpoint(address, Options.Port);
    Acceptor.open(endpoint.protocol());
    Acceptor.set_option(tcp::acceptor::reuse_address(true));
    Acceptor.bind(endpoint);
    Acceptor.listen(asio::socket_base::max_listen_connections);
    BoundPort = Acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw EHttp("cannot listen on " + where + ": " + e.code().message());
  }
  if (Options.Tls) Tls = MakeTlsContext(*Options.Tls);
}

void THttpServer::TImpl::SetUsers(std::map<std::string, std::string> users) {
  std::string dummy = DummyHash(users);
  const std::lock_guard lock(AuthMutex);
  Users = std::move(users);
  Dummy = std::move(dummy);
  Cache.clear();
}

void THttpServer::TImpl::Stop() {
  Stopped = true;
  beast::error_code ignored;
  Acceptor.close(ignored);
  for (const auto& [id, stream] : Connections)
    if (stream != nullptr) stream->close();
}

TTask<> THttpServer::TImpl::AsyncAccept(std::shared_ptr<TImpl> self) {
  auto& acceptor = self->Acceptor;
  while (!self->Stopped) {
    auto [error, socket] = co_await acceptor.async_accept(NoThrow);
    if (self->Stopped) break;
    if (error) {
      // Out of descriptors, a connection reset before it was taken: the
      // endpoint stays up and tries again a moment later.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(NoThrow);
      continue;
    }
    if (self->Connections.size() >= self->Options.MaxConnections) continue;  // closes the socket
    const auto id = self->NextConnection++;
    self->Connections.emplace(id, nullptr);
    beast::tcp_stream stream(std::move(socket));
    if (auto tls = self->Tls) {
      TTlsStream secured(std::move(stream), *tls);
      asio::co_spawn(acceptor.get_executor(),
                     AsyncSession(self, id, std::move(secured), std::move(tls)), asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), AsyncSession(self, id, std::move(stream), nullptr),
                     asio::detached);
    }
  }
}

template <typename TStream>
TTask<> THttpServer::TImpl::AsyncSession(std::shared_ptr<TImpl> self, std::uint64_t id,
                                         TStream stream,
                                         std::shared_ptr<asio::ssl::context> /*tls*/) {
  auto& transport = beast::get_lowest_layer(stream);
  struct TSlot {
    TImpl& Server;
    std::uint64_t Id;
    ~TSlot() { Server.Connections.erase(Id); }
  } slot{*self, id};
  if (self->Stopped) co_return;
  self->Connections[id] = &transport;

  const auto& options = self->Options;
  transport.expires_after(options.RequestTimeout);
  if (!co_await AsyncHandshake(stream)) co_return;

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options.MaxBodyBytes);
    transport.expires_after(options.RequestTimeout);
    const auto [readError, read] = co_await http::async_read(stream, buffer, parser, NoThrow);
    if (self->Stopped) co_return;
    THttpResponse response;
    bool keepAlive = false;
    if (readError) {
      auto failure = ParseFailure(readError);
      if (!failure) co_return;
      response = std::move(*failure);
      response.keep_alive(false);
      response.prepare_payload();
    } else {
      const THttpRequest request = parser.release();
      response = co_await self->AsyncRespond(request);
      if (self->Stopped) co_return;
      FrameResponse(request, response);
      keepAlive = request.keep_alive();
    }
    transport.expires_after(options.RequestTimeout);
    const auto [writeError, written] = co_await http::async_write(stream, response, NoThrow);
    if (writeError || self->Stopped) co_return;
    if (!keepAlive) break;
  }
  transport.expires_after(options.RequestTimeout);
  co_await AsyncShutdown(stream);
}

TTask<bool> THttpServer::TImpl::AsyncAuthorized(const THttpRequest& request) {
  const auto credentials = BasicCredentials(request[http::field::authorization]);
  std::string hash;
  std::string key;
  bool known = false;
  {
    const std::lock_guard lock(AuthMutex);
    if (Users.empty()) co_return true;
    if (Stopped) co_return false;
    if (!credentials) co_return false;
    const auto user = Users.find(credentials->User);
    known = user != Users.end();
    hash = known ? user->second : Dummy;
    key = CacheKey(*credentials, hash);
    if (known && Cache.contains(key)) co_return true;
  }
  // bcrypt takes tens of milliseconds by design: a success is remembered (a
  // scraper sends the same credentials every few seconds), and a check runs
  // on its own thread, one at a time, so that a flood of wrong passwords
  // slows only the other wrong passwords and never the meters' loop.
  const bool match = co_await asio::co_spawn(
      *Checker, AsyncCheckBcrypt(credentials->Password, hash), asio::use_awaitable);
  if (!match || !known) co_return false;
  const std::lock_guard lock(AuthMutex);
  if (Cache.size() >= MaxCachedCredentials) Cache.clear();
  Cache.insert(std::move(key));
  co_return true;
}

TTask<THttpResponse> THttpServer::TImpl::AsyncRespond(const THttpRequest& request) {
  if (!co_await AsyncAuthorized(request)) {
    auto response = PlainResponse(http::status::unauthorized, request.version(), "unauthorized");
    response.set(http::field::www_authenticate, "Basic realm=\"tezora-poll\"");
    co_return response;
  }
  std::string failure;
  try {
    co_return co_await Handler(request);
  } catch (const std::exception& e) {
    failure = ErrorText(e);
  } catch (...) {
    failure = "unknown error";
  }
  co_return PlainResponse(http::status::internal_server_error, request.version(),
                          "internal error: " + failure);
}

THttpServer::THttpServer(TEventLoop& loop, THttpOptions options, THandler handler)
    : F(std::make_shared<TImpl>(loop, std::move(options), std::move(handler))) {
  F->Open();
  F->SetUsers(F->Options.Users);
}

THttpServer::~THttpServer() {
  F->Stop();
  // Joins the bcrypt thread; a check it had not started is dropped with the
  // session waiting for it.
  F->Checker.reset();
}

void THttpServer::Start() {
  asio::co_spawn(F->Acceptor.get_executor(), TImpl::AsyncAccept(F), asio::detached);
}

void THttpServer::Stop() {
  F->Stop();
}

std::uint16_t THttpServer::Port() const noexcept {
  return F->BoundPort;
}

void THttpServer::SetUsers(std::map<std::string, std::string> users) {
  F->SetUsers(std::move(users));
}

THttpServer::TPreparedTls THttpServer::PrepareTls() const {
  if (!F->Options.Tls) return nullptr;
  return MakeTlsContext(*F->Options.Tls);
}

void THttpServer::CommitTls(TPreparedTls tls) {
  if (tls) F->Tls = std::move(tls);
}

}  // namespace tezora
