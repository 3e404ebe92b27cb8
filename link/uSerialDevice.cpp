#include "link/uSerialDevice.h"

#include <cerrno>
#include <system_error>

// ---- Platform-specific: opening and locking a device by its descriptor
// (open, flock) and dropping its input (tcflush) exist on POSIX systems only;
// on Windows, Asio opens the device without sharing, which locks it, and
// PurgeComm drops its input.
// ----
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#else
#include <windows.h>
#endif
// ---------------------------------------------------------------------------

namespace tezora {

namespace {

using boost::asio::serial_port_base;

serial_port_base::parity::type ParityOf(TParity parity) {
  switch (parity) {
    case TParity::Even:
      return serial_port_base::parity::even;
    case TParity::Odd:
      return serial_port_base::parity::odd;
    case TParity::None:
      break;
  }
  return serial_port_base::parity::none;
}

// The settings into the device, and back out of it as the device took them.
TSerialSettings Apply(boost::asio::serial_port& port, const TSerialSettings& wanted) {
  port.set_option(serial_port_base::baud_rate(wanted.Baud));
  port.set_option(serial_port_base::character_size(wanted.DataBits));
  port.set_option(serial_port_base::parity(ParityOf(wanted.Parity)));
  port.set_option(serial_port_base::stop_bits(
      wanted.StopBits == 2 ? serial_port_base::stop_bits::two : serial_port_base::stop_bits::one));
  port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
  serial_port_base::baud_rate baud;
  serial_port_base::character_size size;
  serial_port_base::parity parity;
  serial_port_base::stop_bits stop;
  port.get_option(baud);
  port.get_option(size);
  port.get_option(parity);
  port.get_option(stop);
  TSerialSettings taken;
  taken.Baud = baud.value();
  taken.DataBits = size.value();
  taken.Parity = parity.value() == serial_port_base::parity::even  ? TParity::Even
                 : parity.value() == serial_port_base::parity::odd ? TParity::Odd
                                                                   : TParity::None;
  taken.StopBits = stop.value() == serial_port_base::stop_bits::two ? 2 : 1;
  return taken;
}

#ifndef _WIN32

// The device's descriptor, locked, or ETzClient saying why not.
int OpenLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENXIO || error == ENODEV)
      throw ETzClient("Cannot open " + SerialDeviceText(path) + ": no such device");
    if (error == EACCES || error == EPERM)
      throw ETzClient("Cannot open " + SerialDeviceText(path) +
                      ": this user may not open it (it is usually in group dialout)");
    throw ETzClient("Cannot open " + SerialDeviceText(path) + ": " +
                    std::generic_category().message(error));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw ETzClient("Cannot open " + SerialDeviceText(path) +
                      ": in use, another program holds it");
    throw ETzClient("Cannot lock " + SerialDeviceText(path) + ": " +
                    std::generic_category().message(error));
  }
  // A terminal device starts out edited for a person: input held back until
  // a line end, CR turned into LF, echo. A meter's bytes must pass as sent.
  termios mode{};
  if (::tcgetattr(fd, &mode) == 0) {
    ::cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &mode) == 0) return fd;
  }
  const int error = errno;
  ::close(fd);
  throw ETzClient("Cannot open " + SerialDeviceText(path) + ": not a serial device (" +
                  std::generic_category().message(error) + ")");
}

#else

// The device opened for this process alone, or ETzClient saying why not.
void OpenExclusive(boost::asio::serial_port& port, const std::string& name) {
  boost::system::error_code ec;
  port.open(name, ec);
  if (!ec) return;
  const auto error = static_cast<DWORD>(ec.value());
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    throw ETzClient("Cannot open " + SerialDeviceText(name) + ": no such device");
  // Windows answers a device that another program holds with access denied.
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
    throw ETzClient("Cannot open " + SerialDeviceText(name) + ": in use, another program holds it");
  throw ETzClient("Cannot open " + SerialDeviceText(name) + ": " + ec.message());
}

#endif

}  // namespace

void OpenSerialDevice(boost::asio::serial_port& port, const std::string& path,
                      const TSerialSettings& settings) {
#ifndef _WIN32
  const int fd = OpenLocked(path);
  boost::system::error_code ec;
  port.assign(fd, ec);
  if (ec) {
    ::close(fd);
    throw ETzClient("Cannot open " + SerialDeviceText(path) + ": " + ec.message());
  }
#else
  OpenExclusive(port, path);
#endif
  try {
    const TSerialSettings taken = Apply(port, settings);
    if (taken != settings)
      throw ETzClient("Cannot set " + SerialDeviceText(path) + " to " +
                      SerialSettingsText(settings) + ": it took " + SerialSettingsText(taken));
  } catch (const boost::system::system_error& e) {
    boost::system::error_code ignored;
    port.close(ignored);
    throw ETzClient("Cannot set " + SerialDeviceText(path) + " to " + SerialSettingsText(settings) +
                    ": " + e.code().message());
  } catch (const ETzClient&) {
    boost::system::error_code ignored;
    port.close(ignored);
    throw;
  }
}

// ---- Platform-specific: dropping a device's pending input. ----
void DiscardSerialInput(boost::asio::serial_port& port) noexcept {
#ifndef _WIN32
  ::tcflush(port.native_handle(), TCIFLUSH);
#else
  ::PurgeComm(port.native_handle(), PURGE_RXCLEAR);
#endif
}
// ---------------------------------------------------------------------------

}  // namespace tezora
