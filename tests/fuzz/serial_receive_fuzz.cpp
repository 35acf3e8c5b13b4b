// The serial driver's synchronous receiver against any bytes on the line.
//
// Input: the caller's buffer size (0-255), the caller's read time-out
// (0-2 ms), the number of Receive calls (1-4), then the line's bytes.
//
// Each call is checked against a model of the data frame (55, L, payload,
// CRC high, CRC low): result, error number and text, the frame error flag,
// the payload and its length, the bytes left queued, and that the caller's
// time-out is back afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/crc16.h"
#include "platform/system_error.h"
#include "serial_feed.h"

namespace vp = veltro::platform;
using veltro::fuzz::Bytes;
using veltro::fuzz::FuzzInput;
using veltro::fuzz::Hex;

namespace {

struct Stream {
    const Bytes& bytes;
    size_t pos = 0;
    size_t Left() const { return bytes.size() - pos; }
    // Serial reads keep what came before a time-out: up to n bytes.
    bool Take(size_t n, Bytes* out = nullptr) {
        const size_t got = std::min(n, Left());
        if (out) {
            out->assign(bytes.begin() + pos, bytes.begin() + pos + got);
        }
        pos += got;
        return got == n;
    }
};

struct Expected {
    int32_t result = 0;
    int32_t code = 0;
    const char* context = nullptr;
    uint32_t errors = 0;
    Bytes payload;
};

Expected Fail(int32_t code, const char* context, uint32_t errors = 0) {
    Expected e;
    e.code = code;
    e.context = context;
    e.errors = errors;
    return e;
}

Expected Model(Stream& s, uint32_t maxLen) {
    Bytes start, length, rest;
    if (!s.Take(1, &start)) {
        return Fail(vp::kErrTimeout, "SyncRead Error:");
    }
    if (start[0] != 0x55) {
        return Fail(vp::kErrInvalidData, "Receive - Fail:", SER_ERR_NOSTART);
    }
    if (!s.Take(1, &length)) {
        return Fail(vp::kErrTimeout, "SyncRead Error:");
    }
    const uint32_t l = length[0];
    if (l < 2 || l - 2 > maxLen) {
        return Fail(vp::kErrInsufficientBuffer, "Receive - Fail:");
    }
    if (!s.Take(l, &rest)) {
        return Fail(vp::kErrTimeout, "SyncRead Error:");
    }
    Bytes frame{0x55, length[0]};
    frame.insert(frame.end(), rest.begin(), rest.end());
    if (vp::Crc16(frame.data(), frame.size()) != 0) {
        return Fail(vp::kErrCrc, "Receive - Fail:", SER_ERR_CRC);
    }
    Expected e;
    e.result = 1;
    e.payload.assign(rest.begin(), rest.end() - 2);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& feed = veltro::fuzz::SerialFeed<CSerialPort>::Instance();
    CSerialPort& port = feed.Driver();
    FuzzInput in(data, size);
    const uint32_t maxLen = in.Byte();
    const uint32_t callerMs = in.Byte() % 3;
    const int calls = in.Byte() % 4 + 1;
    const Bytes stream = in.Rest();

    feed.Feed(stream);
    FUZZ_CHECK(port.SetTimeOut(callerMs, 0) == 1, port.ErrorText);
    Stream model{stream};
    for (int i = 0; i < calls; ++i) {
        // Exactly maxLen long, so a write past it is caught.
        std::vector<uint8_t> dst(maxLen, 0xA5);
        uint32_t len = 0xDEAD;
        uint32_t errors = 0xDEAD;
        const size_t before = model.pos;
        const int result = port.Receive(dst.data(), maxLen, &len, &errors);
        const Expected e = Model(model, maxLen);
        const std::string where =
            "call " + std::to_string(i) + " at " + std::to_string(before) + " of " + Hex(stream);
        FUZZ_CHECK(result == e.result, where + ": result " + std::to_string(result));
        FUZZ_CHECK(errors == e.errors, where + ": errors " + std::to_string(errors));
        if (result == 1) {
            FUZZ_CHECK(len == e.payload.size(), where + ": len " + std::to_string(len));
            FUZZ_CHECK(std::equal(e.payload.begin(), e.payload.end(), dst.begin()), where);
        } else {
            FUZZ_CHECK(len == 0, where + ": len " + std::to_string(len));
            FUZZ_CHECK(port.ErrorCode == e.code, where + ": " + port.ErrorText);
            FUZZ_CHECK(port.ErrorText == vp::FormatErrorText(e.context, e.code),
                       where + ": " + port.ErrorText);
        }
        FUZZ_CHECK(feed.Queued() == model.Left(), where + ": " + std::to_string(feed.Queued()));
        uint32_t ms = 0;
        FUZZ_CHECK(port.GetTimeOut(&ms) == 1 && ms == callerMs, where + ": " + std::to_string(ms));
    }
    return 0;
}
