// An in-memory serial cable with two ends, for tests.
//
// Each end opens as a SerialLine (serial_line.h) that behaves like a device
// line: bytes written at one end arrive at the other, read time-outs, line
// events, error flags, purge and settings work as on a device. What a device
// cannot show, the pair lets a test control: it records every byte sent with
// the parity its sender's settings gave it, paces bytes, raises line errors
// and can make an end's device vanish as an unplugged adapter does.
//
// Parity: every byte carries the parity mode of its sender's settings at the
// time of the Write. The receiving end checks it against its own settings
// when the byte arrives: when both ends use parity and the parity bits differ
// (mark sent, space expected; odd sent, even expected, ...) the receiver gets
// kCeRxParity and kEvErr, and the byte itself is still delivered, marked for
// ReadMarked. A byte sent without parity, or received without parity, is
// never flagged. Bytes are cut to the sender's and then the receiver's data
// bits.
//
// Typical use:
//     VirtualLinePair pair;
//     pair.Register("ZAR1", LineEnd::kA);       // OpenSerialLine("ZAR1") opens end A
//     auto board = pair.Open(LineEnd::kB);      // the test plays the board on end B
//
// Thread use: every member of VirtualLinePair may be called from any thread.
// An opened end follows the rules of SerialLine; in addition its Close may be
// called while another thread is in WaitEvent (that wait ends, failing with
// kErrOperationAborted). The ends and the pair share their state: an opened
// end stays usable after the pair object is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_line.h"

namespace veltro::platform {

enum class LineEnd : uint8_t { kA = 0, kB = 1 };

// One byte as it went onto the wire.
struct WireByte {
    uint8_t value = 0;
    Parity parity = Parity::kNone;  // the sender's parity mode when it was written

    bool operator==(const WireByte& o) const { return value == o.value && parity == o.parity; }
    bool operator!=(const WireByte& o) const { return !(*this == o); }
};

class VirtualLinePair {
  public:
    VirtualLinePair();
    // Unregisters this pair's names. Ends still open keep working.
    ~VirtualLinePair();
    VirtualLinePair(const VirtualLinePair&) = delete;
    VirtualLinePair& operator=(const VirtualLinePair&) = delete;

    // Opens an end. One open at a time per end: while it is open, another
    // Open fails (null, kErrAccessDenied) as a device in use does. A vanished
    // end fails with kErrFileNotFound. A fresh open starts with empty queues,
    // no error flags, 9600 8N1, zero time-outs and an empty event mask.
    std::unique_ptr<SerialLine> Open(LineEnd end);
    bool IsOpen(LineEnd end) const;

    // Makes OpenSerialLine(name) open this end. False with kErrInvalidParameter
    // for an empty name, kErrAccessDenied when the name is registered already
    // (by any pair). Names are matched exactly.
    bool Register(const std::string& name, LineEnd end);
    // Forgets a name registered by this pair; an end opened by it stays open.
    void Unregister(const std::string& name);

    // Bytes written at `from` from now on reach the other end one per
    // `perByte` (each one `perByte` after the previous one left), so a read
    // can time out in the middle of a frame. Zero: at once (the default).
    // kEvTxEmpty at `from` comes when its last byte has arrived.
    void SetPacing(LineEnd from, std::chrono::microseconds perByte);

    // Raises line error flags (kCe*) at `at`'s receiver, as if the line had
    // seen them: the next ClearErrors at `at` reports them, once; a wait for
    // kEvErr there completes (kCeBreak also raises kEvBreak).
    void InjectErrors(LineEnd at, uint32_t ceFlags);

    // Every byte written at `from` since the previous call (or the open), in
    // order, with its parity; taken out of the record. Bytes dropped by a
    // purge or a vanished peer are recorded all the same: they were sent.
    std::vector<WireByte> TakeSent(LineEnd from);

    // Unplugs `end`'s device: every call on the opened end fails from now on
    // with kErrDeviceNotConnected (a Read, Write, SetSettings or WaitEvent
    // under way ends with that failure), bytes on the way to it are lost, and
    // Open(end) fails with kErrFileNotFound until Restore(end). The other end
    // keeps working; what it writes is lost.
    void Vanish(LineEnd end);
    // Plugs the device back in: the next Open(end) works. A line opened before
    // the vanishing stays dead; it must be closed and opened again.
    void Restore(LineEnd end);

    // The shared state of the pair (defined in virtual_line.cpp).
    class Core;

  private:
    std::shared_ptr<Core> core_;
    std::vector<std::string> names_;
};

// Opens a registered virtual line end; null with last error kErrFileNotFound
// when no pair has registered `name` (OpenSerialLine then tries a device), or
// with the end's own failure (kErrAccessDenied when it is open already).
// *registered tells whether the name was found.
std::unique_ptr<SerialLine> OpenRegisteredVirtualLine(const std::string& name, bool* registered);

// Whether a pair has registered `name`.
bool IsVirtualLineName(const std::string& name);

}  // namespace veltro::platform
