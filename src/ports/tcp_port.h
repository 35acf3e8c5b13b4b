// CIOPort_TCP: the port for a board that listens on a plain TCP connection.
// Commands and replies travel in the same frame in both directions:
//
//   55 55 | FF FF | total length (payload + 12, big-endian) | 00 00 07 D0 | payload
//
// On receipt only the two sync bytes are checked; both words are ignored.
//
// veltro::ports::TcpPortCore holds what this port shares with the gateway
// port: the connection, the waiting-bytes query and the timed all-or-nothing
// read. A timed read waits on the socket's readiness in steps of at most
// 100 ms and takes a field as soon as all its bytes are there; the time limit
// is measured on the system clock (CSysTimeSpan) against TimeoutMs.
//
// Thread use: a port belongs to the worker thread, one call at a time; no
// locks.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "ports/io_port.h"
#include "ports/port_config.h"
#include "ports/sys_time_span.h"

namespace veltro::ports {

// Used when the configured time-out is negative: such a value would
// otherwise wrap to about 49 days.
constexpr uint32_t kDefaultTcpTimeoutMs = 5000;

inline void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

inline uint32_t GetBigEndian32(const uint8_t* in) {
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

// The context texts a TCP port writes into its error texts.
struct TcpContexts {
    const char* openCreate;
    const char* openConnect;
    const char* readFail;
    const char* ioctlFail;
    const char* receiveFail;
};

// Connection handling and the timed read of both TCP ports.
class TcpPortCore : public CIOPort {
  public:
    ~TcpPortCore() override;

    int32_t GetInQueue(uint32_t* count) override;
    int32_t Open() override;
    void Close() override;

    // Reads exactly `length` bytes within TimeoutMs, or none: when they are
    // not all there in time, the ones that did arrive stay in the socket.
    // `count` (may be null) receives the bytes stored. A peer that closes
    // before the bytes are complete ends the read at once with 109; a stop
    // request, with 995, when the bytes are not all there yet.
    int32_t ReadExact(void* destination, uint32_t length, int32_t* count);

    // The time limit of every timed read; TcpTimeout at Open, or the default
    // when TcpTimeout is negative or above kMaxTcpTimeoutMs.
    uint32_t TimeoutMs = 0;
    uint32_t PortTimeoutMs() const override { return TimeoutMs; }

  protected:
    TcpPortCore(PortConfig* config, const TcpContexts& contexts);

    // ReadExact with the caller's `extraMs` added to TimeoutMs for this one
    // read (the first field of a reply); TimeoutMs is restored afterwards.
    int32_t ReadExactWithExtra(void* destination, uint32_t length, int32_t extraMs);

    static constexpr const char* kSendFail = "Send Fail:";
    static constexpr const char* kReceiveFail = "Receive - Fail:";

    // A payload the frame cannot carry (negative length, missing bytes, over
    // `maxLength`) fails with 87 "Send Fail:" before anything is sent.
    bool AcceptPayload(const void* data, int32_t length, int32_t maxLength);

    // Sends one piece of a frame; a failed or short send formats "Send Fail:".
    // `more` when another piece of the same frame follows at once.
    bool SendPiece(const void* data, size_t length, bool more);

    // How long a send may wait for the peer to take the bytes.
    uint32_t SendBoundMs() const;

    // A non-blocking read of what is waiting; WaitForInput in read steps.
    void DiscardInput() override;
    bool WaitForInput(uint32_t ms) override;

    veltro::platform::StreamSocket socket_;

  private:
    PortConfig* config_;
    TcpContexts contexts_;
};

}  // namespace veltro::ports

class CIOPort_TCP : public veltro::ports::TcpPortCore {
  public:
    // `config` is not owned; null makes Open fail with 13.
    explicit CIOPort_TCP(PortConfig* config);
    ~CIOPort_TCP() override;

    // Sends the frame in five sends; any failed or short send fails at once.
    int32_t Write(const void* data, int32_t length) override;
    // The first byte may take TimeoutMs + timeoutMs; every later field
    // TimeoutMs. Wrong sync: 13; payload over maxLength: reads maxLength
    // bytes into the buffer, then fails with 234, leaving the rest unread.
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) override;
};
