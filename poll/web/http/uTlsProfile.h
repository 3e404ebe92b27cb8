#pragma once

// The TLS settings of the HTTP endpoint, as the "intermediate" profile of
// common server guidance has them: TLS 1.2 and 1.3 only; for 1.2 only ECDHE
// key exchange with AEAD suites, so that every session has forward secrecy;
// OpenSSL's default 1.3 suites; the client's order of suites; no compression
// and no renegotiation; the curves X25519, P-256 and P-384.

#include <openssl/ssl.h>

namespace tezora {

// Sets those on a server's context, before its certificate or after. Raises
// ETzHttp when OpenSSL refuses one of them.
void UseIntermediateProfile(SSL_CTX* context);

}  // namespace tezora
