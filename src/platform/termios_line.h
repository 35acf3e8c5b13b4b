// The termios back-end of SerialLine: real adapters (/dev/ttyUSB*, /dev/ttyACM*,
// /dev/ttyS*) and pseudo-terminals. Every termios and ioctl detail of the
// system lives in termios_line.cpp.
//
// Thread use: as SerialLine (serial_line.h); in addition Close may be called
// while another thread is in WaitEvent, Read, Write or SetSettings (that call
// ends first and fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_line.h"

namespace veltro::platform {

// Undoes the marking of a line read with PARMRK: a byte received with a
// parity or framing error arrives as FF 00 x, a real FF as FF FF. Feed it the
// raw bytes in order; it appends the bytes as sent and counts the marked
// ones. An FF at the end of a piece waits for the next piece.
//
// Thread use: one thread at a time (the line keeps it under its lock).
class ParityMarkDecoder {
  public:
    // Appends the decoded bytes to *out, and when `marks` is given a 1 for
    // each marked byte and a 0 for each other one; returns how many of them
    // were marked.
    size_t Feed(const uint8_t* raw, size_t n, std::vector<uint8_t>* out,
                std::vector<uint8_t>* marks = nullptr);
    // Forgets a mark cut in the middle (after a purge of the input).
    void Reset() { state_ = State::kData; }
    // Whether the start of a mark is waiting for its rest.
    bool Pending() const { return state_ != State::kData; }

  private:
    enum class State : uint8_t { kData, kAfterFF, kAfterFF00 };
    State state_ = State::kData;
};

// Opens a device path as a raw serial line, exclusively, 9600 8N1, with DTR
// and RTS lowered before it is handed out and kept low through every change
// of settings (Linux raises both inside open(), so a short pulse remains).
// Null on failure with the last error set (kErrFileNotFound for a missing
// device, kErrAccessDenied when another program holds it, for root and
// other users alike, kErrNotSupported for something that is not a terminal).
std::unique_ptr<SerialLine> OpenTermiosLine(const std::string& path);

// Lowers DTR and RTS of a terminal descriptor. A device without modem lines
// (a pseudo-terminal: ENOTTY or EINVAL) has nothing to lower: true. False
// with the last error set for any other failure.
bool LowerModemLines(int fd);

// The modem-control outputs of a terminal descriptor, as the driver reports
// them; `present` false for a device without modem lines.
struct ModemLines {
    bool present = false;
    bool dtr = false;
    bool rts = false;
};
bool ReadModemLines(int fd, ModemLines* lines);

}  // namespace veltro::platform
