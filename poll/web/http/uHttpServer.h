#pragma once

// The HTTP endpoint of tezora-poll, on Boost.Beast, on the meters' event loop.
// The server owns the transport: the listening socket, TLS, the limits that
// keep a hostile client from holding memory or connections, keep-alive and
// basic auth. What a request means is the handler's job.
//
// A request that fails basic auth gets 401 with a WWW-Authenticate header and
// nothing else; the handler never sees it (429 when its address failed too
// often, 503 when too many logins are being checked: see TBasicAuth). The
// server frames every response (FrameResponse), HEAD included, so that a
// handler writes only its meaning.
//
// Connections are shared out so that one client cannot hold the server: at
// most MaxConnectionsPerClient from one address, and when the server or the
// client is full, the connection that has waited longest for its next
// request is closed to make room; when none waits, the newcomer gets 503.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "link/uEventLoop.h"
#include "poll/web/http/uBasicAuth.h"
#include "poll/web/http/uHttpOptions.h"
#include "protocol/uTezoraException.h"

namespace boost::asio::ssl {
class context;
}

namespace tezora {

// The endpoint cannot be opened: an address in use or not of this machine,
// a certificate or key that cannot be read or does not match.
class ETzHttp : public Exception {
 public:
  using Exception::Exception;
};

using THttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using THttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Connections being answered 503 at most, besides MaxConnections; beyond it
// a newcomer is closed without a word.
inline constexpr std::size_t MaxRefusedConnections = 64;

class THttpServer {
 public:
  // Writes the response to one request that passed auth: status, headers and
  // body, as for GET when the request is HEAD. It runs on the loop's thread
  // and may co_await (a /probe reads a meter). What it raises becomes a 500
  // with a plain message.
  using THandler = std::function<TTask<THttpResponse>(const THttpRequest&)>;

  // Binds and listens; raises ETzHttp when it cannot (the message names the
  // address and says why), or when the TLS files are unusable.
  THttpServer(TEventLoop& loop, THttpOptions options, THandler handler);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Starts accepting on the loop.
  void Start();
  // Stops accepting and closes every connection; responses being written are
  // cut short. Call on the loop's thread.
  void Stop();
  // The port bound (the one chosen when Port was 0).
  [[nodiscard]] std::uint16_t Port() const noexcept;
  // Replaces the users of basic auth (a reload); an empty map turns auth off.
  // The same users keep their remembered logins.
  void SetUsers(std::map<std::string, std::string> users);

  // A reload's TLS in two steps, so that a bad file keeps the context in use:
  // PrepareTls reads the certificate and key again at the paths the server
  // was opened with (a renewed certificate; other paths wait for a restart)
  // and raises ETzHttp when they are unusable; it may run on any thread.
  // CommitTls, on the loop's thread, gives the new context to the
  // connections accepted from then on. Empty without TLS.
  using TPreparedTls = std::shared_ptr<boost::asio::ssl::context>;
  [[nodiscard]] TPreparedTls PrepareTls() const;
  void CommitTls(TPreparedTls tls);

 private:
  struct TImpl;
  std::shared_ptr<TImpl> F;
};

// What the server sets on every response before sending it: the request's
// HTTP version and keep-alive, the Content-Length of the body, and for HEAD
// no body.
void FrameResponse(const THttpRequest& request, THttpResponse& response);

}  // namespace tezora
