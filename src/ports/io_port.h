// CIOPort: the one byte-stream interface to the board, and the error channel
// of the whole stack. Each transport adds its framing on Write and strips it
// on Read, so callers see only payloads.
//
// Thread use: a port belongs to the worker thread; no locks.
#pragma once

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

    int32_t ErrorCode = 0;
    std::string ErrorText;
    int32_t Handle = -1;

  protected:
    // ErrorCode = the thread's last error; ErrorText in the system's form.
    void FormatError(const char* context);
    // Sets the thread's last error to `code`, then FormatError.
    void FailWith(int32_t code, const char* context);
};
