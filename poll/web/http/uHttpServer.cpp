#include "poll/web/http/uHttpServer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/uBoundedFile.h"
#include "common/uEndpointText.h"
#include "poll/web/http/uTlsProfile.h"

namespace tezora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TTlsStream = asio::ssl::stream<beast::tcp_stream>;
using TClock = std::chrono::steady_clock;

namespace {

constexpr auto NoThrow = asio::as_tuple(asio::use_awaitable);

// How long a refused connection may take to send its request and to take
// its 503.
constexpr std::chrono::milliseconds RefusalTimeout{2000};

// The server's TLS context of the certificate chain and key in `files`, read
// now within their bound, regular files only; raises ETzHttp when one cannot be
// read or they do not match.
std::shared_ptr<asio::ssl::context> MakeTlsContext(const TTlsFiles& files) {
  const auto file = [](const std::filesystem::path& path, const char* what, auto use) {
    const std::string cannot = std::string("cannot use the TLS ") + what + " ";
    try {
      const std::string text = ReadBoundedFile(path, MaxKeyFileBytes, TFileKinds::Regular);
      use(asio::buffer(text));
    } catch (const ETzFileRead& e) {
      throw ETzHttp(cannot + e.Message());
    } catch (const boost::system::system_error& e) {
      throw ETzHttp(cannot + path.string() + ": " + e.code().message());
    }
  };
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  UseIntermediateProfile(tls->native_handle());
  file(files.Cert, "certificate", [&](asio::const_buffer pem) { tls->use_certificate_chain(pem); });
  file(files.Key, "key",
       [&](asio::const_buffer pem) { tls->use_private_key(pem, asio::ssl::context::pem); });
  return tls;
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

// The peer's address as text, an IPv4 one mapped into IPv6 as IPv4;
// nothing when the connection is already gone.
std::optional<std::string> ClientAddress(const tcp::socket& socket) {
  beast::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return std::nullopt;
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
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

struct THttpServer::TImpl {
  TImpl(TEventLoop& loop, THttpOptions options, THandler handler)
      : Options(std::move(options)),
        Handler(std::move(handler)),
        Acceptor(loop.Context),
        Auth(Options.MaxPasswordChecks) {}

  struct TConnection {
    beast::tcp_stream* Stream = nullptr;  // set once the session runs
    std::string Client;
    // Since when it waits for its next request, once it has had a response.
    std::optional<TClock::time_point> IdleSince;
  };

  THttpOptions Options;
  THandler Handler;
  tcp::acceptor Acceptor;
  // New connections take the one of the time they are accepted.
  std::shared_ptr<asio::ssl::context> Tls;
  std::uint16_t BoundPort = 0;
  TBasicAuth Auth;

  // Every connection being served, by number, and their count by address.
  std::map<std::uint64_t, TConnection> Connections;
  std::map<std::string, std::size_t> PerClient;
  // Those being answered 503.
  std::map<std::uint64_t, beast::tcp_stream*> Refused;
  std::uint64_t NextConnection = 0;
  bool Stopped = false;

  void Open();
  void Stop();
  // Makes room for a connection from `client`, closing an idle one if need
  // be; false when there is none to close.
  bool Admit(const std::string& client);
  bool CloseLongestIdle(const std::string* client);
  void Release(std::uint64_t id);
  // All hold the server to their end: the loop may run them after the
  // THttpServer is gone.
  static TTask<> AsyncAccept(std::shared_ptr<TImpl> self);
  template <typename TStream>
  static void Spawn(const std::shared_ptr<TImpl>& self, tcp::socket socket,
                    std::optional<std::string> admitted);
  template <typename TStream>
  // `tls` lives as long as the session's stream.
  static TTask<> AsyncSession(std::shared_ptr<TImpl> self, std::uint64_t id, TStream stream,
                              std::shared_ptr<asio::ssl::context> tls);
  template <typename TStream>
  static TTask<> AsyncRefuse(std::shared_ptr<TImpl> self, std::uint64_t id, TStream stream,
                             std::shared_ptr<asio::ssl::context> tls);
  TTask<THttpResponse> AsyncRespond(const THttpRequest& request, const std::string& client);
};

void THttpServer::TImpl::Open() {
  const std::string where = EndpointText(Options.Address, Options.Port);
  beast::error_code error;
  const auto address = asio::ip::make_address(Options.Address, error);
  if (error) throw ETzHttp("cannot listen on " + where + ": not an IP address");
  try {
    const tcp::endpoint endpoint(address, Options.Port);
    Acceptor.open(endpoint.protocol());
    Acceptor.set_option(tcp::acceptor::reuse_address(true));
    Acceptor.bind(endpoint);
    Acceptor.listen(asio::socket_base::max_listen_connections);
    BoundPort = Acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw ETzHttp("cannot listen on " + where + ": " + e.code().message());
  }
  if (Options.Tls) Tls = MakeTlsContext(*Options.Tls);
}

void THttpServer::TImpl::Stop() {
  Stopped = true;
  Auth.Stop();
  beast::error_code ignored;
  Acceptor.close(ignored);
  for (const auto& [id, connection] : Connections)
    if (connection.Stream != nullptr) connection.Stream->close();
  for (const auto& [id, stream] : Refused) stream->close();
}

bool THttpServer::TImpl::Admit(const std::string& client) {
  const auto count = PerClient.find(client);
  if (count != PerClient.end() && count->second >= Options.Limits.MaxConnectionsPerClient &&
      !CloseLongestIdle(&client))
    return false;
  return Connections.size() < Options.Limits.MaxConnections || CloseLongestIdle(nullptr);
}

// Closes the connection of `client` (of any client when null) that has waited
// longest for its next request.
bool THttpServer::TImpl::CloseLongestIdle(const std::string* client) {
  auto longest = Connections.end();
  for (auto it = Connections.begin(); it != Connections.end(); ++it) {
    const TConnection& connection = it->second;
    if (!connection.IdleSince || (client != nullptr && connection.Client != *client)) continue;
    if (longest == Connections.end() || *connection.IdleSince < *longest->second.IdleSince)
      longest = it;
  }
  if (longest == Connections.end()) return false;
  beast::tcp_stream* stream = longest->second.Stream;
  Release(longest->first);
  stream->close();
  return true;
}

void THttpServer::TImpl::Release(std::uint64_t id) {
  const auto found = Connections.find(id);
  if (found == Connections.end()) return;
  const auto count = PerClient.find(found->second.Client);
  if (count != PerClient.end() && --count->second == 0) PerClient.erase(count);
  Connections.erase(found);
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
    auto client = ClientAddress(socket);
    if (!client) continue;  // gone already
    std::optional<std::string> admitted;
    if (self->Admit(*client))
      admitted = std::move(client);
    else if (self->Refused.size() >= MaxRefusedConnections)
      continue;  // closed without a word
    if (self->Tls)
      Spawn<TTlsStream>(self, std::move(socket), std::move(admitted));
    else
      Spawn<beast::tcp_stream>(self, std::move(socket), std::move(admitted));
  }
}

// Serves the connection of the `admitted` client, or answers it 503 when it
// was not.
template <typename TStream>
void THttpServer::TImpl::Spawn(const std::shared_ptr<TImpl>& self, tcp::socket socket,
                               std::optional<std::string> admitted) {
  const auto id = self->NextConnection++;
  beast::tcp_stream transport(std::move(socket));
  auto tls = self->Tls;
  auto stream = [&] {
    if constexpr (std::is_same_v<TStream, TTlsStream>)
      return TTlsStream(std::move(transport), *tls);
    else
      return std::move(transport);
  }();
  const auto executor = self->Acceptor.get_executor();
  if (!admitted) {
    self->Refused.emplace(id, nullptr);
    asio::co_spawn(executor, AsyncRefuse(self, id, std::move(stream), std::move(tls)),
                   asio::detached);
    return;
  }
  ++self->PerClient[*admitted];
  self->Connections.emplace(id, TConnection{nullptr, std::move(*admitted), std::nullopt});
  asio::co_spawn(executor, AsyncSession(self, id, std::move(stream), std::move(tls)),
                 asio::detached);
}

// Reads what comes (a short wait) so that the client's request is not cut
// off, answers 503 and closes.
template <typename TStream>
TTask<> THttpServer::TImpl::AsyncRefuse(std::shared_ptr<TImpl> self, std::uint64_t id,
                                        TStream stream,
                                        std::shared_ptr<asio::ssl::context> /*tls*/) {
  auto& transport = beast::get_lowest_layer(stream);
  struct TSlot {
    TImpl& Server;
    std::uint64_t Id;
    ~TSlot() { Server.Refused.erase(Id); }
  } slot{*self, id};
  if (self->Stopped) co_return;
  self->Refused[id] = &transport;
  transport.expires_after(RefusalTimeout);
  if (!co_await AsyncHandshake(stream)) co_return;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
      self->Options.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  const auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, NoThrow);
  if (readError || self->Stopped) co_return;
  THttpResponse response = PlainResponse(http::status::service_unavailable, parser.get().version(),
                                         "too many connections");
  response.keep_alive(false);
  response.prepare_payload();
  const auto [writeError, written] = co_await http::async_write(stream, response, NoThrow);
  if (writeError || self->Stopped) co_return;
  co_await AsyncShutdown(stream);
}

template <typename TStream>
TTask<> THttpServer::TImpl::AsyncSession(std::shared_ptr<TImpl> self, std::uint64_t id,
                                         TStream stream,
                                         std::shared_ptr<asio::ssl::context> /*tls*/) {
  auto& transport = beast::get_lowest_layer(stream);
  struct TSlot {
    TImpl& Server;
    std::uint64_t Id;
    ~TSlot() { Server.Release(Id); }
  } slot{*self, id};
  const auto connection = self->Connections.find(id);
  if (self->Stopped || connection == self->Connections.end()) co_return;
  connection->second.Stream = &transport;
  const std::string client = connection->second.Client;
  // Whether this connection is still served: Stop and the making of room
  // close it. While it is, `connection` stays valid.
  const auto served = [&] { return !self->Stopped && self->Connections.contains(id); };

  const auto& options = self->Options;
  transport.expires_after(options.Limits.HeaderTimeout);
  if (!co_await AsyncHandshake(stream)) co_return;

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Idle between two requests: the first connection to close when
      // another one needs room.
      connection->second.IdleSince = TClock::now();
      transport.expires_after(options.Limits.IdleTimeout);
      const auto [idleError, arrived] =
          co_await stream.async_read_some(buffer.prepare(options.MaxHeaderBytes), NoThrow);
      if (idleError || !served()) co_return;
      buffer.commit(arrived);
      connection->second.IdleSince.reset();
    }
    if (!first) transport.expires_after(options.Limits.HeaderTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options.MaxBodyBytes);
    const auto [readError, read] = co_await http::async_read(stream, buffer, parser, NoThrow);
    if (!served()) co_return;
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
      response = co_await self->AsyncRespond(request, client);
      if (!served()) co_return;
      FrameResponse(request, response);
      keepAlive = request.keep_alive();
    }
    transport.expires_after(options.Limits.IdleTimeout);
    const auto [writeError, written] = co_await http::async_write(stream, response, NoThrow);
    if (writeError || !served()) co_return;
    if (!keepAlive) break;
  }
  transport.expires_after(options.Limits.HeaderTimeout);
  co_await AsyncShutdown(stream);
}

TTask<THttpResponse> THttpServer::TImpl::AsyncRespond(const THttpRequest& request,
                                                      const std::string& client) {
  const auto verdict = co_await Auth.AsyncCheck(request[http::field::authorization], client);
  switch (verdict.Verdict) {
    case TAuthVerdict::Allowed:
      break;
    case TAuthVerdict::Refused: {
      auto response = PlainResponse(http::status::unauthorized, request.version(), "unauthorized");
      response.set(http::field::www_authenticate, "Basic realm=\"tezora-poll\"");
      co_return response;
    }
    case TAuthVerdict::Throttled:
    case TAuthVerdict::Busy: {
      const bool throttled = verdict.Verdict == TAuthVerdict::Throttled;
      auto response = PlainResponse(
          throttled ? http::status::too_many_requests : http::status::service_unavailable,
          request.version(),
          throttled ? "too many failed logins" : "too many logins being checked");
      response.set(http::field::retry_after, std::to_string(verdict.RetryAfter.count()));
      co_return response;
    }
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
  F->Auth.SetUsers(F->Options.Users);
}

THttpServer::~THttpServer() {
  F->Stop();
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
  F->Auth.SetUsers(std::move(users));
}

THttpServer::TPreparedTls THttpServer::PrepareTls() const {
  if (!F->Options.Tls) return nullptr;
  return MakeTlsContext(*F->Options.Tls);
}

void THttpServer::CommitTls(TPreparedTls tls) {
  if (tls) F->Tls = std::move(tls);
}

}  // namespace tezora
