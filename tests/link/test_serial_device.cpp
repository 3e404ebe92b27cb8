// A serial device for the link, on a real pseudo-terminal: set and read back,
// held by one opener at a time, a missing one told as such, and a meter
// link over it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "link/uMeterLink.h"
#include "link/uSerialDevice.h"
#include "sim/uSimAnswers.h"

namespace tezora {
namespace {

// The controlling end of a pseudo-terminal; its other end is Device().
class TPseudoTerminal {
 public:
  TPseudoTerminal() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY)) {
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0)
      throw std::runtime_error("no pseudo-terminal");
    FDevice = ::ptsname(FMaster);
  }
  ~TPseudoTerminal() { ::close(FMaster); }
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  [[nodiscard]] const std::string& Device() const { return FDevice; }
  [[nodiscard]] int Master() const { return FMaster; }

 private:
  int FMaster;
  std::string FDevice;
};

// A pseudo-terminal keeps speed and stop bits but not parity: what the device
// did not take is told, not read at other settings.
TEST(TSerialDevice, TakesItsSettingsOrSaysWhatItTook) {
  struct TCase {
    TSerialSettings Wanted;
    std::string Error;
  };
  const TCase cases[] = {
      {{}, ""},
      {{115200, 8, TParity::None, 2}, ""},
      {{19200, 8, TParity::Even, 1}, "to 19200 8E1: it took 19200 8N1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(SerialSettingsText(c.Wanted));
    TPseudoTerminal pty;
    boost::asio::io_context context;
    boost::asio::serial_port port(context);
    try {
      OpenSerialDevice(port, pty.Device(), c.Wanted);
      EXPECT_EQ(c.Error, "");
    } catch (const ETzClient& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot set serial:" + pty.Device() + " " + c.Error);
      EXPECT_FALSE(port.is_open());
      continue;
    }
    boost::asio::serial_port_base::baud_rate baud;
    port.get_option(baud);
    EXPECT_EQ(baud.value(), c.Wanted.Baud);
    boost::asio::write(port, boost::asio::buffer(std::string("ping")));
    char got[4] = {};
    ASSERT_EQ(::read(pty.Master(), got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
  }
}

TEST(TSerialDevice, OneOpenerAtATimeAndAMissingDeviceTold) {
  TPseudoTerminal pty;
  boost::asio::io_context context;
  boost::asio::serial_port first(context);
  boost::asio::serial_port second(context);
  OpenSerialDevice(first, pty.Device(), {});
  struct TCase {
    std::string Device;
    std::string Error;
  };
  const TCase cases[] = {
      {pty.Device(), "Cannot open serial:" + pty.Device() + ": in use, another program holds it"},
      {"/dev/tezora-no-such-tty", "Cannot open serial:/dev/tezora-no-such-tty: no such device"},
  };
  for (const TCase& c : cases) {
    try {
      OpenSerialDevice(second, c.Device, {});
      ADD_FAILURE() << "opened " << c.Device;
    } catch (const ETzClient& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
    EXPECT_FALSE(second.is_open());
  }
  // Closed, the device is free again.
  first.close();
  OpenSerialDevice(second, pty.Device(), {});
  EXPECT_TRUE(second.is_open());
}

// A meter on the controlling end of a pseudo-terminal: answers each request
// line as a simulated meter would, until destroyed.
// Waits (boundedly) until `bytes` wait to be read at the device: the
// terminal layer hands them over from the other end on a thread of its own.
bool Pending(const std::string& device, std::size_t bytes) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  int pending = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::ioctl(fd, FIONREAD, &pending) == 0 && static_cast<std::size_t>(pending) >= bytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return static_cast<std::size_t>(pending) >= bytes;
}

class TPtyMeter {
 public:
  TPtyMeter(int master, const sim::TSimConfig& config)
      : FConfig(config), FThread([this, master] { Serve(master); }) {}
  ~TPtyMeter() {
    FStop = true;
    FThread.join();
  }
  TPtyMeter(const TPtyMeter&) = delete;
  TPtyMeter& operator=(const TPtyMeter&) = delete;

 private:
  void Serve(int master) {
    sim::TSimAnswers answers(FConfig, 1);
    std::string input;
    while (!FStop) {
      pollfd ready{master, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      char chunk[256];
      const auto n = ::read(master, chunk, sizeof chunk);
      if (n <= 0) continue;
      input.append(chunk, static_cast<std::size_t>(n));
      for (auto end = input.find("\r\n"); end != std::string::npos; end = input.find("\r\n")) {
        if (const auto reply = answers.ReplyTo(input.substr(0, end))) {
          EXPECT_EQ(::write(master, reply->data(), reply->size()),
                    static_cast<ssize_t>(reply->size()));
        }
        input.erase(0, end + 2);
      }
    }
  }

  const sim::TSimConfig FConfig;
  std::atomic<bool> FStop = false;
  std::thread FThread;
};

// A request as the meter receives it, without its line end.
std::string RequestLine(std::uint8_t net) {
  const std::string framed = FramePacket(BuildReadVoltage(net));
  return framed.substr(0, framed.size() - 2);
}

sim::TSimConfig MeterAt(std::uint8_t net, std::int32_t voltage) {
  sim::TSimConfig config;
  config.Drift = false;
  config.NetAddress = net;
  config.Values.Voltage = {voltage, voltage, voltage};
  return config;
}

// A fresh pseudo-terminal edits its input for a person (held until a line
// end, CR turned into LF, echo), as a serial adapter does until set: the
// link sets the device raw, drops a reply left on the line before a
// request, reads the meter's own, gives a silent network number its
// time-outs only, and frees the device when closed.
TEST(TSerialLink, ReadsAMeterOverAFreshDevice) {
  TPseudoTerminal pty;
  const TPtyMeter meter(pty.Master(), MeterAt(5, 231));

  TLinkTimeouts timeouts;
  timeouts.Read = std::chrono::milliseconds(100);
  TMeterLink link(timeouts);
  std::vector<TLinkEvent::TKind> events;
  link.SetObserver([&events](const TLinkEvent& event) { events.push_back(event.Kind); });
  link.Block(link.AsyncOpenSerialLink(pty.Device(), {}));
  EXPECT_EQ(events, std::vector<TLinkEvent::TKind>{TLinkEvent::TKind::Connected});

  // A reply that came too late for an earlier request, on the line before ours.
  const std::string stale = *sim::TSimAnswers(MeterAt(5, 100), 1).ReplyTo(RequestLine(5));
  ASSERT_EQ(::write(pty.Master(), stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
  EXPECT_TRUE(Pending(pty.Device(), stale.size())) << "the stale reply never reached the device";
  TTezoraPacket reply;
  link.Transact(FramePacket(BuildReadVoltage(5)), reply);
  EXPECT_EQ(reply.Params, "E7,E7,E7");
  EXPECT_THROW(link.Transact(FramePacket(BuildReadVoltage(7)), reply), ETzTimedOut);

  link.CloseLink();
  boost::asio::io_context context;
  boost::asio::serial_port again(context);
  OpenSerialDevice(again, pty.Device(), {});
  EXPECT_TRUE(again.is_open());
}

// A device that cannot be opened fails the opening at once, in one attempt.
TEST(TSerialLink, ADeviceThatCannotBeOpenedFailsTheOpening) {
  TMeterLink link;
  std::vector<std::string> failures;
  link.SetObserver([&failures](const TLinkEvent& event) {
    if (event.Kind == TLinkEvent::TKind::Failed) failures.push_back(event.Text);
  });
  const std::string device = "/dev/tezora-no-such-tty";
  try {
    link.Block(link.AsyncOpenSerialLink(device, {}));
    ADD_FAILURE() << "opened " << device;
  } catch (const ETzClient& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open serial:" + device + ": no such device");
  }
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_FALSE(link.Connected());
}

}  // namespace
}  // namespace tezora
