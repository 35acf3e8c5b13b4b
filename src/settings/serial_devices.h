// The serial devices present, for an operator choosing a port.
//
// Nothing here opens a device: opening raises DTR, which resets some boards,
// and /dev/ttyS0 may be the machine's console. Only folder listings, links
// and sysfs attributes are read.
//
// Thread use: plain function; any thread.
#pragma once

#include <string>
#include <vector>

namespace veltro::settings {

struct SerialDevice {
    std::string path;    // as the operator types it: "/dev/ttyUSB0", "/dev/serial/by-id/usb-..."
    std::string target;  // where a by-id link points ("/dev/ttyUSB0"), "" otherwise
};

// /dev/serial/by-id/* with their targets, /dev/ttyUSB*, /dev/ttyACM*, and the /dev/ttyS* that have
// a device behind them: /sys/class/tty/ttySn/device exists and either its "type" attribute is a
// non-zero port type or, without that attribute, the device has a driver. The unused 8250
// placeholders (type 0) are left out. `root` is prefixed to every path looked at, so tests give a
// fake root folder; the paths returned do not carry it. By-id names first, each group in natural
// order (ttyUSB2 before ttyUSB10).
std::vector<SerialDevice> ListSerialDevices(const std::string& root = "");

}  // namespace veltro::settings
