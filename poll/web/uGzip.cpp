#include "poll/web/uGzip.h"

#include <memory>

#include <libdeflate.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/uScopedCount.h"

namespace tezora {

namespace {

class TCompressor {
 public:
  explicit TCompressor(int level) : FCompressor(libdeflate_alloc_compressor(level)) {
    if (FCompressor == nullptr) throw ETzGzip("libdeflate could not start to compress a response");
  }
  ~TCompressor() { libdeflate_free_compressor(FCompressor); }
  TCompressor(const TCompressor&) = delete;
  TCompressor& operator=(const TCompressor&) = delete;

  // The bound is about the text's size, and a scrape shrinks tenfold: the
  // buffer is left unfilled, so that the pages it does not use are never
  // touched, and the body keeps only what it uses.
  std::string Compress(std::string_view text) {
    const std::size_t bound = libdeflate_gzip_compress_bound(FCompressor, text.size());
    const auto out = std::make_unique_for_overwrite<char[]>(bound);
    const std::size_t size =
        libdeflate_gzip_compress(FCompressor, text.data(), text.size(), out.get(), bound);
    if (size == 0) throw ETzGzip("libdeflate could not compress a response");
    return {out.get(), size};
  }

 private:
  libdeflate_compressor* FCompressor;
};

TTask<std::string> AsyncCompress(std::string body, int level) {
  co_return Gzip(body, level);
}

}  // namespace

std::string Gzip(std::string_view text, int level) {
  TCompressor compressor(level);
  return compressor.Compress(text);
}

TTask<bool> TGzipPool::AsyncGzip(std::string& body) {
  if (FInFlight >= MaxGzips) co_return false;
  const TScopedCount count(FInFlight);
  body = co_await boost::asio::co_spawn(FThreads, AsyncCompress(std::move(body), GzipLevel),
                                        boost::asio::use_awaitable);
  co_return true;
}

}  // namespace tezora
