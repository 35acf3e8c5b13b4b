/*
 * Drives one serial line for CSerialPort. Create opens it through the line opener, sets queue
 * sizes, line settings and time-outs from the character time, and starts EventProcess on a shared
 * SerialEventBlock, waiting until that thread has emptied the queues. Close stops and joins the
 * thread and returns the fields to their closed state. Write sends in queue-sized pieces and, in
 * synchronous mode, waits for the transmit-empty or failure flag; SyncRead blocks on the line's
 * time-outs, while ReadQueued takes only bytes already queued. Failures go through Fail and
 * FailWith, which fill ErrorCode and ErrorText and return 0.
 */
#include "serial/serial_port.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>
#include <system_error>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/system_error.h"

namespace vp = veltro::platform;

namespace {

// How long Create waits for the event thread to empty the fresh line's
// queues before it hands the line to its caller.
constexpr uint32_t kEventThreadStartMs = 5000;

// Longest wait of WaitForInput before the stop flag is looked at again.
constexpr uint32_t kInputStepMs = 100;

// Case does not matter; any letter but A, D, E or O gives no parity.
vp::Parity ParityFromLetter(char letter) {
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'A':
            return vp::Parity::kMark;
        case 'D':
            return vp::Parity::kSpace;
        case 'E':
            return vp::Parity::kEven;
        case 'O':
            return vp::Parity::kOdd;
        default:
            return vp::Parity::kNone;
    }
}

// Lower-case letters, which ParityFromLetter reads back to the same parity.
char LetterFromParity(vp::Parity parity) {
    switch (parity) {
        case vp::Parity::kOdd:
            return 'o';
        case vp::Parity::kEven:
            return 'e';
        case vp::Parity::kMark:
            return 'a';
        case vp::Parity::kSpace:
            return 'd';
        default:
            return 'n';
    }
}

// Works on twice the value so that 1.5 becomes an integer: 1.5 gives 3 and 2.0 gives 4. Anything
// else gives one stop bit. For example, 1.7 becomes 3.4, cut to 3, so one and a half; 2.6 becomes
// 5.2, so one.
vp::StopBits StopBitsFromFloat(float stopBits) {
    const double twice = static_cast<double>(stopBits) * 2.0;
    // Out-of-range values (and NaN) would make the integer cut undefined.
    if (!(twice >= 0.0 && twice < 100.0)) {
        return vp::StopBits::kOne;
    }
    switch (static_cast<int>(twice)) {
        case 3:
            return vp::StopBits::kOneAndHalf;
        case 4:
            return vp::StopBits::kTwo;
        default:
            return vp::StopBits::kOne;
    }
}

float FloatFromStopBits(vp::StopBits stopBits) {
    switch (stopBits) {
        case vp::StopBits::kOneAndHalf:
            return 1.5f;
        case vp::StopBits::kTwo:
            return 2.0f;
        default:
            return 1.0f;
    }
}

// Character time in ms: (parity + data + stop + extra bits) per character,
// cut towards zero, plus one. `extra` is 3.0 at open and 1.0 on
// reconfiguration.
int CharTimeMs(char parity, int byteSize, float stopBits, uint32_t baud, double extra) {
    // Example: 'd', 8 bits, 1 stop bit at 38400 baud with extra 3 gives 13000/38400 = 0.34, cut to
    // 0, so 1 ms. 'n', 8, 1 at 9600 with extra 1 gives 10000/9600 = 1.04, so 2 ms.
    const double p = std::toupper(static_cast<unsigned char>(parity)) != 'N' ? 1.0 : 0.0;
    double q = (p + byteSize + static_cast<double>(stopBits) + extra) * 1000.0 / baud;
    // Baud 0 (refused by the line later) or absurd sizes must not turn into
    // an undefined integer conversion.
    if (!(q < 1e6)) {
        // The negated test also catches the infinity or NaN that a zero baud gives; either ends as
        // 1000001 ms.
        q = 1e6;
    }
    if (q < 0.0) {
        q = 0.0;
    }
    return static_cast<int>(std::trunc(q)) + 1;
}

}  // namespace

SerialEventBlock::SerialEventBlock() {
    for (auto& flag : flags) {
        flag = std::make_unique<vp::Event>();
    }
}

CSerialPort::CSerialPort() : opener_(vp::OpenSerialLine) {}

CSerialPort::~CSerialPort() {
    CSerialPort::Close();
}

void CSerialPort::SetLineOpener(LineOpener opener) {
    // An empty opener falls back to the platform's OpenSerialLine, so Create always has one to
    // call.
    opener_ = opener ? std::move(opener) : LineOpener(vp::OpenSerialLine);
}

// Returns 0 so callers can return its result directly; the text is built from the code the failing
// call left.
int CSerialPort::Fail(const char* context) {
    ErrorCode = vp::GetLastError();
    ErrorText = vp::FormatErrorText(context, ErrorCode);
    return 0;
}

// Sets the last error first, for failures the platform did not report itself.
int CSerialPort::FailWith(int32_t code, const char* context) {
    vp::SetLastError(code);
    return Fail(context);
}

bool CSerialPort::LineOpen() const {
    if (!line_) {
        // Sets the code that a following Fail records, so a closed driver reads as an invalid
        // handle.
        vp::SetLastError(vp::kErrInvalidHandle);
        return false;
    }
    return true;
}

int CSerialPort::LineHandle() const {
    return line_ ? line_->Handle() : -1;
}

// A null record still closes any open line before failing.
int CSerialPort::Open(const SerialCfg* cfg) {
    if (!cfg) {
        Close();
        return FailWith(vp::kErrInvalidParameter, "Create Port Fail:");
    }
    return Create(cfg->PktMode, cfg->Port.c_str(), cfg->Baud, cfg->ByteSize, cfg->Parity,
                  cfg->StopBit, cfg->SyncMode, cfg->RxBufSz, cfg->TxBufSz);
}

int CSerialPort::Create(int pktMode, const char* port, uint32_t baud, int byteSize, char parity,
                        float stopBits, int syncMode, uint32_t rxBufSz, uint32_t txBufSz) {
    // Closes first, so a reopen starts from the closed state with any previous event thread gone.
    Close();
    portName_ = port ? port : "";
    SyncMode = syncMode;

    try {
        RxBuf = std::make_unique<uint8_t[]>(kSerialRxBufferSize);
    } catch (const std::bad_alloc&) {
        return FailWith(vp::kErrOutOfMemory, "Create Port Fail:");
    }
    RxBufSize = kSerialRxBufferSize;
    PktMode = pktMode;

    std::unique_ptr<vp::SerialLine> opened = opener_(portName_);
    if (!opened) {
        return Fail("Create Port Fail:");
    }
    line_ = std::move(opened);

    RxBufSz = rxBufSz;
    TxBufSz = txBufSz;
    if (!line_->SetQueueSizes(rxBufSz, txBufSz)) {
        return Fail("Create - SetupComm Fail:");
    }
    // A non-zero size the line reports replaces the requested one, and GetCfg hands it back.
    if (const uint32_t current = line_->CurrentRxQueueSize()) {
        RxBufSz = current;
    }

    // Starts from the line's current settings, so fields not set here keep their values.
    vp::LineSettings settings;
    if (!line_->GetSettings(&settings)) {
        return Fail("Create - GetCommState Fail:");
    }
    settings.baud = baud;
    settings.dataBits = static_cast<uint8_t>(byteSize);
    settings.parity = ParityFromLetter(parity);
    settings.stopBits = StopBitsFromFloat(stopBits);

    // Extra 3.0 here against 1.0 in SetCfg. For example, 'n', 8 bits, 1 stop at 2400 baud gives 6
    // ms here and 5 ms after SetCfg.
    CharTime = CharTimeMs(parity, byteSize, stopBits, baud, 3.0);
    vp::LineTimeouts timeouts;
    // Each read is bounded by 400 ms plus one character time per byte; SetTimeOut later changes
    // only the constant.
    timeouts.readIntervalMs = 0;
    timeouts.readPerByteMs = static_cast<uint32_t>(CharTime);
    timeouts.readConstantMs = 400;
    // A far end that stops reading must not hold the worker for ever: a
    // write gets the bound of the drain wait that follows it.
    timeouts.writePerByteMs = WritePerByteMs();
    timeouts.writeConstantMs = txEmptyWaitMs_;
    if (!line_->SetTimeouts(timeouts) || !line_->SetSettings(settings)) {
        return Fail("Create - SetCommTimeouts Fail");
    }
    // At first only received bytes and errors wake the thread; a synchronous Write adds kEvTxEmpty
    // when it first needs it.
    if (!line_->SetEventMask(vp::kEvRxChar | vp::kEvErr)) {
        return Fail("Create - SetCommMask Fail:");
    }

    // The sink is made before the block so that the block can carry its reference.
    Window = std::make_unique<CSerPortWnd>(this);

    std::shared_ptr<SerialEventBlock> block;
    try {
        block = std::make_shared<SerialEventBlock>();
    } catch (const std::system_error& e) {
        // Out of descriptors for the thread's events: a failed open the
        // caller can report, not an exception through the worker.
        return FailWith(vp::ErrorFromErrno(e.code().value()), "Create - EventProcess Fail:");
    }
    block->line = line_;
    block->window = Window->Ref();
    block->SyncMode = SyncMode;
    EventBlock = block;

    try {
        // The lambda holds its own copy of the block pointer, so the block and its line stay alive
        // until the thread returns.
        EventThread = std::thread([block]() {
            EventProcess(block.get());
            block->exited.Set();
        });
    } catch (const std::system_error&) {
        return FailWith(vp::kErrOutOfMemory, "Create - EventProcess Fail:");
    }
    // The thread empties the fresh line's queues first; what the caller
    // writes or receives from now on must not fall into that purge.
    block->ready.Wait(kEventThreadStartMs);
    return 1;
}

// Also releases a line left by a Create that failed after opening it; with no thread running, that
// line is closed at once.
void CSerialPort::Close() {
    bool threadJoined = true;
    if (EventThread.joinable()) {
        SerialEventBlock& block = *EventBlock;
        for (;;) {
            // No thread can be killed safely here: cancel its line wait and
            // let it return on its own.
            block.stop.Set();
            block.line->CancelWait();
            // Waits closeWaitMs_ per attempt; each Retry sets stop and cancels the line wait again
            // before waiting once more.
            if (block.exited.Wait(closeWaitMs_)) {
                EventThread.join();
                break;
            }
            if (vp::ShowMessageBox("I can't stop EventProcess", vp::kMbRetryCancel) !=
                vp::kIdRetry) {
                // Given up: the thread keeps the block and the line alive
                // through its own reference and frees them when it returns.
                EventThread.detach();
                threadJoined = false;
                break;
            }
        }
    }
    // The block is dropped before the sink. A detached thread's line is not closed here; only this
    // reference to it is dropped.
    EventBlock.reset();
    Window.reset();
    if (line_) {
        if (threadJoined) {
            line_->Close();
        }
        line_.reset();
    }
    // Back to the defaults Create starts from; CharTime, the queue sizes and the port name are
    // kept.
    PktMode = 0;
    SyncMode = 0;
    TxCrc = 0;
    RxCrc = 0;
    RxState = RXSTART;
    rxAddressFrame_ = false;
    RxBuf.reset();
    RxBufSize = 0;
}

int CSerialPort::Write(const uint8_t* data, uint32_t len) {
    const bool sync = SyncMode != 0;
    // A copy, so the flags stay valid through the wait below.
    const std::shared_ptr<SerialEventBlock> block = EventBlock;
    if (sync) {
        uint32_t mask = 0;
        if (!LineOpen() || !line_->GetEventMask(&mask)) {
            return Fail("Write - GetCommMask Error:");
        }
        // kEvTxEmpty stays in the mask after this, so later writes find it set and skip the
        // change.
        if (!(mask & vp::kEvTxEmpty) && !line_->SetEventMask(mask | vp::kEvTxEmpty)) {
            return Fail("Write - SetCommMask Fail:");
        }
        if (block) {
            // Reset before the first byte goes out, so only a drain after this write ends the wait
            // below.
            block->flags[kFlagTxEmpty]->Reset();
        }
    }

    uint32_t sent = 0;
    while (sent < len) {
        // A zero queue size would never move a byte; hand over the rest at once.
        const uint32_t piece = TxBufSz == 0 ? len - sent : std::min(len - sent, TxBufSz);
        uint32_t n = 0;
        if (!LineOpen() || !line_->Write(data + sent, piece, &n)) {
            return Fail("Write - WriteFile Error:");
        }
        if (n == 0) {
            // Nothing taken and no error: never spin on such a line.
            return FailWith(vp::kErrIoDevice, "Write - WriteFile Error:");
        }
        // A count above the piece is cut to it, so sent never passes len.
        sent += std::min(n, piece);
    }

    if (sync && len > 0 && block) {
        // The drain normally takes len character times; the bound only
        // catches a line that never reports it.
        const uint64_t bound = uint64_t{txEmptyWaitMs_} + uint64_t{len} * WritePerByteMs();
        const vp::Event* waits[] = {block->flags[kFlagTxEmpty].get(),
                                    block->flags[kFlagFailed].get()};
        // Example: CharTime 2 ms, len 100 and txEmptyWaitMs_ 1000 give 1000 + 100 × 4 = 1400 ms.
        // The cap below kWaitForever keeps every wait finite.
        const int which = vp::WaitForAny(
            waits, 2, static_cast<uint32_t>(std::min<uint64_t>(bound, vp::kWaitForever - 1)));
        // Index 1 is the failure flag; a thread that left no code reports as a device error. Any
        // value other than 0 or 1 is taken as the time-out.
        if (which == 1) {
            const int32_t code = block->failCode.load();
            return FailWith(code != 0 ? code : vp::kErrIoDevice, "Write - EventProcess Fail:");
        }
        if (which != 0) {
            return FailWith(vp::kErrTimeout, "Write - TxEmpty Timeout:");
        }
    }
    return 1;
}

uint32_t CSerialPort::WritePerByteMs() const {
    // Two character times per byte; 0 while CharTime is not positive.
    return CharTime > 0 ? 2 * static_cast<uint32_t>(CharTime) : 0;
}

// Kept for later opens and for Write's drain bound, and put into an open line's write time-out at
// once.
void CSerialPort::SetTxEmptyWaitMs(uint32_t ms) {
    txEmptyWaitMs_ = ms;
    vp::LineTimeouts timeouts;
    if (line_ && line_->GetTimeouts(&timeouts)) {
        timeouts.writeConstantMs = ms;
        line_->SetTimeouts(timeouts);
    }
}

int CSerialPort::Send(const void* data, uint32_t len) {
    if (PktMode == 1) {
        return WrPkt8(data, len);
    }
    return Write(static_cast<const uint8_t*>(data), len);
}

int CSerialPort::SyncRead(void* buf, uint32_t n, uint32_t* remaining, uint32_t* got,
                          uint32_t* errors) {
    uint32_t flags = 0;
    uint32_t inQueue = 0;
    // Any error flag fails the whole read before a byte is taken: the flags go to errors,
    // remaining gets the queued count and got is 0. The same call clears the flags, so a retry can
    // read on.
    if (!LineOpen() || !line_->ClearErrors(&flags, &inQueue)) {
        return Fail("SyncRead - ClearCommError Fail:");
    }
    if (errors) {
        *errors = flags;
    }
    if (flags != 0) {
        if (remaining) {
            *remaining = inQueue;
        }
        if (got) {
            *got = 0;
        }
        return FailWith(vp::kErrIoDevice, "Rx Error:");
    }
    uint32_t read = 0;
    // Blocks as long as the line's read time-outs allow.
    if (!line_->Read(buf, n, &read)) {
        return Fail("SyncRead - ReadFile Error:");
    }
    // Example: 10 queued and 4 read leave remaining 6.
    read = std::min(read, n);
    if (remaining) {
        // Bytes that came during the read are not in the count taken before it.
        *remaining = inQueue > read ? inQueue - read : 0;
    }
    if (got) {
        *got = read;
    }
    // A short read fails as a time-out, but got still tells how many bytes landed in buf.
    if (read < n) {
        return FailWith(vp::kErrTimeout, "SyncRead Error:");
    }
    vp::SetLastError(vp::kErrSuccess);
    return 1;
}

int CSerialPort::Read(void* buf, uint32_t n, uint32_t* remaining) {
    return ReadQueued(buf, nullptr, n, remaining);
}

// Never waits: it takes n bytes only when the queue already holds them. Error flags go to
// OnCommError without stopping the read, and marks may be null.
int CSerialPort::ReadQueued(void* buf, uint8_t* marks, uint32_t n, uint32_t* remaining) {
    uint32_t flags = 0;
    uint32_t inQueue = 0;
    if (!LineOpen() || !line_->ClearErrors(&flags, &inQueue)) {
        return Fail("Read - ClearCommError Fail:");
    }
    if (flags != 0) {
        OnCommError(flags);
    }
    // Example: n 8 with 5 queued reads nothing and reports remaining 5.
    if (inQueue < n) {
        if (remaining) {
            *remaining = inQueue;
        }
        return FailWith(vp::kErrNoMoreItems, "Read Error:");
    }
    // n 0 succeeds without reading from the line.
    if (n > 0) {
        uint32_t read = 0;
        if (!line_->ReadMarked(buf, marks, n, &read)) {
            return Fail("Receive - ReadFile Error:");
        }
        if (read < n) {
            // The queue said the bytes were there; never hand on a buffer
            // that was only partly filled.
            if (remaining) {
                *remaining = 0;
            }
            return FailWith(vp::kErrNoMoreItems, "Read Error:");
        }
    }
    if (remaining) {
        *remaining = inQueue - n;
    }
    return 1;
}

int CSerialPort::ReadBytes(void* buf, uint32_t n, uint32_t* remaining, uint32_t* got,
                           uint32_t* errors) {
    if (SyncMode != 0) {
        return SyncRead(buf, n, remaining, got, errors);
    }
    return Read(buf, n, remaining);
}

// In synchronous mode ms becomes the line's read constant and timerId is not used. In asynchronous
// mode it starts a sink timer, which OnTimer kills on its first tick before calling OnTimeOut.
int CSerialPort::SetTimeOut(uint32_t ms, uint32_t timerId) {
    if (SyncMode != 0) {
        vp::LineTimeouts timeouts;
        if (!LineOpen() || !line_->GetTimeouts(&timeouts)) {
            return Fail("SetTimeOut - GetCommTimeouts Fail");
        }
        timeouts.readConstantMs = ms;
        if (!line_->SetTimeouts(timeouts)) {
            return Fail("SetTimeOut - SetCommTimeouts Fail");
        }
        return 1;
    }
    // A closed driver has no sink to carry the timer.
    if (!Window) {
        return 0;
    }
    return Window->SetTimer(timerId, ms) ? 1 : 0;
}

// Keeps the error record and last error of whatever failed before, so putting the time-out back
// cannot replace that reason.
void CSerialPort::RestoreTimeOut(uint32_t ms) {
    const std::string text = ErrorText;
    const int32_t code = ErrorCode;
    const int32_t last = vp::GetLastError();
    SetTimeOut(ms, 0);
    ErrorText = text;
    ErrorCode = code;
    vp::SetLastError(last);
}

// Reads the line's read constant in either mode; in asynchronous mode that is not the length of a
// timer.
int CSerialPort::GetTimeOut(uint32_t* ms) {
    vp::LineTimeouts timeouts;
    if (!LineOpen() || !line_->GetTimeouts(&timeouts)) {
        return Fail("GetTimeOut - GetCommTimeouts Fail");
    }
    if (ms) {
        *ms = timeouts.readConstantMs;
    }
    return 1;
}

int CSerialPort::GetCfg(SerialCfg* cfg) {
    if (!line_) {
        return FailWith(vp::kErrInvalidHandle, "GetCfg Fail:");
    }
    // A non-zero queue size from the line wins over the stored one, as in Create.
    const uint32_t current = line_->CurrentRxQueueSize();
    vp::LineSettings settings;
    if (!line_->GetSettings(&settings)) {
        return Fail("GetCfg - GetCommState Fail:");
    }
    // A null cfg only checks that the line is open and its settings can be read.
    if (cfg) {
        cfg->RxBufSz = current != 0 ? current : RxBufSz;
        cfg->TxBufSz = TxBufSz;
        cfg->Baud = settings.baud;
        cfg->ByteSize = settings.dataBits;
        cfg->SyncMode = SyncMode;
        // Always lower case, whatever case was given at open.
        cfg->Parity = LetterFromParity(settings.parity);
        cfg->Port = portName_;
        cfg->PktMode = PktMode;
        cfg->StopBit = FloatFromStopBits(settings.stopBits);
    }
    return 1;
}

int CSerialPort::SetCfg(const SerialCfg* cfg) {
    if (!cfg) {
        return FailWith(vp::kErrInvalidParameter, "SetCfg - SetupComm Fail:");
    }
    TxBufSz = cfg->TxBufSz;
    RxBufSz = cfg->RxBufSz;
    if (!LineOpen() || !line_->SetQueueSizes(RxBufSz, TxBufSz)) {
        return Fail("SetCfg - SetupComm Fail:");
    }
    if (const uint32_t current = line_->CurrentRxQueueSize()) {
        RxBufSz = current;
    }
    vp::LineSettings settings;
    if (!line_->GetSettings(&settings)) {
        return Fail("SetCfg - GetCommState Fail:");
    }
    settings.dataBits = static_cast<uint8_t>(cfg->ByteSize);
    settings.baud = cfg->Baud;
    // Also tells the event thread, so its dispatch switches between flags and notifications.
    SetSyncMode(cfg->SyncMode);
    settings.parity = ParityFromLetter(cfg->Parity);
    settings.stopBits = StopBitsFromFloat(cfg->StopBit);
    PktMode = cfg->PktMode;
    // The back-end waits for the output to drain and keeps what was received.
    if (!line_->SetSettings(settings)) {
        return Fail("SetCfg - SetCommTimeouts Fail");
    }
    // Extra 1.0 rather than Create's 3.0; the read and write constants keep their current values.
    CharTime = CharTimeMs(cfg->Parity, cfg->ByteSize, cfg->StopBit, cfg->Baud, 1.0);
    vp::LineTimeouts timeouts;
    if (!line_->GetTimeouts(&timeouts)) {
        return Fail("SetCfgt - GetCommTimeouts Fail");
    }
    timeouts.readPerByteMs = static_cast<uint32_t>(CharTime);
    timeouts.writePerByteMs = WritePerByteMs();
    if (!line_->SetTimeouts(timeouts)) {
        return Fail("SetCfg - SetCommTimeouts Fail");
    }
    return 1;
}

int CSerialPort::GetInQueue(uint32_t* count) {
    uint32_t inQueue = 0;
    // The count of bytes waiting, taken without reading them.
    if (!LineOpen() || !line_->ClearErrors(nullptr, &inQueue)) {
        return Fail("SyncRead - ClearCommError Fail:");
    }
    if (count) {
        *count = inQueue;
    }
    return 1;
}

// On a closed line returns false without touching the last error; otherwise the caller's last
// error is put back whatever the result.
bool CSerialPort::PurgeInput() {
    if (!line_) {
        return false;
    }
    const int32_t last = vp::GetLastError();
    // The error flags belong to the bytes thrown away: the next read must
    // not fail for them.
    const bool ok = line_->Purge(false, true) && line_->ClearErrors(nullptr, nullptr);
    vp::SetLastError(last);
    return ok;
}

// Returns false at the deadline, on a stop request or when the line fails, and at once for ms 0.
bool CSerialPort::WaitForInput(uint32_t ms) {
    vp::LineTimeouts saved;
    if (!line_ || !line_->GetTimeouts(&saved)) {
        return false;
    }
    const int32_t last = vp::GetLastError();
    const int64_t deadline = vp::SteadyMs() + ms;
    vp::LineTimeouts step = saved;
    // No per-byte part, so each step's read lasts at most the step.
    step.readPerByteMs = 0;
    bool arrived = false;
    for (;;) {
        const int64_t left = deadline - vp::SteadyMs();
        if (left <= 0 || Stopped()) {
            break;
        }
        step.readConstantMs = static_cast<uint32_t>(std::min<int64_t>(left, kInputStepMs));
        uint8_t byte = 0;
        uint32_t got = 0;
        // A byte that comes is read into a local and not handed on; the caller learns only that
        // input arrived.
        if (!line_->SetTimeouts(step) || !line_->Read(&byte, 1, &got)) {
            break;  // a line that fails has nothing more to say
        }
        if (got > 0) {
            arrived = true;
            break;
        }
    }
    // The saved time-outs and last error go back on every way out of the loop.
    line_->SetTimeouts(saved);
    vp::SetLastError(last);
    return arrived;
}

// The event thread reads the block's atomic on every event, so the change applies from its next
// dispatch.
void CSerialPort::SetSyncMode(int syncMode) {
    SyncMode = syncMode;
    if (EventBlock) {
        EventBlock->SyncMode = syncMode;
    }
}
