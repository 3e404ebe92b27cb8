#pragma once

// A serial device opened for the link: held with an exclusive advisory lock
// for as long as it is open, so that two programs never talk over one line,
// and set to its settings, which are read back to make sure the device took
// them (an adapter that cannot do 7E2 must not be read at 8N1).

#include <string>

#include <boost/asio/serial_port.hpp>

#include "link/uSerialSettings.h"
#include "link/uTezoraClient.h"

namespace tezora {

// Opens `path` into `port`, locks and sets it, or raises ETzClient saying why:
// no such device, in use by another program, not to be opened by this user,
// settings it does not take. The port is left closed on failure.
void OpenSerialDevice(boost::asio::serial_port& port, const std::string& path,
                      const TSerialSettings& settings);

// Drops whatever the device has received and not yet been read. Never raises.
void DiscardSerialInput(boost::asio::serial_port& port) noexcept;

}  // namespace tezora
