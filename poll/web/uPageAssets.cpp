#include "poll/web/uPageAssets.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "poll/web/uEmbeddedFiles.h"
#include "poll/web/uGzip.h"
#include "poll/web/uScrapeNegotiation.h"

namespace tezora {

namespace {

namespace http = boost::beast::http;

// The files change only with the program: the best gzip is worth its time
// once, at the first use.
constexpr int AssetGzipLevel = 12;

std::vector<TPageAsset> MakeAssets() {
  std::vector<TPageAsset> assets;
  for (const TEmbeddedFile& file : PageFiles()) {
    std::string gzip = Gzip(file.Bytes, AssetGzipLevel);
    if (gzip.size() >= file.Bytes.size()) gzip.clear();
    assets.push_back(
        {file.Name, AssetContentType(file.Name), file.Bytes, file.ETag, std::move(gzip)});
  }
  return assets;
}

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

std::string_view Opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

}  // namespace

const TPageAsset* FindPageAsset(std::string_view name) {
  static const std::vector<TPageAsset> assets = MakeAssets();
  const auto found = std::ranges::find(assets, name, &TPageAsset::Name);
  return found == assets.end() ? nullptr : &*found;
}

std::string_view AssetContentType(std::string_view name) {
  struct TType {
    std::string_view Extension;
    std::string_view Type;
  };
  static constexpr std::array<TType, 4> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
  }};
  for (const TType& type : types)
    if (name.ends_with(type.Extension)) return type.Type;
  return "application/octet-stream";
}

bool MatchesETag(std::string_view ifNoneMatch, std::string_view etag) {
  // Entity tags hold no comma, so that the list splits at each one.
  while (!ifNoneMatch.empty()) {
    const auto comma = ifNoneMatch.find(',');
    const std::string_view tag = Trimmed(ifNoneMatch.substr(0, comma));
    ifNoneMatch.remove_prefix(comma == std::string_view::npos ? ifNoneMatch.size() : comma + 1);
    if (tag == "*" || (!tag.empty() && Opaque(tag) == Opaque(etag))) return true;
  }
  return false;
}

THttpResponse AssetResponse(const THttpRequest& request, const TPageAsset& asset) {
  const auto header = [&](http::field field) {
    const auto value = request[field];
    return std::string_view(value.data(), value.size());
  };
  const bool notModified = MatchesETag(header(http::field::if_none_match), asset.ETag);
  THttpResponse response{notModified ? http::status::not_modified : http::status::ok,
                         request.version()};
  response.set(http::field::etag, asset.ETag);
  response.set(http::field::cache_control, "no-cache");
  response.set(http::field::vary, "Accept, Accept-Encoding");
  response.set("Content-Security-Policy", PageSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  if (notModified) return response;
  response.set(http::field::content_type, asset.Type);
  if (!asset.Gzip.empty() && AcceptsGzip(header(http::field::accept_encoding))) {
    response.set(http::field::content_encoding, "gzip");
    response.body() = asset.Gzip;
  } else {
    response.body() = std::string(asset.Body);
  }
  return response;
}

}  // namespace tezora
