// ScriptedPort: an in-memory CIOPort for command and engine tests.
//
// Each Read takes the next scripted step: a reply payload, a failure with a
// given number and text, or a time-out (1460). An empty script reads as a
// time-out. Every Write is recorded (failed ones too) and may be made to
// fail; every Read records its time-out and maximum length.
//
// Late arrivals: bytes that reach the line some time after a step's read
// ended (a reply that came after its time-out, a second copy of one), timed
// on the platform clock. Once there, a Read takes them before the script,
// as a real line would; so does a Read whose wait they fall into. The
// port's discard drops those that are there, and its wait for input lets
// the clock run to the next one.
//
// Thread use: any thread; a mutex guards the script and the records, so a
// test may queue replies while a worker thread reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ports/io_port.h"

namespace veltro::testing {

using Bytes = std::vector<uint8_t>;

class ScriptedPort : public CIOPort {
  public:
    struct ReadCall {
        int32_t maxLength;
        int32_t timeoutMs;
    };

    ScriptedPort();
    ~ScriptedPort() override;

    // Script of the coming reads, in order.
    void QueueReply(Bytes payload);
    void QueueReplies(const std::vector<Bytes>& payloads);
    void QueueFailure(int32_t code, std::string text);
    void QueueTimeout();
    // `payload` reaches the line `afterMs` after the read of the step queued
    // last has ended; with nothing queued, `afterMs` from now.
    void QueueLateArrival(Bytes payload, uint32_t afterMs);
    // The next Write fails with this number and text (once per call).
    void FailNextWrite(int32_t code, std::string text);
    // Open fails with this number and text from now on.
    void FailOpen(int32_t code, std::string text);
    // Every Read first lets this much time pass on the platform clock
    // (at once under a VirtualClock), as a slow peer would.
    void SetReadTakesMs(uint32_t ms) { readTakesMs_ = ms; }
    // What PortTimeoutMs reports (0 by default).
    void SetPortTimeoutMs(uint32_t ms) { portTimeoutMs_ = ms; }
    uint32_t PortTimeoutMs() const override { return portTimeoutMs_; }

    std::vector<Bytes> Writes() const;
    std::vector<ReadCall> Reads() const;
    size_t PendingSteps() const;
    int OpenCalls() const;
    int CloseCalls() const;
    // Late arrivals dropped by a discard, in order.
    std::vector<Bytes> Discarded() const;

    // The text a scripted time-out leaves.
    static std::string TimeoutText();

    int32_t GetInQueue(uint32_t* count) override;
    int32_t Open() override;
    int32_t Write(const void* data, int32_t length) override;
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) override;
    void Close() override;

  protected:
    void DiscardInput() override;
    bool WaitForInput(uint32_t ms) override;

  private:
    struct Late {
        Bytes payload;
        uint32_t afterMs;
    };
    struct Step {
        enum class Kind { kReply, kFailure, kTimeout } kind;
        Bytes payload;
        int32_t code;
        std::string text;
        std::vector<Late> late = {};
    };
    struct Arrival {
        int64_t atMs;  // platform clock
        Bytes payload;
    };
    void Fail(int32_t code, const std::string& text);
    // Called with the mutex held.
    int32_t Deliver(const Bytes& payload, void* buffer, int32_t maxLength, int32_t* count);

    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::deque<Step> writeFailures_;
    bool openFails_ = false;
    int32_t openCode_ = 0;
    std::string openText_;
    std::deque<Arrival> arrivals_;  // by time
    std::vector<Bytes> discarded_;
    std::vector<Bytes> writes_;
    std::vector<ReadCall> reads_;
    std::atomic<uint32_t> readTakesMs_{0};
    std::atomic<uint32_t> portTimeoutMs_{0};
    int openCalls_ = 0;
    int closeCalls_ = 0;
};

}  // namespace veltro::testing
