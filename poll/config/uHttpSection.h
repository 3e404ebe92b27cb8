#pragma once

// The HTTP section of tezora-poll's configuration: the endpoint's address,
// its users and TLS files, the limits of its connections, and whether
// /-/reload answers.

#include <array>

#include "poll/config/uRestartOnly.h"
#include "poll/web/http/uHttpOptions.h"

namespace tezora {

// A dearer hash makes each login that is not remembered take a second or
// more of a core: a few wrong passwords would hold the endpoint.
inline constexpr int MaxBcryptCost = 12;

// The endpoint's options as the HTTP server takes them (the keys listen,
// auth, tls and http), and whether the routes answer POST /-/reload.
struct THttpSection : THttpOptions {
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
