/*
 * Moves bytes over a TCP socket or a serial port. Waiting reads and writes go through two
 * templates that serve both devices: each hands a deferred Asio operation to RaceDeadline, which
 * yields the operation's error code, or nothing when the deadline wins. The immediate TCP
 * operations call the socket directly and count would_block as success, which relies on the socket
 * having been made non-blocking after connecting.
 */
#include "link/uLine.h"

#include <algorithm>
#include <array>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "link/uSerialDevice.h"

namespace tezora {

namespace {

// Bytes that arrive behind the terminator stay in `input`, so a later call may complete from them
// without reading. `input`, `stream` and `timer` are held by reference and must outlive the task.
template <typename TStream>
TTask<std::optional<boost::system::error_code>> ReadStreamUntil(
    TStream& stream, std::string& input, const std::string& terminator, std::size_t cap,
    boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) {
  return RaceDeadline(boost::asio::async_read_until(stream, boost::asio::dynamic_buffer(input, cap),
                                                    terminator, boost::asio::deferred),
                      timer, deadline);
}

// The buffer only refers to `bytes`, so the caller keeps them alive until the task has ended.
template <typename TStream>
TTask<std::optional<boost::system::error_code>> WriteStream(
    TStream& stream, std::string_view bytes, boost::asio::steady_timer& timer,
    std::chrono::steady_clock::time_point deadline) {
  return RaceDeadline(
      boost::asio::async_write(stream, boost::asio::buffer(bytes), boost::asio::deferred), timer,
      deadline);
}

}  // namespace

TTask<std::optional<boost::system::error_code>> TTcpLine::ReadUntil(
    std::string& input, const std::string& terminator, std::size_t cap,
    boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) {
  return ReadStreamUntil(Socket, input, terminator, cap, timer, deadline);
}

TTask<std::optional<boost::system::error_code>> TTcpLine::WriteAll(
    std::string_view bytes, boost::asio::steady_timer& timer,
    std::chrono::steady_clock::time_point deadline) {
  return WriteStream(Socket, bytes, timer, deadline);
}

std::size_t TTcpLine::WriteNow(std::string_view bytes, boost::system::error_code& ec) noexcept {
  const std::size_t n = Socket.write_some(boost::asio::buffer(bytes), ec);
  // A full send buffer is no failure: the caller learns from the count, possibly 0, what is still
  // to be sent.
  if (ec == boost::asio::error::would_block) ec = {};
  return n;
}

void TTcpLine::ReadNow(std::string& input, std::size_t cap,
                       boost::system::error_code& ec) noexcept {
  std::size_t left = Socket.available(ec);
  while (left > 0 && !ec && input.size() < cap) {
    const std::size_t at = input.size();
    // Room is made first and cut back to what was read. With 10 bytes held, a cap of 16 and 20
    // waiting, `input` grows to 16, takes at most 6, and the rest stays in the socket.
    input.resize(std::min(cap, at + left));
    const std::size_t n =
        Socket.read_some(boost::asio::buffer(input.data() + at, input.size() - at), ec);
    // After an error n is 0, so this removes the unfilled bytes.
    input.resize(at + n);
    left -= std::min(n, left);
  }
  if (ec == boost::asio::error::would_block) ec = {};
}

void TTcpLine::Discard(boost::system::error_code& ec) noexcept {
  // Only what has arrived by now: a meter that streams without end must not
  // keep this loop going.
  std::size_t left = Socket.available(ec);
  std::array<char, 4096> scratch{};
  while (left > 0 && !ec) {
    const std::size_t n =
        Socket.read_some(boost::asio::buffer(scratch, std::min(left, scratch.size())), ec);
    // With 10000 bytes waiting and full reads, the rounds take 4096, 4096 and 1808.
    left -= std::min(n, left);
  }
  if (ec == boost::asio::error::would_block) ec = {};
}

void TTcpLine::Close() noexcept {
  boost::system::error_code ignored;
  // Shutdown fails on a socket that never connected; the error is dropped and the close follows
  // regardless.
  if (Socket.is_open()) Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  Socket.close(ignored);
}

TSerialLine::TSerialLine(boost::asio::io_context& context, const std::string& path,
                         const TSerialSettings& settings)
    : FPort(context) {
  // If this raises, the already constructed FPort is destroyed with the unfinished object, which
  // closes the device.
  OpenSerialDevice(FPort, path, settings);
}

TTask<std::optional<boost::system::error_code>> TSerialLine::ReadUntil(
    std::string& input, const std::string& terminator, std::size_t cap,
    boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) {
  return ReadStreamUntil(FPort, input, terminator, cap, timer, deadline);
}

TTask<std::optional<boost::system::error_code>> TSerialLine::WriteAll(
    std::string_view bytes, boost::asio::steady_timer& timer,
    std::chrono::steady_clock::time_point deadline) {
  return WriteStream(FPort, bytes, timer, deadline);
}

void TSerialLine::Discard(boost::system::error_code& ec) noexcept {
  // The caller is told of no failure here, as DiscardSerialInput is given no error code to fill.
  ec = {};
  DiscardSerialInput(FPort);
}

void TSerialLine::Close() noexcept {
  // Closing the device also gives up its lock.
  boost::system::error_code ignored;
  FPort.close(ignored);
}

}  // namespace tezora
