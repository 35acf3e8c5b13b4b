// CSerialPort: one serial line, its packet framing and its event thread.
//
// Synchronous mode (SyncMode 1): reads block until the bytes have come or
// the line's read time-out ran out; writes return once the line reports its
// output empty. Asynchronous mode (SyncMode 0): the event thread posts line
// events to the notification sink, whose receivers assemble frames and hand
// them to the hooks.
//
// Every operation that can fail returns non-zero for success and 0 for
// failure, leaving ErrorCode and ErrorText ("%s ->%d\n%s\n"). Out-pointers
// may be null.
//
// Thread use: the driver belongs to the thread that calls Create (the
// worker); every operation runs there, and so does the notification sink.
// The event thread shares only the event block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/serial_line.h"
#include "serial/serial_cfg.h"
#include "serial/serial_event.h"

// Receiver states.
enum SerialRxState : int {
    RXSTART = 0,
    RXLEN = 1,
    RXDATA = 2,
    RXCRCH = 3,
    RXCRCL = 4,
    DUMP = 255,
};

// Driver error flags, above the line's own kCe* flags.
constexpr uint32_t SER_ERR_NOSTART = 0x10000;
constexpr uint32_t SER_ERR_CRC = 0x20000;

constexpr uint32_t kSerialRxBufferSize = 260;
constexpr uint32_t kMaxFramePayload = 253;

class CSerialPort {
  public:
    using LineOpener =
        std::function<std::unique_ptr<veltro::platform::SerialLine>(const std::string& name)>;

    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    int Create(int pktMode, const char* port, uint32_t baud, int byteSize, char parity,
               float stopBits, int syncMode, uint32_t rxBufSz, uint32_t txBufSz);
    int Open(const SerialCfg* cfg);
    virtual void Close();

    int Write(const uint8_t* data, uint32_t len);
    int Send(const void* data, uint32_t len);
    int WrPkt8(const void* data, uint32_t len);
    int Receive(uint8_t* dst, uint32_t maxLen, uint32_t* len, uint32_t* errors);
    int SyncRead(void* buf, uint32_t n, uint32_t* remaining, uint32_t* got, uint32_t* errors);
    int Read(void* buf, uint32_t n, uint32_t* remaining);
    int ReadBytes(void* buf, uint32_t n, uint32_t* remaining, uint32_t* got, uint32_t* errors);
    int SetTimeOut(uint32_t ms, uint32_t timerId);
    int GetTimeOut(uint32_t* ms);
    int GetCfg(SerialCfg* cfg);
    int SetCfg(const SerialCfg* cfg);
    int GetInQueue(uint32_t* count);
    void SetSyncMode(int syncMode);
    int IsSyncMode() const { return SyncMode; }

    // Not owned; while set and raised, a synchronous Receive stops waiting
    // for a reply's first byte within one step and fails with 995, and
    // WaitForInput returns. Null (the default) leaves waits whole.
    void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
    // Drops the line's received bytes and its pending error flags (a purge).
    // Leaves ErrorCode and ErrorText alone; false when no line is open.
    bool PurgeInput();
    // Waits up to `ms` for a byte, taking and dropping it: true when one
    // came. Leaves ErrorCode, ErrorText and the read time-out alone.
    bool WaitForInput(uint32_t ms);
    int GetCharTime() const { return CharTime; }

    // Notification receivers (asynchronous packet mode).
    void RxPkt(uint32_t count);
    void RxAddr(uint32_t count);

    // The open line's handle, -1 while closed.
    int LineHandle() const;
    bool HasWindow() const { return Window != nullptr; }
    bool HasEventThread() const { return EventThread.joinable(); }
    CSerPortWnd* NotificationWindow() const { return Window.get(); }

    // Where Create gets its line (default: OpenSerialLine); tests and
    // simulations put their own lines in.
    void SetLineOpener(LineOpener opener);
    // How long Close waits for the event thread before it asks the user.
    void SetCloseWaitMs(uint32_t ms) { closeWaitMs_ = ms; }
    // The least time a Write waits for the line to take its bytes, and a
    // synchronous Write for the output to drain, before it fails with 1460
    // (each bound grows by two character times per byte written).
    void SetTxEmptyWaitMs(uint32_t ms);

    // Hooks: nothing here; subclasses react to line events.
    virtual void OnTimeOut(uint32_t /*timerId*/) {}
    virtual void OnError(const char* /*text*/, int32_t /*code*/) {}
    virtual void OnTxEmpty() {}
    virtual void OnRxFlag() {}
    virtual void OnRlsd() {}
    virtual void OnRing() {}
    virtual void OnDsr() {}
    virtual void OnCts() {}
    virtual void OnBreak() {}
    virtual void OnCommError(uint32_t /*errors*/) {}
    virtual void OnRxChar(uint32_t /*count*/) {}
    virtual void OnDump(const uint8_t* /*data*/, uint32_t /*len*/) {}
    virtual void OnPacket(const uint8_t* /*data*/, uint32_t /*len*/) {}
    virtual void OnRx80Full() {}

    std::string ErrorText;
    int PktMode = 0;
    uint32_t RxBufSz = 0;
    uint32_t TxBufSz = 0;
    uint16_t TxCrc = 0;
    uint16_t RxCrc = 0;
    int SyncMode = 1;
    uint32_t RxBufSize = 0;  // 260 while open, 0 while closed
    uint32_t RxPos = 0;
    uint32_t RxCount = 0;
    int RxState = RXSTART;
    int32_t ErrorCode = 0;
    int CharTime = 0;

  private:
    friend class CSerPortWnd;

    // The first byte of a frame within `timeoutMs`, in steps that look at
    // the stop flag; the line's read time-out is left at the last step's.
    int ReadFirstByte(uint8_t* byte, uint32_t timeoutMs, uint32_t* errors);
    bool Stopped() const { return stop_ != nullptr && stop_->load(); }
    // Receive after the first byte has come: the rest of one data frame.
    int ReceiveAfterStart(uint8_t (&frame)[kSerialRxBufferSize], uint8_t* dst, uint32_t maxLen,
                          uint32_t* len, uint32_t* errors);
    // The state machine behind RxPkt and RxAddr: reads what is queued and
    // feeds it byte by byte with its parity mark.
    void RunReceiver(uint32_t count, bool addressFrame);
    void FeedReceiver(uint8_t byte, bool marked);
    // After a start byte: an address frame when the byte came marked.
    void StartFrame(bool address);
    // Read (asynchronous mode) with each byte's parity mark.
    int ReadQueued(void* buf, uint8_t* marks, uint32_t n, uint32_t* remaining);

    // Records the thread's last error under `context`; returns 0.
    int Fail(const char* context);
    // Sets the last error, then Fail.
    int FailWith(int32_t code, const char* context);
    // True when a line is open; else sets the last error to "invalid handle".
    bool LineOpen() const;
    // The bytes' time on the wire in a write's bounds, with margin.
    uint32_t WritePerByteMs() const;
    // Puts the caller's read time-out back without touching the error record:
    // the failure being reported matters more than the restore's.
    void RestoreTimeOut(uint32_t ms);

    std::shared_ptr<veltro::platform::SerialLine> line_;
    std::unique_ptr<CSerPortWnd> Window;
    std::thread EventThread;
    std::unique_ptr<uint8_t[]> RxBuf;
    std::shared_ptr<SerialEventBlock> EventBlock;
    std::string portName_;
    LineOpener opener_;
    bool rxAddressFrame_ = false;  // the frame under way is an address frame
    uint32_t closeWaitMs_ = 10000;
    uint32_t txEmptyWaitMs_ = 10000;
    const std::atomic<bool>* stop_ = nullptr;
};
