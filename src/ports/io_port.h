// CIOPort: the one byte-stream interface to the board, and the error channel
// of the whole stack. Each transport adds its framing on Write and strips it
// on Read, so callers see only payloads.
//
// Staying in step: a reply that comes after its read gave up, junk, or the
// rest of a cut frame would otherwise be read as the next command's reply,
// and the one after that as the next, to the end of the run. So before each
// command the command layer calls PrepareCommand, which drops what is
// waiting (it can never be that command's reply); and after a read that
// failed or brought a reply that cannot be its command's, it marks the port
// out of step, which makes the next PrepareCommand first wait for the line
// to go quiet. The presence poll and Comm's drain read without it: they
// want the announce byte.
//
// Stopping: with a stop flag set, a read waiting for a reply ends within
// one step of the flag being raised, failing with 995, and leaves the port
// out of step.
//
// Thread use: a port belongs to the worker thread; no locks. The stop flag
// may be raised from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CIOPort {
  public:
    CIOPort() = default;
    virtual ~CIOPort();
    CIOPort(const CIOPort&) = delete;
    CIOPort& operator=(const CIOPort&) = delete;

    // Bytes arrived and not yet read, framing included; does not wait.
    virtual int32_t GetInQueue(uint32_t* count) = 0;
    virtual int32_t Open() = 0;
    // Sends one command frame.
    virtual int32_t Write(const void* data, int32_t length) = 0;
    // Waits for one reply frame and stores its payload. `count` may be null.
    virtual int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) = 0;
    virtual void Close();
    // How long a Read may wait for a reply to begin on top of the caller's
    // time-out: the TCP ports' TcpTimeout; 0 for a port that adds nothing.
    virtual uint32_t PortTimeoutMs() const { return 0; }

    // How long the line must stay quiet after a lost step, and how long
    // PrepareCommand waits for that at most.
    static constexpr uint32_t kQuietMs = 300;
    static constexpr uint32_t kResyncLimitMs = 2000;

    // Before a command goes out. Leaves ErrorCode and ErrorText alone.
    void PrepareCommand();
    void MarkOutOfStep() { outOfStep_ = true; }
    bool OutOfStep() const { return outOfStep_; }

    // Not owned; null (the default) lets reads wait their whole time.
    void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
    const std::atomic<bool>* StopFlag() const { return stop_; }
    bool StopRequested() const { return stop_ != nullptr && stop_->load(); }

    int32_t ErrorCode = 0;
    std::string ErrorText;
    int32_t Handle = -1;

  protected:
    // ErrorCode = the thread's last error; ErrorText in the system's form.
    void FormatError(const char* context);
    // Sets the thread's last error to `code`, then FormatError.
    void FailWith(int32_t code, const char* context);

    // What PrepareCommand works with; a port that leaves them as they are
    // never discards. DiscardInput drops what has arrived, without waiting.
    // WaitForInput waits up to `ms` for more (left for the next discard):
    // false when none came, nothing more can come, or a stop was asked for.
    // Neither touches ErrorCode or ErrorText.
    virtual void DiscardInput() {}
    virtual bool WaitForInput(uint32_t /*ms*/) { return false; }

  private:
    bool outOfStep_ = false;
    const std::atomic<bool>* stop_ = nullptr;
};
