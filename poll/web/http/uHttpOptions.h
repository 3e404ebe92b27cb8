#pragma once

// What the HTTP endpoint is opened with: its address, users, TLS files and
// the limits of its connections, with their defaults. The configuration's
// HTTP section is made of them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tezora {

struct TTlsFiles {
  std::filesystem::path Cert;
  std::filesystem::path Key;

  friend bool operator==(const TTlsFiles&, const TTlsFiles&) = default;
};

// The HTTP endpoint's connections: at most MaxConnections at once, of which
// at most MaxConnectionsPerClient from one client address; a request, header
// and body, must arrive within HeaderTimeout of its first byte (of the
// connection, for the first request); a keep-alive connection waits
// IdleTimeout at most for its next request, and a response must be taken
// within it.
inline constexpr std::size_t DefaultHttpConnections = 512;
inline constexpr std::size_t MaxHttpConnections = 65536;
inline constexpr std::size_t DefaultHttpConnectionsPerClient = 64;
inline constexpr std::chrono::milliseconds DefaultHeaderTimeout{10000};
inline constexpr std::chrono::milliseconds DefaultIdleTimeout{60000};

struct THttpLimits {
  std::size_t MaxConnections = DefaultHttpConnections;
  std::size_t MaxConnectionsPerClient = DefaultHttpConnectionsPerClient;
  std::chrono::milliseconds HeaderTimeout = DefaultHeaderTimeout;
  std::chrono::milliseconds IdleTimeout = DefaultIdleTimeout;

  friend bool operator==(const THttpLimits&, const THttpLimits&) = default;
};

// Logins being checked at once, from as many client addresses (see TBasicAuth).
inline constexpr std::size_t DefaultMaxPasswordChecks = 16;

struct THttpOptions {
  // An IP address, without brackets; by default this machine only.
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 9464;                 // 0: a free port (see THttpServer::Port)
  std::map<std::string, std::string> Users;  // basic auth: user -> bcrypt hash; none: open
  std::optional<TTlsFiles> Tls;
  THttpLimits Limits;
  std::size_t MaxPasswordChecks = DefaultMaxPasswordChecks;
  std::size_t MaxHeaderBytes = 8192;     // beyond it: 431
  std::size_t MaxBodyBytes = 64 * 1024;  // beyond it: 413
};

}  // namespace tezora
