#include "sim/uSimBus.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include "common/uEndpointText.h"
#include "sim/uListener.h"
#include "sim/uSimAnswers.h"

namespace tezora::sim {

namespace {

using boost::asio::ip::tcp;
using TClock = std::chrono::steady_clock;

// A line this long without a line end cannot be a request: the client is dropped.
constexpr std::size_t MaxRequestLine = 4096;
// A start bit, eight data bits and a stop bit.
constexpr int BitsPerByte = 10;
// The endless fault streams this much, then stops.
constexpr std::size_t EndlessChunks = 16;
// Time between the half reply and the reset, so the half reaches the client.
constexpr std::chrono::milliseconds ResetPause{20};

// One meter on the line.
struct TBusMeter {
  TBusMeter(TSimConfig config, std::uint32_t seed)
      : Config(std::move(config)), Answers(Config, seed) {}

  const TSimConfig Config;
  TSimAnswers Answers;
  bool Missed = false;  // the miss-first fault has ignored its first request
  mutable std::mutex Mutex;
  std::deque<std::string> Requests;  // the latest Config.KeptRequests
};

// What goes back to the master that asked, once the line has carried it.
struct TTransaction {
  TSimFault Fault = TSimFault::None;
  std::string Reply;     // empty: nobody answers
  bool Garbled = false;  // another transaction overlapped it
  TBusMeter* Meter = nullptr;
};

// A master on the line: a gateway client, or the far end of the serial device.
class TMaster : public std::enable_shared_from_this<TMaster> {
 public:
  virtual ~TMaster() = default;
  virtual void Send(const std::string& bytes) = 0;
  virtual void Close() = 0;
  // Drops the connection with a reset; on a serial device there is none to drop.
  virtual void Reset() = 0;
};

class TLine;

// The masters' traffic over a stream (a TCP socket or a serial port): request
// lines in, replies out, one write at a time.
template <typename TStream>
class TStreamMaster : public TMaster {
 public:
  TStreamMaster(TLine& line, TStream stream) : FLine(line), FStream(std::move(stream)) {}

  void Start() { ReadSome(); }
  void Send(const std::string& bytes) override {
    FOut += bytes;
    if (!FWriting) WriteNext();
  }
  void Close() override {
    boost::system::error_code ignored;
    FStream.close(ignored);
  }
  void Reset() override {
    if constexpr (std::is_same_v<TStream, tcp::socket>) {
      boost::system::error_code ignored;
      FStream.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      Close();
    }
  }
  [[nodiscard]] bool Open() const { return FStream.is_open(); }

 private:
  void ReadSome();
  void WriteNext() {
    FWriting = false;
    if (FOut.empty() || !FStream.is_open()) return;
    FWriting = true;
    FBusy = std::exchange(FOut, {});
    boost::asio::async_write(
        FStream, boost::asio::buffer(FBusy),
        [self = this->shared_from_this(), this](boost::system::error_code ec, std::size_t) {
          if (ec) return Close();
          WriteNext();
        });
  }

  TLine& FLine;
  TStream FStream;
  std::array<char, 1024> FChunk{};
  std::string FIn;
  std::string FOut;   // waiting to be written
  std::string FBusy;  // being written
  bool FWriting = false;
};

// The line and its meters: who answers a request, when the answer arrives,
// and which transactions collide.
class TLine {
 public:
  TLine(boost::asio::io_context& io, std::vector<TSimConfig> configs, unsigned baud)
      : FIo(io),
        FByteTime(baud == 0 ? TClock::duration::zero()
                            : std::chrono::duration_cast<TClock::duration>(
                                  std::chrono::duration<double>(double(BitsPerByte) / baud))) {
    const std::uint32_t seed = std::random_device{}();
    for (TSimConfig& config : configs) {
      const auto net = config.NetAddress;
      if (net > MaxNetAddress)
        throw Exception("a meter on a bus needs a network number from 0 to 99");
      auto meter = std::make_unique<TBusMeter>(std::move(config), seed + FMeters.size());
      if (!FByNet.emplace(net, meter.get()).second)
        throw Exception("two meters on the bus have network number " + std::to_string(net));
      FMeters.push_back(std::move(meter));
    }
  }

  void Request(const std::shared_ptr<TMaster>& from, std::string_view line) {
    const auto now = TClock::now();
    auto transaction = std::make_shared<TTransaction>();
    if (now < FBusyUntil) {
      ++Collisions;
      if (const auto current = FCurrent.lock()) current->Garbled = true;
      transaction->Garbled = true;
    }
    Answer(line, *transaction);
    const std::size_t bytes = line.size() + 1 + transaction->Reply.size();
    auto done = now + FByteTime * static_cast<long>(bytes);
    if (transaction->Fault == TSimFault::Drip && transaction->Meter)
      done +=
          transaction->Meter->Config.DripInterval * static_cast<long>(transaction->Reply.size());
    FBusyUntil = std::max(FBusyUntil, done);
    if (transaction->Reply.empty()) return;
    FCurrent = transaction;
    if (done <= now) return Deliver(*from, *transaction);
    auto timer = std::make_shared<boost::asio::steady_timer>(FIo, done);
    timer->async_wait([this, timer, transaction,
                       weak = std::weak_ptr<TMaster>(from)](boost::system::error_code ec) {
      if (const auto master = weak.lock(); master && !ec) Deliver(*master, *transaction);
    });
  }

  [[nodiscard]] const TBusMeter& Meter(std::size_t index) const { return *FMeters.at(index); }

  std::atomic<std::size_t> Collisions = 0;

 private:
  // Who answers the line and with what: the meter of its network number,
  // every meter for the broadcast number (their replies collide).
  void Answer(std::string_view line, TTransaction& transaction) {
    TTezoraPacket request;
    try {
      ParsePacket(line, true, request);
    } catch (const ETzPacket&) {
      return;  // no meter can tell whom a broken packet was for
    }
    std::vector<TBusMeter*> addressed;
    if (request.NetAddress == BroadcastNetAddress) {
      for (const auto& meter : FMeters) addressed.push_back(meter.get());
    } else if (const auto found = FByNet.find(request.NetAddress); found != FByNet.end()) {
      addressed.push_back(found->second);
    }
    for (TBusMeter* meter : addressed) {
      if (meter->Config.KeptRequests > 0) {
        const std::lock_guard lock(meter->Mutex);
        if (meter->Requests.size() >= meter->Config.KeptRequests) meter->Requests.pop_front();
        meter->Requests.emplace_back(line);
      }
      const TSimFault fault = meter->Config.Fault;
      if (fault == TSimFault::Silent) continue;
      if (fault == TSimFault::MissFirst && !std::exchange(meter->Missed, true)) continue;
      auto reply = meter->Answers.ReplyTo(line);
      if (!reply) continue;
      if (transaction.Meter) transaction.Garbled = true;  // two meters talk at once
      transaction.Meter = meter;
      transaction.Fault = fault;
      transaction.Reply = std::move(*reply);
    }
  }

  void Deliver(TMaster& master, TTransaction& transaction) {
    const std::string& reply = transaction.Reply;
    // A garbled reply still ends its line, as the noise ends with the reply.
    if (transaction.Garbled) return master.Send(transaction.Meter->Answers.Garbage() + "\r\n");
    switch (transaction.Fault) {
      case TSimFault::CloseAfterConnect:
        return master.Close();
      case TSimFault::Garbage:
        return master.Send(transaction.Meter->Answers.Garbage());
      case TSimFault::EndlessLine:
        for (std::size_t i = 0; i < EndlessChunks; ++i) master.Send(EndlessChunk());
        return;
      case TSimFault::ResetMidReply: {
        master.Send(reply.substr(0, reply.size() / 2));
        auto timer = std::make_shared<boost::asio::steady_timer>(FIo, ResetPause);
        timer->async_wait([timer, self = master.shared_from_this()](boost::system::error_code) {
          self->Reset();
        });
        return;
      }
      default:
        return master.Send(reply);
    }
  }

  boost::asio::io_context& FIo;
  const TClock::duration FByteTime;
  std::vector<std::unique_ptr<TBusMeter>> FMeters;
  std::map<std::uint8_t, TBusMeter*> FByNet;
  TClock::time_point FBusyUntil;
  std::weak_ptr<TTransaction> FCurrent;  // the last transaction still on its way
};

template <typename TStream>
void TStreamMaster<TStream>::ReadSome() {
  FStream.async_read_some(
      boost::asio::buffer(FChunk),
      [self = this->shared_from_this(), this](boost::system::error_code ec, std::size_t n) {
        if (ec) return Close();
        FIn.append(FChunk.data(), n);
        // A request ends at CR, at LF or at both.
        std::size_t from = 0;
        for (auto at = FIn.find_first_of("\r\n"); at != std::string::npos && Open();
             at = FIn.find_first_of("\r\n", from)) {
          const std::string line = FIn.substr(from, at - from);
          from = at + 1;
          if (!line.empty()) FLine.Request(self, line);
        }
        FIn.erase(0, from);
        if (FIn.size() > MaxRequestLine) return Close();
        if (Open()) ReadSome();
      });
}

using TTcpMaster = TStreamMaster<tcp::socket>;
using TSerialMaster = TStreamMaster<boost::asio::serial_port>;

}  // namespace

struct TSimBus::TImpl {
  explicit TImpl(TSimBusConfig config);
  void Accept();
  void Stop();

  // Declared first so that it is destroyed last: pending handlers own the masters.
  boost::asio::io_context FIo;
  TSimBusConfig FConfig;
  TLine FLine;
  tcp::acceptor FAcceptor{FIo};
  std::vector<std::weak_ptr<TTcpMaster>> FClients;
  std::shared_ptr<TSerialMaster> FSerial;
  std::uint16_t FPort = 0;
  std::atomic<std::size_t> FConnections = 0;
  std::mutex FStopMutex;
  std::thread FThread;
};

TSimBus::TImpl::TImpl(TSimBusConfig config)
    : FConfig(std::move(config)), FLine(FIo, FConfig.Meters, FConfig.Baud) {
  if (!FConfig.SerialPath.empty()) {
    boost::asio::serial_port port(FIo);
    boost::system::error_code ec;
    port.open(FConfig.SerialPath, ec);
    if (ec) throw Exception("cannot open " + FConfig.SerialPath + ": " + ec.message());
    FSerial = std::make_shared<TSerialMaster>(FLine, std::move(port));
    FSerial->Start();
  } else {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(FConfig.Address, ec);
    const tcp::endpoint endpoint(address, FConfig.Port);
    if (!ec) OpenListener(FAcceptor, endpoint, ec);
    if (ec) {
      throw Exception("cannot listen on " + EndpointText(FConfig.Address, FConfig.Port) + ": " +
                      ec.message());
    }
    FPort = FAcceptor.local_endpoint().port();
    Accept();
  }
  FThread = std::thread([this] { FIo.run(); });
}

void TSimBus::TImpl::Accept() {
  FAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (!FAcceptor.is_open()) return;
    std::erase_if(FClients, [](const auto& client) {
      const auto held = client.lock();
      return !held || !held->Open();
    });
    if (!ec && FConfig.MaxClients != 0 && FClients.size() >= FConfig.MaxClients) {
      // A gateway that serves one client at a time turns the next away.
      socket.close(ec);
    } else if (!ec) {
      ++FConnections;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto client = std::make_shared<TTcpMaster>(FLine, std::move(socket));
      FClients.push_back(client);
      client->Start();
    }
    Accept();
  });
}

void TSimBus::TImpl::Stop() {
  const std::lock_guard lock(FStopMutex);
  if (!FThread.joinable()) return;
  boost::asio::post(FIo, [this] {
    boost::system::error_code ignored;
    FAcceptor.close(ignored);
    for (const auto& weak : FClients) {
      if (const auto client = weak.lock()) client->Close();
    }
    if (FSerial) FSerial->Close();
    FIo.stop();
  });
  FThread.join();
}

TSimBus::TSimBus(TSimBusConfig config) : FImpl(std::make_unique<TImpl>(std::move(config))) {}

TSimBus::~TSimBus() {
  Stop();
}

std::uint16_t TSimBus::Port() const {
  return FImpl->FPort;
}

std::vector<std::string> TSimBus::Requests(std::size_t meter) const {
  const TBusMeter& held = FImpl->FLine.Meter(meter);
  const std::lock_guard lock(held.Mutex);
  return {held.Requests.begin(), held.Requests.end()};
}

std::size_t TSimBus::Connections() const {
  return FImpl->FConnections;
}

std::size_t TSimBus::Collisions() const {
  return FImpl->FLine.Collisions;
}

void TSimBus::Stop() {
  FImpl->Stop();
}

}  // namespace tezora::sim
