// The plain TCP port's frame reader against any byte stream from the peer.
//
// Input: flags (bit 0: a tight time limit of 0-1 ms, bit 1: which, bit 2:
// send a command first), maximum length (16 bits, taken modulo 301), with
// the tight limit the clock's script (a count of 0-15, then that many signed
// steps), the number of reads (1-4), the caller's extra time-out (-1, 0,
// 1 ms), then the bytes the peer sends before it shuts its side.
//
// Each read is checked against a model of the frame format and of the
// all-or-nothing field reads: result, error number and text, payload, count,
// and the bytes left in the socket. With the tight limit the model does not
// follow the clock, so checking stops at the first time-out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "loopback_feed.h"
#include "platform/system_error.h"
#include "ports/tcp_port.h"
#include "scripted_clock.h"

namespace vp = veltro::platform;
using veltro::fuzz::Be32;
using veltro::fuzz::Bytes;
using veltro::fuzz::FuzzInput;
using veltro::fuzz::Hex;
using veltro::fuzz::LoopbackFeed;
using Stream = veltro::fuzz::ModelStream;

namespace {

constexpr char kReceiveFail[] = "Receive - Fail:";
constexpr char kReceiveClosed[] = "CIOPort_TCP::Read Receive Fail";

struct Expected {
    int32_t result = 0;
    int32_t code = 0;
    const char* context = nullptr;
    Bytes payload;  // the bytes stored in the buffer
};

Expected Fail(int32_t code, const char* context) {
    Expected e;
    e.code = code;
    e.context = context;
    return e;
}

Expected Model(Stream& s, int32_t maxLength) {
    Bytes field;
    if (!s.Take(1, &field)) {
        return Fail(vp::kErrBrokenPipe, kReceiveClosed);
    }
    if (field[0] != 0x55) {
        return Fail(vp::kErrInvalidData, kReceiveFail);
    }
    if (!s.Take(1, &field)) {
        return Fail(vp::kErrBrokenPipe, kReceiveClosed);
    }
    if (field[0] != 0x55) {
        return Fail(vp::kErrInvalidData, kReceiveFail);
    }
    Bytes total;
    if (!s.Take(2) || !s.Take(4, &total) || !s.Take(4)) {
        return Fail(vp::kErrBrokenPipe, kReceiveClosed);
    }
    const uint32_t length = Be32(total.data()) - 12u;
    const uint32_t limit = maxLength > 0 ? static_cast<uint32_t>(maxLength) : 0;
    Expected e;
    if (length <= limit) {
        if (!s.Take(length, &e.payload)) {
            return Fail(vp::kErrBrokenPipe, kReceiveClosed);
        }
        e.result = 1;
        e.code = -1;  // not looked at
        return e;
    }
    e = Fail(vp::kErrMoreData, kReceiveFail);
    s.Take(limit, &e.payload);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.Byte();
    const bool tight = (flags & 1) != 0;
    const auto maxLength = static_cast<int32_t>(in.Word() % 301);
    // With the tight limit, the input also says how the system clock moves
    // at each reading, so a time-out falls where it says on every replay.
    const veltro::fuzz::InputClock clock(in, tight);
    const int reads = in.Byte() % 4 + 1;
    const int32_t extraMs = in.Byte() % 3 - 1;
    const Bytes stream = in.Rest();

    PortConfig cfg = veltro::fuzz::FeedConfig(tight, flags);
    CIOPort_TCP port(&cfg);
    FUZZ_CHECK(port.Open() == 1, port.ErrorText);
    veltro::fuzz::Fd peer = LoopbackFeed::Instance().Feed(port.Handle, stream);

    if (flags & 4) {
        const uint8_t command[] = {0xEA};
        FUZZ_CHECK(port.Write(command, sizeof command) == 1, port.ErrorText);
    }

    Stream model{stream};
    for (int i = 0; i < reads; ++i) {
        // Exactly maxLength long, so a write past it is caught.
        std::vector<uint8_t> buffer(static_cast<size_t>(maxLength), 0xA5);
        int32_t count = -7;
        const int32_t result = port.Read(buffer.data(), maxLength, &count, extraMs);
        const size_t before = model.pos;
        const Expected e = Model(model, maxLength);
        // With the tight limit, the clock may run a field out of time whose
        // bytes are there; under an overlong frame that shows only as a
        // buffer left unfilled. Either way the rest is unknown.
        if (tight && result == 0 && port.ErrorCode == vp::kErrTimeout) {
            break;
        }
        if (tight && result == 0 && port.ErrorCode == vp::kErrMoreData) {
            FUZZ_CHECK(e.code == vp::kErrMoreData, Hex(stream));
            break;
        }
        const std::string where =
            "read " + std::to_string(i) + " at " + std::to_string(before) + " of " + Hex(stream);
        FUZZ_CHECK(result == e.result, where + ": result " + std::to_string(result));
        if (result == 1) {
            FUZZ_CHECK(count == static_cast<int32_t>(e.payload.size()), where);
        } else {
            FUZZ_CHECK(port.ErrorCode == e.code, where + ": " + port.ErrorText);
            FUZZ_CHECK(port.ErrorText == vp::FormatErrorText(e.context, e.code),
                       where + ": " + port.ErrorText);
        }
        FUZZ_CHECK(std::equal(e.payload.begin(), e.payload.end(), buffer.begin()), where);
        uint32_t waiting = 0;
        FUZZ_CHECK(port.GetInQueue(&waiting) == 1, port.ErrorText);
        FUZZ_CHECK(waiting == model.Left(), where + ": " + std::to_string(waiting) + " left");
    }

    port.Close();
    uint8_t byte = 0;
    FUZZ_CHECK(port.Read(&byte, 1, nullptr, 0) == 0 && port.ErrorCode == vp::kWsaNotConnected,
               port.ErrorText);
    return 0;
}
