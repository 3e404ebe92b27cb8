#pragma once

// gzip of response bodies by libdeflate, off the event loop.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "link/uEventLoop.h"
#include "protocol/uTezoraException.h"

namespace tezora {

// libdeflate could not compress (it ran out of memory).
class ETzGzip : public Exception {
 public:
  using Exception::Exception;
};

// libdeflate's fastest level, which takes half the time of zlib's fastest
// and compresses better: a scrape's text shrinks more than tenfold even so.
inline constexpr int GzipLevel = 1;

// `text` as one gzip member (some clients read only the first of several).
// Raises ETzGzip.
[[nodiscard]] std::string Gzip(std::string_view text, int level = GzipLevel);

// Threads that compress, and bodies being compressed or waiting for one of
// them at most.
inline constexpr std::size_t GzipThreads = 2;
inline constexpr std::size_t MaxGzips = 4;

// Gzips bodies on threads of its own, so that a large one does not hold the
// event loop while its meters wait.
class TGzipPool {
 public:
  TGzipPool() = default;
  TGzipPool(const TGzipPool&) = delete;
  TGzipPool& operator=(const TGzipPool&) = delete;

  // Replaces `body` by its gzip and returns true; returns false and leaves
  // it when MaxGzips bodies are under way already. Call on the loop's
  // thread; raises ETzGzip.
  [[nodiscard]] TTask<bool> AsyncGzip(std::string& body);

 private:
  boost::asio::thread_pool FThreads{GzipThreads};
  std::size_t FInFlight = 0;  // of the loop's thread
};

}  // namespace tezora
