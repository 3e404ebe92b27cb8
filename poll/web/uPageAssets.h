#pragma once

// The status page for browsers and the files it loads from /assets/, as the
// routes answer them: embedded at build time, each with its type, an entity
// tag for If-None-Match, and its gzip made once.

#include <string>
#include <string_view>

#include "poll/web/http/uHttpServer.h"

namespace tezora {

// The page loads nothing but the daemon's own files, and runs no inline
// script: a name or error that a meter sends can never become code. Style
// attributes are let through, as dygraphs places its legend and labels with
// them; style elements are not.
inline constexpr std::string_view PageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page itself, served at / rather than under /assets/.
inline constexpr std::string_view PageFileName = "index.html";

struct TPageAsset {
  std::string_view Name;
  std::string_view Type;  // Content-Type
  std::string_view Body;
  std::string_view ETag;
  std::string Gzip;  // empty where gzip would not be smaller
};

// The embedded file `name`; nullptr for none.
[[nodiscard]] const TPageAsset* FindPageAsset(std::string_view name);

// The Content-Type of a file by its extension; application/octet-stream for
// an unknown one.
[[nodiscard]] std::string_view AssetContentType(std::string_view name);

// Whether an If-None-Match header names `etag` (weak comparison) or is "*".
[[nodiscard]] bool MatchesETag(std::string_view ifNoneMatch, std::string_view etag);

// 304 when the request's If-None-Match names the asset, else 200 with it,
// gzipped when the request takes gzip; with its ETag, revalidated at each
// use, and the page's security policy.
[[nodiscard]] THttpResponse AssetResponse(const THttpRequest& request, const TPageAsset& asset);

}  // namespace tezora
