#include "sim/uSimFleet.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "common/uEndpointText.h"
#include "common/uTimeText.h"
#include "sim/uListener.h"
#include "sim/uSimAnswers.h"

namespace tezora::sim {

namespace {

using boost::asio::ip::tcp;

// A line this long without a line end cannot be a request: the client is dropped.
constexpr std::size_t MaxRequestLine = 4096;
// Output a client does not read is bounded too.
constexpr std::size_t MaxPendingOutput = 64 * 1024;
// The endless line stops here, so a client that never closes cannot make the
// meter stream forever.
constexpr std::size_t EndlessTotal = 1024 * 1024;
// Time between the half reply and the reset, so the half reaches the client.
constexpr std::chrono::milliseconds ResetPause{20};
// Time before accepting again after a failed accept.
constexpr std::chrono::milliseconds AcceptRetryPause{100};

class TSession;

// A log that several meters may share; only the fleet's thread writes to it.
struct TLog {
  std::ofstream File;
  std::ostream* Out = nullptr;  // the file, standard output, or nothing once writing failed
};

// One meter: its listener, its connections and its state. Everything but the
// kept requests is touched on the fleet's thread only.
class TMeter {
 public:
  // Listening when it returns; raises Exception when it cannot listen.
  TMeter(boost::asio::io_context& io, TSimConfig config, const tcp::endpoint& endpoint, TLog* log,
         bool tagLog, std::uint32_t seed);

  [[nodiscard]] std::uint16_t Port() const { return FPort; }
  void Accept();
  void Close();
  void Record(std::string_view line);
  [[nodiscard]] std::vector<std::string> Requests() const;

  boost::asio::io_context& FIo;
  const TSimConfig FConfig;

  TSimAnswers FAnswers;

 private:
  tcp::acceptor FAcceptor;
  boost::asio::steady_timer FAcceptPause;
  std::uint16_t FPort = 0;
  std::vector<std::weak_ptr<TSession>> FSessions;
  TLog* FLog;
  std::string FLogTag;        // " 127.0.0.1:4001" in a log of several meters, else empty
  mutable std::mutex FMutex;  // guards FRequests, which Requests() reads from other threads
  std::deque<std::string> FRequests;
};

class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(TMeter& meter, tcp::socket socket)
      : FMeter(meter), FFault(meter.FConfig.Fault), FSocket(std::move(socket)), FTimer(meter.FIo) {}

  void Start() {
    if (FFault == TSimFault::CloseAfterConnect) return Close();
    // Replies go out at once, as a meter's would, not held back for an ACK.
    boost::system::error_code ignored;
    FSocket.set_option(tcp::no_delay(true), ignored);
    if (!FMeter.FConfig.Greeting.empty()) Send(FMeter.FConfig.Greeting + std::string(LineEnd));
    ReadSome();
  }

  void Close() {
    boost::system::error_code ignored;
    FTimer.cancel();
    FSocket.close(ignored);
  }

 private:
  void ReadSome() {
    FSocket.async_read_some(
        boost::asio::buffer(FChunk),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec) return self->Close();
          self->FIn.append(self->FChunk.data(), n);
          self->TakeLines();
          if (self->FIn.size() > MaxRequestLine) return self->Close();
          if (self->FSocket.is_open()) self->ReadSome();
        });
  }

  // A request ends at CR, at LF or at both; the empty line between CR and LF
  // is no request.
  void TakeLines() {
    std::size_t from = 0;
    for (auto at = FIn.find_first_of("\r\n"); at != std::string::npos && FSocket.is_open();
         at = FIn.find_first_of("\r\n", from)) {
      const std::string_view line(FIn.data() + from, at - from);
      from = at + 1;
      if (!line.empty()) OnLine(line);
    }
    FIn.erase(0, from);
  }

  void OnLine(std::string_view line) {
    FMeter.Record(line);
    if (FFault == TSimFault::Silent || FStreaming || FResetting) return;
    if (FFault == TSimFault::MissFirst && !FMissed) {
      FMissed = true;
      return;
    }
    std::optional<std::string> reply;
    try {
      reply = FMeter.FAnswers.ReplyTo(line);
    } catch (const std::exception&) {
      // Only a test's ParamsFor can raise here; it ends this connection.
      return Close();
    }
    if (!reply) return;
    switch (FFault) {
      case TSimFault::EndlessLine:
        FStreaming = true;
        return WriteNext();
      case TSimFault::Garbage:
        return Send(FMeter.FAnswers.Garbage());
      case TSimFault::ResetMidReply:
        FResetting = true;
        return Send(reply->substr(0, reply->size() / 2));
      default:
        return Answer(std::move(*reply), line);
    }
  }

  // Sends a reply now, or when ReplyDelayFor and the replies held before it
  // let it go.
  void Answer(std::string reply, std::string_view line) {
    // A fleet's meters hold nothing back: no clock read per reply for them.
    const auto& delayFor = FMeter.FConfig.ReplyDelayFor;
    if (!delayFor) return Send(reply);
    const auto delay = delayFor(line);
    const auto now = std::chrono::steady_clock::now();
    if (delay <= std::chrono::milliseconds::zero() && FHeldUntil <= now) return Send(reply);
    // A millisecond apart, so that the timers of held replies fire in order.
    const auto at = std::max(now, FHeldUntil) + delay;
    FHeldUntil = at + std::chrono::milliseconds(1);
    auto timer = std::make_shared<boost::asio::steady_timer>(FMeter.FIo, at);
    timer->async_wait(
        [self = shared_from_this(), timer, reply = std::move(reply)](boost::system::error_code ec) {
          if (!ec && self->FSocket.is_open()) self->Send(reply);
        });
  }

  void Send(const std::string& bytes) {
    if (FOut.size() + bytes.size() > MaxPendingOutput) return Close();
    FOut += bytes;
    if (!FWriting) WriteNext();
  }

  // One write at a time: a whole reply, a single byte when dripping, or the
  // next piece of the endless line.
  void WriteNext() {
    FWriting = false;
    if (!FSocket.is_open()) return;
    if (!FOut.empty()) {
      const std::size_t n = FFault == TSimFault::Drip ? 1 : FOut.size();
      FBusy = FOut.substr(0, n);
      FOut.erase(0, n);
    } else if (FStreaming && FStreamed < EndlessTotal) {
      FBusy = EndlessChunk();
      FStreamed += FBusy.size();
    } else {
      if (FResetting) Reset();
      return;
    }
    FWriting = true;
    boost::asio::async_write(
        FSocket, boost::asio::buffer(FBusy),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          if (ec) return self->Close();
          if (self->FFault != TSimFault::Drip || self->FOut.empty()) {
            return self->WriteNext();
          }
          self->FTimer.expires_after(self->FMeter.FConfig.DripInterval);
          self->FTimer.async_wait([self](boost::system::error_code waitError) {
            if (waitError) return self->Close();
            self->WriteNext();
          });
        });
  }

  // Sent after the last byte has gone, with a pause so it reaches the client
  // first: SO_LINGER 0 turns the close into a reset.
  void Reset() {
    FTimer.expires_after(ResetPause);
    FTimer.async_wait([self = shared_from_this()](boost::system::error_code) {
      boost::system::error_code ignored;
      self->FSocket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      self->Close();
    });
  }

  TMeter& FMeter;
  const TSimFault FFault;
  tcp::socket FSocket;
  boost::asio::steady_timer FTimer;
  std::array<char, 1024> FChunk{};
  std::string FIn;
  std::string FOut;                                  // waiting to be written
  std::string FBusy;                                 // being written
  std::chrono::steady_clock::time_point FHeldUntil;  // the last held reply goes out before it
  bool FWriting = false;
  bool FMissed = false;
  bool FStreaming = false;
  bool FResetting = false;
  std::size_t FStreamed = 0;
};

TMeter::TMeter(boost::asio::io_context& io, TSimConfig config, const tcp::endpoint& endpoint,
               TLog* log, bool tagLog, std::uint32_t seed)
    : FIo(io),
      FConfig(std::move(config)),
      FAnswers(FConfig, seed),
      FAcceptor(io),
      FAcceptPause(io),
      FLog(log) {
  boost::system::error_code ec;
  OpenListener(FAcceptor, endpoint, ec);
  if (ec) {
    throw Exception("cannot listen on " + EndpointText(FConfig.Address, FConfig.Port) + ": " +
                    ec.message());
  }
  FPort = FAcceptor.local_endpoint().port();
  if (tagLog) FLogTag = " " + EndpointText(FConfig.Address, FPort);
}

void TMeter::Accept() {
  FAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (!FAcceptor.is_open()) return;
    if (ec) {
      // Out of file handles, say: try again a little later instead of spinning.
      FAcceptPause.expires_after(AcceptRetryPause);
      FAcceptPause.async_wait([this](boost::system::error_code) {
        if (FAcceptor.is_open()) Accept();
      });
      return;
    }
    std::erase_if(FSessions, [](const auto& session) { return session.expired(); });
    auto session = std::make_shared<TSession>(*this, std::move(socket));
    FSessions.push_back(session);
    session->Start();
    Accept();
  });
}

void TMeter::Close() {
  boost::system::error_code ignored;
  FAcceptor.close(ignored);
  FAcceptPause.cancel();
  for (const auto& weak : FSessions) {
    if (const auto session = weak.lock()) session->Close();
  }
}

void TMeter::Record(std::string_view line) {
  if (FConfig.KeptRequests > 0) {
    const std::lock_guard lock(FMutex);
    if (FRequests.size() >= FConfig.KeptRequests) FRequests.pop_front();
    FRequests.emplace_back(line);
  }
  if (!FLog || !FLog->Out) return;
  std::ostream& out = *FLog->Out;
  out << IsoUtc(std::chrono::system_clock::now()) << FLogTag << ' ' << line << '\n' << std::flush;
  if (!out) {
    // Said once, rather than losing every later line without a word.
    std::cerr << "tezora-sim: cannot write the log; logging stops\n";
    FLog->Out = nullptr;
  }
}

std::vector<std::string> TMeter::Requests() const {
  const std::lock_guard lock(FMutex);
  return {FRequests.begin(), FRequests.end()};
}

}  // namespace

struct TSimFleet::TImpl {
  explicit TImpl(std::vector<TSimConfig> configs);
  void Stop();

  // Declared first so that it is destroyed last: pending handlers own the
  // sessions and their sockets.
  boost::asio::io_context FIo;
  std::map<std::string, TLog> FLogs;  // by file name, "-" for standard output
  std::vector<std::unique_ptr<TMeter>> FMeters;
  std::vector<std::uint16_t> FPorts;
  std::mutex FStopMutex;
  std::thread FThread;

 private:
  TLog* LogFor(const std::string& file);
};

TSimFleet::TImpl::TImpl(std::vector<TSimConfig> configs) {
  const std::uint32_t seed = std::random_device{}();
  tcp::resolver resolver(FIo);
  tcp::endpoint endpoint;
  std::string resolved;  // the address `endpoint` holds; a fleet mostly shares one
  FMeters.reserve(configs.size());
  for (TSimConfig& config : configs) {
    if (FMeters.empty() || config.Address != resolved) {
      boost::system::error_code ec;
      const auto endpoints = resolver.resolve(
          config.Address, "0", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || endpoints.empty()) {
        throw Exception("cannot listen on " + EndpointText(config.Address, config.Port) + ": " +
                        (ec ? ec.message() : std::string("no address")));
      }
      endpoint = *endpoints.begin();
      resolved = config.Address;
    }
    endpoint.port(config.Port);
    TLog* log = LogFor(config.LogFile);
    const auto index = static_cast<std::uint32_t>(FMeters.size());
    FMeters.push_back(std::make_unique<TMeter>(FIo, std::move(config), endpoint, log,
                                               configs.size() > 1, seed + index));
    FPorts.push_back(FMeters.back()->Port());
  }
  for (const auto& meter : FMeters) meter->Accept();
  FThread = std::thread([this] { FIo.run(); });
}

TLog* TSimFleet::TImpl::LogFor(const std::string& file) {
  if (file.empty()) return nullptr;
  const auto [at, added] = FLogs.try_emplace(file);
  TLog& log = at->second;
  if (!added) return &log;
  if (file == "-") {
    log.Out = &std::cout;
  } else {
    log.File.open(file, std::ios::app | std::ios::binary);
    if (!log.File) throw Exception("cannot open the log file " + file);
    log.Out = &log.File;
  }
  return &log;
}

void TSimFleet::TImpl::Stop() {
  const std::lock_guard lock(FStopMutex);
  if (!FThread.joinable()) return;
  // Closing runs on the fleet's thread, so clients see their connections
  // closed at once; handlers left pending are destroyed with the io_context.
  boost::asio::post(FIo, [this] {
    for (const auto& meter : FMeters) meter->Close();
    FIo.stop();
  });
  FThread.join();
}

TSimFleet::TSimFleet(std::vector<TSimConfig> configs)
    : FImpl(std::make_unique<TImpl>(std::move(configs))) {}

TSimFleet::~TSimFleet() {
  Stop();
}

std::size_t TSimFleet::Size() const {
  return FImpl->FMeters.size();
}

const std::vector<std::uint16_t>& TSimFleet::Ports() const {
  return FImpl->FPorts;
}

std::vector<std::string> TSimFleet::Requests(std::size_t meter) const {
  return FImpl->FMeters.at(meter)->Requests();
}

void TSimFleet::Stop() {
  FImpl->Stop();
}

}  // namespace tezora::sim
