// Packet framing of CSerialPort: 0x55, L (= payload + 2), payload, CRC high,
// CRC low; and the address frame 0x55, address high, address low, CRC high,
// CRC low. CRC-16/XMODEM over everything before the CRC.
#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/crc16.h"
#include "platform/system_error.h"
#include "serial/serial_port.h"

namespace vp = veltro::platform;

namespace {

constexpr uint8_t kStartByte = 0x55;
// Time for the length byte and for the rest of a frame, on top of the
// character times.
constexpr uint32_t kFrameGapMs = 100;
// Longest wait for a reply's first byte before a stop request is looked at.
constexpr uint32_t kFirstByteStepMs = 100;

}  // namespace

int CSerialPort::WrPkt8(const void* data, uint32_t len) {
    if (len > kMaxFramePayload) {
        return FailWith(vp::kErrInvalidUserBuffer, "WrPkt8 - Fail:");
    }
    uint8_t frame[kSerialRxBufferSize];
    frame[0] = kStartByte;
    frame[1] = static_cast<uint8_t>(len + 2);
    if (len > 0) {
        std::memcpy(frame + 2, data, len);
    }
    TxCrc = vp::Crc16(frame, len + 2);
    frame[len + 2] = static_cast<uint8_t>(TxCrc >> 8);
    frame[len + 3] = static_cast<uint8_t>(TxCrc & 0xFF);
    return Write(frame, len + 4) ? 1 : 0;
}

int CSerialPort::Receive(uint8_t* dst, uint32_t maxLen, uint32_t* len, uint32_t* errors) {
    if (SyncMode == 0) {
        return FailWith(vp::kErrCanNotComplete, "Receive not supported in AsyncMode:");
    }
    uint32_t saved = 0;
    if (!GetTimeOut(&saved)) {
        return 0;
    }
    if (len) {
        *len = 0;
    }
    RxCrc = 0;

    uint8_t frame[kSerialRxBufferSize];
    if (stop_ == nullptr) {
        uint32_t remaining = 0;
        uint32_t got = 0;
        if (!ReadBytes(frame, 1, &remaining, &got, errors)) {
            return 0;
        }
    } else if (!ReadFirstByte(frame, saved, errors)) {
        RestoreTimeOut(saved);
        return 0;
    }
    // The rest of the frame gets the frame gap; the caller's time-out comes
    // back however the frame ends.
    SetTimeOut(kFrameGapMs, 0);
    const int result = ReceiveAfterStart(frame, dst, maxLen, len, errors);
    RestoreTimeOut(saved);
    return result;
}

int CSerialPort::ReadFirstByte(uint8_t* byte, uint32_t timeoutMs, uint32_t* errors) {
    // A step that runs out while time is left is no failure: a byte that
    // comes later finds the error record as it was.
    const std::string keptText = ErrorText;
    const int32_t keptCode = ErrorCode;
    const int64_t deadline = vp::SteadyMs() + timeoutMs;
    for (;;) {
        if (Stopped()) {
            return FailWith(vp::kErrOperationAborted, "SyncRead Error:");
        }
        const int64_t left = std::max<int64_t>(deadline - vp::SteadyMs(), 0);
        SetTimeOut(static_cast<uint32_t>(std::min<int64_t>(left, kFirstByteStepMs)), 0);
        uint32_t remaining = 0;
        uint32_t got = 0;
        if (ReadBytes(byte, 1, &remaining, &got, errors)) {
            ErrorText = keptText;
            ErrorCode = keptCode;
            return 1;
        }
        if (left <= kFirstByteStepMs || got != 0 || ErrorCode != vp::kErrTimeout) {
            return 0;
        }
    }
}

int CSerialPort::ReceiveAfterStart(uint8_t (&frame)[kSerialRxBufferSize], uint8_t* dst,
                                   uint32_t maxLen, uint32_t* len, uint32_t* errors) {
    if (frame[0] != kStartByte) {
        if (errors) {
            *errors = SER_ERR_NOSTART;
        }
        return FailWith(vp::kErrInvalidData, "Receive - Fail:");
    }
    CrcUpdate(RxCrc, frame[0]);
    uint32_t remaining = 0;
    uint32_t got = 0;
    if (!ReadBytes(frame + 1, 1, &remaining, &got, errors)) {
        return 0;
    }
    const uint8_t l = frame[1];
    CrcUpdate(RxCrc, l);
    // A length byte below 2 cannot even hold the CRC: refused like a frame
    // too long for the caller, never read as a wrapped-around size.
    if (l < 2 || uint32_t{l} - 2 > maxLen) {
        return FailWith(vp::kErrInsufficientBuffer, "Receive - Fail:");
    }
    const uint32_t n = uint32_t{l} - 2;
    if (!ReadBytes(frame + 2, l, &remaining, &got, errors)) {
        return 0;
    }
    RxCrc = vp::Crc16(frame + 2, l, RxCrc);
    if (RxCrc != 0) {
        if (errors) {
            *errors = SER_ERR_CRC;
        }
        return FailWith(vp::kErrCrc, "Receive - Fail:");
    }
    if (n > 0) {
        std::memcpy(dst, frame + 2, n);
    }
    if (len) {
        *len = n;
    }
    vp::SetLastError(vp::kErrSuccess);
    return 1;
}

namespace {

// The texts a read failure of each receiver state leaves with OnError.
struct ReceiverTexts {
    const char* start;
    const char* length;
    const char* data;
    const char* crcHigh;
    const char* crcLow;
    const char* dump;
};

constexpr ReceiverTexts kDataTexts{
    "RxPkt RXSTART - Read Fail:", "RxPkt RXLEN - Read Fail:",  "RxPkt RXDATA - Read Fail:",
    "RxPkt RXCRCH - Read Fail:",  "RxPkt RXCRCL - Read Fail:", "RxPkt DUMP - Read Fail:"};

constexpr ReceiverTexts kAddressTexts{
    "RxAddr RXSTART - Read Fail:", "RxAddr RXLEN - Read Fail:",  "RxAddr RXDATA - Read Fail:",
    "RxAddr RXCRCH - Read Fail:",  "RxAddr RXCRCL - Read Fail:", "RxAddr DUMP - Read Fail:"};

const char* ReadFailText(const ReceiverTexts& texts, int state) {
    switch (state) {
        case RXLEN:
            return texts.length;
        case RXDATA:
            return texts.data;
        case RXCRCH:
            return texts.crcHigh;
        case RXCRCL:
            return texts.crcLow;
        case DUMP:
            return texts.dump;
        default:
            return texts.start;
    }
}

}  // namespace

void CSerialPort::RxPkt(uint32_t count) {
    RunReceiver(count, false);
}

void CSerialPort::RxAddr(uint32_t count) {
    RunReceiver(count, true);
}

// Both receivers run the same machine. The parity mark of each byte, not the
// error flags of the whole notification, tells an address frame from a data
// frame, so a notification that holds both kinds loses neither, and every
// frame is handed on as soon as its last byte is in.
void CSerialPort::RunReceiver(uint32_t count, bool addressFrame) {
    const ReceiverTexts& texts = addressFrame ? kAddressTexts : kDataTexts;
    if (!RxBuf) {
        return;
    }
    uint32_t remaining = count;
    do {
        uint8_t bytes[kSerialRxBufferSize];
        uint8_t marks[kSerialRxBufferSize] = {};
        const uint32_t n = std::clamp<uint32_t>(remaining, 1, kSerialRxBufferSize);
        const int ok = SyncMode != 0 ? SyncRead(bytes, n, &remaining, nullptr, nullptr)
                                     : ReadQueued(bytes, marks, n, &remaining);
        if (!ok) {
            OnError(ReadFailText(texts, RxState), vp::GetLastError());
            RxState = RXSTART;
            return;
        }
        for (uint32_t i = 0; i < n; ++i) {
            FeedReceiver(bytes[i], marks[i] != 0);
        }
    } while (remaining != 0);
}

void CSerialPort::StartFrame(bool address) {
    rxAddressFrame_ = address;
    if (address) {
        RxCount = 2;  // the two address bytes
        RxState = RXDATA;
    } else {
        RxState = RXLEN;
    }
}

void CSerialPort::FeedReceiver(uint8_t byte, bool marked) {
    uint8_t* const buf = RxBuf.get();
    // A byte whose mark does not fit the frame under way ends that frame: a
    // marked byte starts an address frame wherever the receiver stood, and
    // an unmarked one means the address frame was cut short. What was
    // gathered goes to the dump, and the byte is taken afresh.
    const bool inFrame =
        RxState == RXLEN || RxState == RXDATA || RxState == RXCRCH || RxState == RXCRCL;
    if (inFrame && marked != rxAddressFrame_) {
        OnDump(buf, RxPos);
        RxPos = 0;
        RxState = RXSTART;
    }
    switch (RxState) {
        case RXSTART:
            RxPos = 0;
            buf[RxPos++] = byte;
            RxCrc = 0;
            CrcUpdate(RxCrc, byte);
            if (byte == kStartByte) {
                StartFrame(marked);
            } else {
                OnCommError(SER_ERR_NOSTART);
                RxState = DUMP;  // the byte stays as the first of the dump
            }
            break;

        case RXLEN:
            buf[RxPos++] = byte;
            CrcUpdate(RxCrc, byte);
            if (byte < 2) {
                // No room for the CRC: not a frame start after all. Keep both
                // bytes for the dump.
                OnCommError(SER_ERR_NOSTART);
                RxState = DUMP;
            } else {
                RxCount = uint32_t{byte} - 2;
                RxState = RxCount == 0 ? RXCRCH : RXDATA;
            }
            break;

        case RXDATA:
            // RxCount comes from a length byte (at most 253) or is the two
            // address bytes, so the frame always fits the buffer.
            buf[RxPos++] = byte;
            CrcUpdate(RxCrc, byte);
            if (--RxCount == 0) {
                RxState = RXCRCH;
            }
            break;

        case RXCRCH:
            buf[RxPos++] = byte;
            CrcUpdate(RxCrc, byte);
            RxState = RXCRCL;
            break;

        case RXCRCL: {
            buf[RxPos++] = byte;
            CrcUpdate(RxCrc, byte);
            // The payload sits after the start byte (and the length byte).
            const uint32_t header = rxAddressFrame_ ? 1 : 2;
            if (RxCrc == 0) {
                OnPacket(buf + header, RxPos - header - 2);
            } else {
                OnCommError(SER_ERR_CRC);
                OnDump(buf, RxPos);
            }
            RxState = RXSTART;
            break;
        }

        case DUMP:
            if (RxPos >= RxBufSize) {
                OnDump(buf, RxPos);
                RxPos = 0;
            }
            if (byte == kStartByte) {
                OnDump(buf, RxPos);
                buf[0] = kStartByte;
                RxPos = 1;
                RxCrc = 0;
                CrcUpdate(RxCrc, kStartByte);
                StartFrame(marked);
            } else {
                buf[RxPos++] = byte;
            }
            break;

        default:
            RxState = RXSTART;
            break;
    }
}
