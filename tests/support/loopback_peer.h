// A scripted TCP peer on 127.0.0.1 for tests of the TCP ports: it accepts
// one connection and plays a script of steps (send bytes, pause, read a
// number of bytes from the client, close). After the script it keeps the
// connection open, silent, until it is destroyed.
//
// Every wait of the peer is bounded and the destructor stops it at once, so
// a test that fails half-way never hangs on it.
//
// Thread use: built and queried by the test's thread; the script runs on a
// thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltro::test {

class LoopbackPeer {
  public:
    struct Step {
        enum Kind { kSend, kPause, kRead, kClose } kind;
        std::vector<uint8_t> bytes;  // kSend
        uint32_t value = 0;          // kPause: ms; kRead: byte count
    };
    static Step Send(std::vector<uint8_t> bytes) { return {Step::kSend, std::move(bytes), 0}; }
    static Step Pause(uint32_t ms) { return {Step::kPause, {}, ms}; }
    static Step Read(uint32_t count) { return {Step::kRead, {}, count}; }
    static Step Close() { return {Step::kClose, {}, 0}; }

    explicit LoopbackPeer(std::vector<Step> script);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t Port() const { return port_; }

    // Waits (at most `timeoutMs`) for the script to end; false on time-out.
    bool WaitDone(uint32_t timeoutMs = 5000);
    // The bytes the Read steps took from the client so far.
    std::vector<uint8_t> Received() const;
    // When each Send step had handed all its bytes to the system, in order.
    std::vector<std::chrono::steady_clock::time_point> SendTimes() const;
    // Bytes the peer could not take or send as scripted ("" when all went
    // as scripted).
    std::string Problem() const;

  private:
    void Run(std::vector<Step> script);
    bool PauseFor(uint32_t ms);
    bool ReadExactly(int fd, uint32_t count);
    void SetProblem(const std::string& text);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::vector<uint8_t> received_;
    std::vector<std::chrono::steady_clock::time_point> sendTimes_;
    std::string problem_;
    std::thread thread_;
};

// A loopback port on which nothing listens (connects are refused).
uint16_t UnusedLoopbackPort();

// A TCP socket on an ephemeral loopback port, closed (with its clients) on
// destruction, so a test that stops early leaves no descriptor behind.
// Listening with `backlog` when it is 0 or more; otherwise only bound: a
// connect is refused at once, and the port stays taken meanwhile.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(int backlog = -1);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // False when the socket could not be made, bound or set listening.
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // Connects one more client to it, without accepting: fills the queue
    // of a listener. False when the connect failed.
    bool ConnectClient();

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> clients_;
};

}  // namespace veltro::test
