// Packet framing of CSerialPort: 0x55, L (= payload + 2), payload, CRC high,
// CRC low; and the address frame 0x55, address high, address low, CRC high,
// CRC low. CRC-16/XMODEM over everything before the CRC.
#include <algorithm>
#include <cstring>

#include "platform/crc16.h"
#include "platform/system_error.h"
#include "serial/serial_port.h"

namespace vp = veltro::platform;

namespace {

constexpr uint8_t kStartByte = 0x55;
// Time for the length byte and for the rest of a frame, on top of the
// character times.
constexpr uint32_t kFrameGapMs = 100;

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
    uint32_t remaining = 0;
    uint32_t got = 0;
    if (!ReadBytes(frame, 1, &remaining, &got, errors)) {
        return 0;
    }
    // The rest of the frame gets the frame gap; the caller's time-out comes
    // back however the frame ends.
    SetTimeOut(kFrameGapMs, 0);
    const int result = ReceiveAfterStart(frame, dst, maxLen, len, errors);
    RestoreTimeOut(saved);
    return result;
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

// What tells the two notification receivers apart: the data frame has a
// length byte and may be followed by more frames in the same notification;
// the address frame has two fixed address bytes and ends its call.
struct ReceiverKind {
    bool addressFrame;
    const char* startFail;
    const char* lengthFail;
    const char* dataFail;
    const char* crcHighFail;
    const char* crcLowFail;
    const char* dumpFail;
};

constexpr ReceiverKind kDataReceiver{false,
                                     "RxPkt RXSTART - Read Fail:",
                                     "RxPkt RXLEN - Read Fail:",
                                     "RxPkt RXDATA - Read Fail:",
                                     "RxPkt RXCRCH - Read Fail:",
                                     "RxPkt RXCRCL - Read Fail:",
                                     "RxPkt DUMP - Read Fail:"};

constexpr ReceiverKind kAddressReceiver{true,
                                        "RxAddr RXSTART - Read Fail:",
                                        nullptr,
                                        "RxAddr RXDATA - Read Fail:",
                                        "RxAddr RXCRCH - Read Fail:",
                                        "RxAddr RXCRCL - Read Fail:",
                                        "RxAddr DUMP - Read Fail:"};

}  // namespace

void CSerialPort::RxPkt(uint32_t count) {
    RunReceiver(count, false);
}

void CSerialPort::RxAddr(uint32_t count) {
    RunReceiver(count, true);
}

void CSerialPort::RunReceiver(uint32_t count, bool addressFrame) {
    const ReceiverKind& kind = addressFrame ? kAddressReceiver : kDataReceiver;
    if (!RxBuf) {
        return;
    }
    uint8_t* const buf = RxBuf.get();
    uint32_t remaining = count;
    // After a start byte: a data frame's length byte, or the address bytes.
    auto startFrame = [&] {
        if (kind.addressFrame) {
            RxCount = 2;
            RxState = RXDATA;
        } else {
            RxState = RXLEN;
        }
    };
    do {
        switch (RxState) {
            case RXSTART:
                RxPos = 0;
                if (!ReadBytes(buf, 1, &remaining, nullptr, nullptr)) {
                    OnError(kind.startFail, vp::GetLastError());
                    return;
                }
                RxCrc = 0;
                CrcUpdate(RxCrc, buf[0]);
                ++RxPos;
                if (buf[0] == kStartByte) {
                    startFrame();
                } else {
                    OnCommError(SER_ERR_NOSTART);
                    RxState = DUMP;
                }
                break;

            case RXLEN: {
                if (kind.addressFrame) {
                    // A data frame was cut short by an address frame: hand its
                    // start to the dump and look for the address frame afresh.
                    OnDump(buf, RxPos);
                    RxPos = 0;
                    RxState = RXSTART;
                    break;
                }
                if (!ReadBytes(buf + RxPos, 1, &remaining, nullptr, nullptr)) {
                    OnError(kind.lengthFail, vp::GetLastError());
                    RxState = RXSTART;
                    return;
                }
                const uint8_t l = buf[RxPos];
                CrcUpdate(RxCrc, l);
                ++RxPos;
                if (l < 2) {
                    // No room for the CRC: not a frame start after all. Keep
                    // both bytes for the dump.
                    OnCommError(SER_ERR_NOSTART);
                    RxState = DUMP;
                } else {
                    RxCount = uint32_t{l} - 2;
                    RxState = RXDATA;
                }
                break;
            }

            case RXDATA: {
                // RxCount comes from a length byte (at most 253) or is the two
                // address bytes, so the frame always fits the buffer.
                const uint32_t k = std::min(RxCount, remaining);
                if (!ReadBytes(buf + RxPos, k, &remaining, nullptr, nullptr)) {
                    OnError(kind.dataFail, vp::GetLastError());
                    RxState = RXSTART;
                    return;
                }
                RxCrc = vp::Crc16(buf + RxPos, k, RxCrc);
                RxPos += k;
                RxCount -= k;
                if (RxCount == 0) {
                    RxState = RXCRCH;
                }
                break;
            }

            case RXCRCH:
                if (!ReadBytes(buf + RxPos, 1, &remaining, nullptr, nullptr)) {
                    OnError(kind.crcHighFail, vp::GetLastError());
                    RxState = RXSTART;
                    return;
                }
                CrcUpdate(RxCrc, buf[RxPos]);
                ++RxPos;
                RxState = RXCRCL;
                break;

            case RXCRCL: {
                if (!ReadBytes(buf + RxPos, 1, &remaining, nullptr, nullptr)) {
                    OnError(kind.crcLowFail, vp::GetLastError());
                    RxState = RXSTART;
                    return;
                }
                CrcUpdate(RxCrc, buf[RxPos]);
                ++RxPos;
                // The payload sits after the start byte (and the length byte).
                const uint32_t header = kind.addressFrame ? 1 : 2;
                if (RxCrc == 0) {
                    OnPacket(buf + header, RxPos - header - 2);
                } else {
                    OnCommError(SER_ERR_CRC);
                    OnDump(buf, RxPos);
                }
                RxState = RXSTART;
                if (kind.addressFrame) {
                    return;  // one address frame per notification
                }
                break;
            }

            case DUMP:
                if (RxPos >= RxBufSize) {
                    OnDump(buf, RxPos);
                    RxPos = 0;
                }
                if (!ReadBytes(buf + RxPos, 1, &remaining, nullptr, nullptr)) {
                    OnError(kind.dumpFail, vp::GetLastError());
                    RxState = RXSTART;
                    return;
                }
                if (buf[RxPos] == kStartByte) {
                    OnDump(buf, RxPos);
                    buf[0] = kStartByte;
                    RxPos = 0;
                    RxCrc = 0;
                    CrcUpdate(RxCrc, kStartByte);
                    startFrame();
                }
                ++RxPos;
                break;

            default:
                RxState = RXSTART;
                break;
        }
    } while (remaining != 0);
}
