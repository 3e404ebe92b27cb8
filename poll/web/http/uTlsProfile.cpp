#include "poll/web/http/uTlsProfile.h"

#include <string>

#include "poll/web/http/uHttpServer.h"

namespace tezora {

namespace {

constexpr const char* Tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* Tls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* Curves = "X25519:prime256v1:secp384r1";

void Require(long result, const std::string& what) {
  if (result != 1) throw ETzHttp("OpenSSL refuses the TLS setting of " + what);
}

}  // namespace

void UseIntermediateProfile(SSL_CTX* context) {
  Require(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION), "the lowest version");
  Require(SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION), "the highest version");
  Require(SSL_CTX_set_cipher_list(context, Tls12Suites), "the TLS 1.2 suites");
  Require(SSL_CTX_set_ciphersuites(context, Tls13Suites), "the TLS 1.3 suites");
  Require(SSL_CTX_set1_groups_list(context, Curves), "the curves");
  SSL_CTX_clear_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
}

}  // namespace tezora
