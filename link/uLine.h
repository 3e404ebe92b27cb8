#pragma once

// The open line of a client (uTezoraClient.h): a TCP connection or a serial
// device behind the few operations the client needs of either. The waiting
// operations honour per-operation cancellation, so that a deadline racing
// them (WithDeadline) ends only them.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/uEventLoop.h"
#include "link/uSerialSettings.h"

namespace tezora {

// An operation's result as an error code instead of an exception.
inline auto Outcome(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// `operation` raced against `timer` set to `deadline`: its result, or nothing
// when the deadline came first (or the timer was cancelled), in which case the
// operation has been cancelled and has ended.
template <typename T>
TTask<std::optional<T>> WithDeadline(TTask<T> operation, boost::asio::steady_timer& timer,
                                     std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A struct, not a variant: the operators flatten variants.
  struct TEnded {
    std::optional<T> Result;
    std::exception_ptr Error;
  };
  // An operation that raises ends the race too: the operators' race waits
  // for one that succeeds.
  auto end = [](TTask<T> inner) -> TTask<TEnded> {
    try {
      // Two statements: GCC 12 mishandles co_await inside an initializer list.
      T result = co_await std::move(inner);
      co_return TEnded{std::move(result), nullptr};
    } catch (...) {
      co_return TEnded{std::nullopt, std::current_exception()};
    }
  };
  auto expiry = [](boost::asio::steady_timer& t) -> TTask<> {
    boost::system::error_code ignored;
    co_await t.async_wait(Outcome(ignored));
  };
  timer.expires_at(deadline);
  auto result = co_await (end(std::move(operation)) || expiry(timer));
  if (result.index() == 1) co_return std::nullopt;
  TEnded& ended = std::get<0>(result);
  if (ended.Error) std::rethrow_exception(ended.Error);
  co_return std::move(ended.Result);
}

// The same race for one asynchronous operation whose first result is an
// error code (`operation` made with boost::asio::deferred), without the
// coroutines the operators spawn: the line's reads, writes and connects.
template <typename TOperation>
TTask<std::optional<boost::system::error_code>> RaceDeadline(
    TOperation operation, boost::asio::steady_timer& timer,
    std::chrono::steady_clock::time_point deadline) {
  timer.expires_at(deadline);
  auto result =
      co_await boost::asio::experimental::make_parallel_group(
          std::move(operation), timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (std::get<0>(result)[0] == 1) co_return std::nullopt;
  co_return boost::system::error_code(std::get<1>(result));
}

class TLine {
 public:
  virtual ~TLine() = default;

  [[nodiscard]] virtual bool IsOpen() const noexcept = 0;
  // Reads into `input` until it holds `terminator`, raced against `timer`
  // (RaceDeadline); not_found once it holds `cap` bytes without it.
  [[nodiscard]] virtual TTask<std::optional<boost::system::error_code>> ReadUntil(
      std::string& input, const std::string& terminator, std::size_t cap,
      boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) = 0;
  [[nodiscard]] virtual TTask<std::optional<boost::system::error_code>> WriteAll(
      std::string_view bytes, boost::asio::steady_timer& timer,
      std::chrono::steady_clock::time_point deadline) = 0;
  // Hands what the line takes of `bytes` at once, without waiting; how much.
  virtual std::size_t WriteNow(std::string_view bytes, boost::system::error_code& ec) noexcept = 0;
  // Appends to `input`, up to `cap` bytes in all, what has arrived, without waiting.
  virtual void ReadNow(std::string& input, std::size_t cap,
                       boost::system::error_code& ec) noexcept = 0;
  // Drops what has arrived by now, without waiting.
  virtual void Discard(boost::system::error_code& ec) noexcept = 0;
  virtual void Close() noexcept = 0;
};

class TTcpLine final : public TLine {
 public:
  explicit TTcpLine(boost::asio::io_context& context) : Socket(context) {}

  [[nodiscard]] bool IsOpen() const noexcept override { return Socket.is_open(); }
  [[nodiscard]] TTask<std::optional<boost::system::error_code>> ReadUntil(
      std::string& input, const std::string& terminator, std::size_t cap,
      boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) override;
  [[nodiscard]] TTask<std::optional<boost::system::error_code>> WriteAll(
      std::string_view bytes, boost::asio::steady_timer& timer,
      std::chrono::steady_clock::time_point deadline) override;
  std::size_t WriteNow(std::string_view bytes, boost::system::error_code& ec) noexcept override;
  void ReadNow(std::string& input, std::size_t cap,
               boost::system::error_code& ec) noexcept override;
  void Discard(boost::system::error_code& ec) noexcept override;
  void Close() noexcept override;

  // Connected by the client; made non-blocking, since WriteNow must not block.
  boost::asio::ip::tcp::socket Socket;
};

class TSerialLine final : public TLine {
 public:
  // Opens and locks the device (uSerialDevice.h) or raises ETzClient saying why.
  TSerialLine(boost::asio::io_context& context, const std::string& path,
              const TSerialSettings& settings);

  [[nodiscard]] bool IsOpen() const noexcept override { return FPort.is_open(); }
  [[nodiscard]] TTask<std::optional<boost::system::error_code>> ReadUntil(
      std::string& input, const std::string& terminator, std::size_t cap,
      boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) override;
  [[nodiscard]] TTask<std::optional<boost::system::error_code>> WriteAll(
      std::string_view bytes, boost::asio::steady_timer& timer,
      std::chrono::steady_clock::time_point deadline) override;
  // A device has no non-blocking writes and reads in Asio: these go through the loop.
  std::size_t WriteNow(std::string_view, boost::system::error_code& ec) noexcept override {
    ec = {};
    return 0;
  }
  void ReadNow(std::string&, std::size_t, boost::system::error_code& ec) noexcept override {
    ec = {};
  }
  void Discard(boost::system::error_code& ec) noexcept override;
  void Close() noexcept override;

 private:
  boost::asio::serial_port FPort;
};

}  // namespace tezora
