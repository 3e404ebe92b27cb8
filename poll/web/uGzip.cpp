#include "uGzip.h"

#include <algorithm>
#include <limits>

#include <zlib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 takes the operator delete of Asio's coroutine frames, inlined here,
// for one that does not match their allocation; it does.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tezora {

namespace {

// A window of 2^15 bytes, and 16 more for a gzip header rather than zlib's.
constexpr int GzipWindowBits = 15 + 16;
constexpr int MemoryLevel = 8;

class TDeflate {
 public:
  explicit TDeflate(int level) {
    if (deflateInit2(&FStream, level, Z_DEFLATED, GzipWindowBits, MemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      throw ETzGzip("zlib could not start to compress a response");
  }
  ~TDeflate() { deflateEnd(&FStream); }
  TDeflate(const TDeflate&) = delete;
  TDeflate& operator=(const TDeflate&) = delete;

  std::string Compress(std::string_view text) {
    std::string out(deflateBound(&FStream, static_cast<uLong>(text.size())), '\0');
    FStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    FStream.next_out = reinterpret_cast<Bytef*>(out.data());
    constexpr std::size_t most = std::numeric_limits<uInt>::max();
    int status = Z_OK;
    while (status == Z_OK) {
      const std::size_t left = text.size() - FStream.total_in;
      FStream.avail_in = static_cast<uInt>(std::min(left, most));
      FStream.avail_out = static_cast<uInt>(std::min(out.size() - FStream.total_out, most));
      status = deflate(&FStream, left <= most ? Z_FINISH : Z_NO_FLUSH);
    }
    if (status != Z_STREAM_END) throw ETzGzip("zlib could not compress a response");
    out.resize(FStream.total_out);
    return out;
  }

 private:
  z_stream FStream{};
};

TTask<std::string> AsyncCompress(std::string body, int level) {
  co_return Gzip(body, level);
}

// Counts a body under way for as long as it lives.
class TInFlight {
 public:
  explicit TInFlight(std::size_t& count) : FCount(count) { ++FCount; }
  ~TInFlight() { --FCount; }
  TInFlight(const TInFlight&) = delete;
  TInFlight& operator=(const TInFlight&) = delete;

 private:
  std::size_t& FCount;
};

}  // namespace

std::string Gzip(std::string_view text, int level) {
  TDeflate deflate(level);
  return deflate.Compress(text);
}

TTask<bool> TGzipPool::AsyncGzip(std::string& body) {
  if (FInFlight >= MaxGzips) co_return false;
  const TInFlight count(FInFlight);
  body = co_await boost::asio::co_spawn(FThreads, AsyncCompress(std::move(body), GzipLevel),
                                        boost::asio::use_awaitable);
  co_return true;
}

}  // namespace tezora
