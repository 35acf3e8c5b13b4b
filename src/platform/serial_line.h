// A serial line: open by name, configure, read with a total time-out, write,
// line errors and queued-input count, purge, and a cancellable wait for line
// events. Two back-ends: a termios device (real adapters, pseudo-terminals)
// and an in-memory virtual line pair for tests (virtual_line.h).
//
// Failures return false (or null) and leave the thread's last error set in
// the system numbering (system_error.h).
//
// Thread use: one thread (the line's owner) calls everything except
// WaitEvent, which one other thread (the event thread) may call at the same
// time, and CancelWait, which any thread may call. Read, Write and WaitEvent
// may be outstanding at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace veltro::platform {

enum class Parity : uint8_t { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits : uint8_t { kOne, kOneAndHalf, kTwo };

struct LineSettings {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;  // 5..8 (what the back-end supports; others fail with a clear error)
    Parity parity = Parity::kNone;
    StopBits stopBits = StopBits::kOne;
};

// Read time-outs: a Read of n bytes ends, with what has come, after
// readConstantMs + n * readPerByteMs. All zero: the read waits until all n
// bytes have come. Write time-outs: a Write of n bytes that the device has
// not taken whole after writeConstantMs + n * writePerByteMs fails with
// kErrTimeout (a far end that stopped reading). All zero: no bound.
struct LineTimeouts {
    uint32_t readIntervalMs = 0;  // not used by the back-ends
    uint32_t readPerByteMs = 0;
    uint32_t readConstantMs = 0;
    uint32_t writePerByteMs = 0;
    uint32_t writeConstantMs = 0;
};

// Whether a back-end takes `settings`; false with the last error set:
// kErrInvalidParameter for values out of range, kErrNotSupported for 1.5 stop
// bits, which termios cannot send (the virtual line refuses them alike so that
// tests see what a device would do).
bool ValidLineSettings(const LineSettings& settings);

// When a Read of n bytes that starts at `start` ends under `timeouts`:
// time_point::max() for no time-out (all zero, or beyond what the clock counts).
std::chrono::steady_clock::time_point ReadDeadline(const LineTimeouts& timeouts, uint32_t n,
                                                   std::chrono::steady_clock::time_point start);
// The same for a Write of n bytes under the write fields.
std::chrono::steady_clock::time_point WriteDeadline(const LineTimeouts& timeouts, uint32_t n,
                                                    std::chrono::steady_clock::time_point start);

// Line event bits reported by WaitEvent.
enum : uint32_t {
    kEvRxChar = 0x0001,   // bytes arrived
    kEvRxFlag = 0x0002,   // the event character arrived (never raised: no event character)
    kEvTxEmpty = 0x0004,  // the output queue has become empty
    kEvCts = 0x0008,
    kEvDsr = 0x0010,
    kEvRlsd = 0x0020,
    kEvBreak = 0x0040,
    kEvErr = 0x0080,  // a line error (ClearErrors tells which)
    kEvRing = 0x0100,
    kEvRx80Full = 0x0400,
};

// Line error flags reported (and cleared) by ClearErrors.
enum : uint32_t {
    kCeRxOver = 0x0001,
    kCeOverrun = 0x0002,
    kCeRxParity = 0x0004,
    kCeFrame = 0x0008,
    kCeBreak = 0x0010,
};

class SerialLine {
  public:
    virtual ~SerialLine() = default;
    SerialLine() = default;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // A number that identifies the open line (the fd for devices); -1 once closed.
    virtual int Handle() const = 0;
    virtual void Close() = 0;

    // Recommended queue sizes; the back-end may ignore them.
    virtual bool SetQueueSizes(uint32_t rxBytes, uint32_t txBytes) = 0;
    // The input queue's current size in bytes; 0 when unknown.
    virtual uint32_t CurrentRxQueueSize() = 0;

    virtual bool GetSettings(LineSettings* settings) = 0;
    // Applies new settings once the output has drained, without discarding
    // bytes already received.
    virtual bool SetSettings(const LineSettings& settings) = 0;

    virtual bool GetTimeouts(LineTimeouts* timeouts) = 0;
    virtual bool SetTimeouts(const LineTimeouts& timeouts) = 0;

    virtual bool GetEventMask(uint32_t* mask) = 0;
    // A WaitEvent under way completes with events 0 when the mask changes.
    virtual bool SetEventMask(uint32_t mask) = 0;
    // Blocks until an event of the mask occurs (*events = its bits), the mask
    // changes (*events = 0), or CancelWait is called (false, last error
    // kErrOperationAborted). A vanished device fails (false, its error).
    virtual bool WaitEvent(uint32_t* events) = 0;
    // Makes the WaitEvent under way, or the next one, return at once.
    virtual void CancelWait() = 0;

    // Empties the output and/or input queue.
    virtual bool Purge(bool txQueue, bool rxQueue) = 0;
    // Takes and clears the pending line error flags; *inQueue = bytes waiting.
    // Either pointer may be null.
    virtual bool ClearErrors(uint32_t* errors, uint32_t* inQueue) = 0;

    // Reads up to n bytes within the read time-out; *got = bytes read. Fewer
    // than n bytes after the time-out is success, not a failure.
    virtual bool Read(void* buffer, uint32_t n, uint32_t* got) = 0;
    // As Read; marks[i] is 1 when byte i arrived with a parity or framing
    // error (how an address frame shows itself on a line set to space
    // parity), else 0. This default, for a line that cannot tell, marks none.
    virtual bool ReadMarked(void* buffer, uint8_t* marks, uint32_t n, uint32_t* got);
    // Queues all n bytes for sending within the write time-out; *written =
    // bytes taken (also when it fails).
    virtual bool Write(const void* data, uint32_t n, uint32_t* written) = 0;
};

// "COM1:" .. "COMn:" (also without the colon) -> /dev/ttyS0 ..; the name of a
// registered virtual line stays as it is; anything else is a path.
std::string SerialDevicePath(const std::string& name);

// Opens a line by name: a registered virtual line end (virtual_line.h) or a
// termios device. Null on failure, with the last error set (for example
// kErrFileNotFound for a device that does not exist).
std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name);

}  // namespace veltro::platform
