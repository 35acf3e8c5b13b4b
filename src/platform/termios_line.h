// The termios back-end of SerialLine: real adapters (/dev/ttyUSB*, /dev/ttyACM*,
// /dev/ttyS*) and pseudo-terminals. Every termios and ioctl detail of the
// system lives in termios_line.cpp.
//
// Thread use: as SerialLine (serial_line.h); in addition Close may be called
// while another thread is in WaitEvent (that wait ends first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_line.h"

namespace veltro::platform {

// Opens a device path as a raw serial line, exclusively, 9600 8N1. Null on
// failure with the last error set (kErrFileNotFound for a missing device,
// kErrAccessDenied when another program holds it, kErrNotSupported for
// something that is not a terminal).
std::unique_ptr<SerialLine> OpenTermiosLine(const std::string& path);

}  // namespace veltro::platform
