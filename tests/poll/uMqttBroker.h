#pragma once

// What the MQTT tests share: Debian's mosquitto started on a free loopback
// port (TEZORA_MOSQUITTO names the program) and a libmosquitto subscriber
// that keeps what it receives. POSIX only: the broker is a child process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace tezora {

// Long enough for a machine under load; a passing wait returns at once.
inline constexpr std::chrono::seconds Patience{30};

// Polls `done` until it holds or Patience has passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + Patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  return true;
}

// Whether a listener could bind `address`:`port` at this moment.
inline bool CanListen(const char* address, std::uint16_t port) {
  boost::asio::io_context io;
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  return !error;
}

inline std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// mosquitto on a loopback port with a configuration of its own: anonymous
// clients, nothing kept across a restart. With `prepareSecure`, a second
// listener on SecurePort() takes TLS and known users only: the function
// writes cert.pem, key.pem and passwords into the folder it is given first.
class TBroker {
 public:
  using TPrepare = std::function<void(const std::filesystem::path& folder)>;

  explicit TBroker(const TPrepare& prepareSecure = {}) {
    FDir = std::filesystem::temp_directory_path() /
           ("tezora-mqtt-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(FDir);
    if (prepareSecure) prepareSecure(FDir);
    // A free port may be taken by another program before the broker binds
    // it: then the broker ends, and other ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      Configure(static_cast<bool>(prepareSecure));
      if (Start()) return;
    }
    throw std::runtime_error("mosquitto found no free port; see " + (FDir / "broker.log").string());
  }
  ~TBroker() {
    Stop();
    std::filesystem::remove_all(FDir);
  }

  [[nodiscard]] std::uint16_t Port() const { return FPort; }
  [[nodiscard]] std::uint16_t SecurePort() const { return FSecurePort; }

  // Starts the broker on its ports; false when it ended instead (a port was
  // taken). Ready once it says so in its log: a connection to the port could
  // reach another program that holds it.
  bool Start() {
    FHeld.clear();
    const std::size_t runs = RunningLines();
    std::string program = TEZORA_MOSQUITTO;
    std::string option = "-c";
    std::string file = (FDir / "mosquitto.conf").string();
    char* argv[] = {program.data(), option.data(), file.data(), nullptr};
    const std::string log = (FDir / "broker.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed = posix_spawn(&FPid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "posix_spawn");
    bool ended = false;
    const auto ready = [&] {
      ended = ::waitpid(FPid, nullptr, WNOHANG) == FPid;
      return ended || RunningLines() > runs;
    };
    if (!WaitUntil(ready)) throw std::runtime_error("mosquitto does not listen; see " + log);
    if (ended) FPid = 0;
    return !ended;
  }

  // Stops the broker. Its ports stay held, bound and refusing, until it
  // starts again: another program given one meanwhile would keep it away.
  void Stop() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    FPid = 0;
    for (const std::uint16_t port : {FPort, FSecurePort})
      if (port != 0) Hold(port);
  }

 private:
  void Configure(bool secure) {
    FPort = FreePort();
    std::ofstream config(FDir / "mosquitto.conf");
    config << "per_listener_settings true\n"
           << "listener " << FPort << " 127.0.0.1\nallow_anonymous true\n";
    if (secure) {
      FSecurePort = FreePort();
      // A client that asks for "localhost" may be given ::1 first (Debian's
      // /etc/hosts names both), so the secure port listens there too where
      // this machine has it.
      std::vector<std::string> addresses{"127.0.0.1"};
      if (CanListen("::1", FSecurePort)) addresses.emplace_back("::1");
      for (const std::string& address : addresses) {
        config << "listener " << FSecurePort << " " << address << "\n"
               << "certfile " << (FDir / "cert.pem").string() << "\n"
               << "keyfile " << (FDir / "key.pem").string() << "\n"
               << "password_file " << (FDir / "passwords").string() << "\n"
               << "allow_anonymous false\n";
      }
    }
    config << "persistence false\nlog_dest stderr\n";
  }

  void Hold(std::uint16_t port) {
    boost::asio::ip::tcp::acceptor& held = FHeld.emplace_back(FHolderContext);
    held.open(boost::asio::ip::tcp::v4());
    // Past the TIME_WAIT of the broker's own connections.
    held.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    boost::system::error_code error;  // not held then, as before
    held.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  }

  // The lines in which the broker said it runs, one a start.
  [[nodiscard]] std::size_t RunningLines() const {
    std::ifstream log(FDir / "broker.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);)
      if (line.ends_with(" running")) ++lines;
    return lines;
  }

  std::uint16_t FPort = 0;
  std::uint16_t FSecurePort = 0;
  std::filesystem::path FDir;
  pid_t FPid = 0;
  boost::asio::io_context FHolderContext;
  std::list<boost::asio::ip::tcp::acceptor> FHeld;
};

struct TReceived {
  std::string Topic;
  std::string Payload;
  bool Retain = false;
};

// A client of the broker that subscribes to `filters` and keeps what it receives.
class TSubscriber {
 public:
  TSubscriber(std::uint16_t port, const std::vector<std::string>& filters) {
    FClient = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(FClient, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto& subscriber = *static_cast<TSubscriber*>(self);
      std::lock_guard lock(subscriber.FMutex);
      subscriber.FMessages.push_back({m->topic,
                                      std::string(static_cast<const char*>(m->payload),
                                                  static_cast<std::size_t>(m->payloadlen)),
                                      m->retain});
    });
    mosquitto_subscribe_callback_set(FClient, [](mosquitto*, void* self, int, int, const int*) {
      auto& subscriber = *static_cast<TSubscriber*>(self);
      std::lock_guard lock(subscriber.FMutex);
      ++subscriber.FSubscribed;
    });
    EXPECT_EQ(mosquitto_connect(FClient, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(FClient);
    for (const std::string& filter : filters)
      mosquitto_subscribe(FClient, nullptr, filter.c_str(), 1);
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(FMutex);
      return FSubscribed == filters.size();
    }));
  }
  ~TSubscriber() {
    mosquitto_disconnect(FClient);
    mosquitto_loop_stop(FClient, false);
    mosquitto_destroy(FClient);
  }

  [[nodiscard]] std::vector<TReceived> Messages() const {
    std::lock_guard lock(FMutex);
    return FMessages;
  }
  // The payloads of one topic in the order they came.
  [[nodiscard]] std::vector<std::string> Payloads(const std::string& topic) const {
    std::vector<std::string> payloads;
    for (const TReceived& message : Messages())
      if (message.Topic == topic) payloads.push_back(message.Payload);
    return payloads;
  }
  // Waits until `topic` has had `count` messages; whether it did.
  bool WaitFor(const std::string& topic, std::size_t count = 1) const {
    return WaitUntil([&] { return Payloads(topic).size() >= count; });
  }
  // Waits until the last message of `topic` is `payload`.
  bool WaitForLast(const std::string& topic, const std::string& payload) const {
    return WaitUntil([&] {
      const auto payloads = Payloads(topic);
      return !payloads.empty() && payloads.back() == payload;
    });
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(FClient, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
  }
  // Waits until the broker has handled all this client sent before, the
  // retained messages of its subscriptions delivered: a message to `topic`,
  // which it must be subscribed to, comes back. Whether it did.
  bool Barrier(const std::string& topic) {
    const std::size_t seen = Payloads(topic).size();
    Publish(topic, "barrier");
    return WaitFor(topic, seen + 1);
  }

 private:
  mosquitto* FClient = nullptr;
  mutable std::mutex FMutex;
  std::vector<TReceived> FMessages;
  std::size_t FSubscribed = 0;
};

}  // namespace tezora
