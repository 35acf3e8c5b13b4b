// A TCP client stream socket: resolve and connect, send, receive, bytes
// waiting, wait for bytes, close.
//
// Every wait is bounded by a time-out given by the caller, so a silent or
// unreachable peer never blocks a thread for longer than it asked for.
// Failures set the calling thread's last error in the system's numbering
// (10061 connection refused, 11001 host not found, ...).
//
// The descriptor is kept non-blocking; blocking behaviour is built from
// poll() so that each wait can carry its own bound. Sends never raise SIGPIPE.
//
// Thread use: one socket belongs to one thread (the port's owner); no locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veltro::platform {

// How long a connect may take by default before it fails with 10060. Without
// a bound, Linux retries SYNs for about two minutes against a host that does
// not answer; this is close to what operators know from the original system.
constexpr uint32_t kDefaultConnectTimeoutMs = 20000;

enum class WaitResult {
    kReady,     // at least the wanted number of bytes can be read
    kTimedOut,  // fewer bytes than wanted by the end of the wait
    kClosed,    // the peer closed its side: the wanted bytes can never come
    kFailed,    // the socket reported an error (last error set)
};

// Lets another thread abandon a connect under way on the calling thread:
// while *flag is true, Connect fails within about 50 ms with 995 (operation
// aborted). Null removes the flag. The flag must outlive its use.
void SetConnectCancelFlag(const std::atomic<bool>* flag);

class StreamSocket {
  public:
    StreamSocket() = default;
    ~StreamSocket();
    StreamSocket(StreamSocket&& other) noexcept;
    StreamSocket& operator=(StreamSocket&& other) noexcept;
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // Creates an unconnected IPv4 stream socket, replacing any previous one.
    bool Create();

    // Resolves `host` (a name or a dotted address) and connects to the first
    // of its addresses that accepts, all within `timeoutMs`. Creates the
    // socket, or replaces it when an address needs another family (IPv6).
    // On failure the socket is closed.
    bool Connect(const std::string& host, int port, uint32_t timeoutMs = kDefaultConnectTimeoutMs);

    // Sends all `length` bytes within `timeoutMs` and returns how many went
    // out; fewer than `length` means failure (last error set, 10060 when the
    // peer did not take them in time). `more` tells the system that another
    // piece of the same message follows at once, so small pieces may share
    // one segment.
    size_t Send(const void* data, size_t length, uint32_t timeoutMs, bool more = false);

    // One receive of up to `length` bytes, waiting up to `timeoutMs` for the
    // first. Returns the bytes received, 0 when the peer has closed, or -1 on
    // failure (last error set; 10060 when nothing came in time).
    int64_t Receive(void* buffer, size_t length, uint32_t timeoutMs);

    // Bytes that can be read without waiting.
    bool BytesWaiting(uint32_t* count);

    // Waits until at least `wanted` bytes can be read (at least one when 0),
    // the peer closes, an error is reported, or `timeoutMs` pass. Bytes are
    // left in the socket.
    WaitResult WaitForBytes(uint32_t wanted, uint32_t timeoutMs);

    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Handle() const { return fd_; }

  private:
    bool CreateFor(int family);
    bool ConnectOne(const void* address, uint32_t addressLength, int64_t deadlineMs);
    void SetLowWater(uint32_t bytes);

    int fd_ = -1;
    int family_ = 0;
    uint32_t lowWater_ = 1;
};

}  // namespace veltro::platform
