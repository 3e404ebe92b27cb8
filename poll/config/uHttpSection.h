#pragma once

// The HTTP section of tezora-poll's configuration: the endpoint's address,
// its users and TLS files, the limits of its connections, and whether
// /-/reload answers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "uRestartOnly.h"

namespace tezora {

struct TTlsFiles {
  std::filesystem::path Cert;
  std::filesystem::path Key;

  friend bool operator==(const TTlsFiles&, const TTlsFiles&) = default;
};

// The HTTP endpoint's connections: at most MaxConnections at once, of which
// at most MaxConnectionsPerClient from one client address; a request's header
// must arrive within HeaderTimeout, and a keep-alive connection may wait for
// its next request IdleTimeout at most.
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

// A dearer hash makes each login that is not remembered take a second or
// more of a core: a few wrong passwords would hold the endpoint.
inline constexpr int MaxBcryptCost = 12;

struct THttpSection {
  // An IP address, without brackets; by default this machine only.
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 9464;
  std::map<std::string, std::string> Users;  // basic auth: user -> bcrypt hash; none: open
  std::optional<TTlsFiles> Tls;
  THttpLimits Limits;
  bool Lifecycle = true;  // POST /-/reload; false: 403
};

// The endpoint is opened once: users and lifecycle change at a reload.
inline constexpr std::array HttpRestartOnly{
    RestartOnlyFields<THttpSection, &THttpSection::Address, &THttpSection::Port>(
        "the new listen address takes effect at restart"),
    RestartOnlyFields<THttpSection, &THttpSection::Tls>("the new TLS files take effect at restart"),
    RestartOnlyFields<THttpSection, &THttpSection::Limits>(
        "the new http settings take effect at restart"),
};

}  // namespace tezora
