// A serial device for the link, on a real pseudo-terminal: set and read back,
// held by one opener at a time, and a missing one told as such.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "uSerialDevice.h"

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

}  // namespace
}  // namespace tezora
