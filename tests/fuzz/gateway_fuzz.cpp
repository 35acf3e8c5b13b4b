// The gateway port's status-record reader (the end of every Write) and its
// reply reader against any byte stream from the gateway.
//
// Input: flags (bit 0: a tight time limit of 0-1 ms, bit 1: which), maximum
// length (modulo 301), with the tight limit the clock's script (a count of
// 0-15, then that many signed steps), then up to four operations (bit 0 of
// each byte: a Write, which reads one status record, or a Read), then the
// bytes the gateway sends before it shuts its side.
//
// Each operation is checked against a model: result, error number and text
// (the gateway's own after every accepted record), payload, and the bytes
// left in the socket, including the one chunk of at most 256 bytes that the
// drain after a failed Read throws away. With the tight limit the model does
// not follow the clock, so checking stops at the first failure the clock may
// have caused; a success must still be one in every respect.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "loopback_feed.h"
#include "platform/system_error.h"
#include "ports/tcpm5_port.h"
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
constexpr char kReadFail[] = "CIOPort_TCPM5::Read Fail";
constexpr char kReceiveClosed[] = "CIOPort_TCPM5::Read Receive Fail";
constexpr char kSizeFail[] = "CIOPort_TCPM5::Read SIZE Fail";
constexpr size_t kDrainChunk = 256;

struct Expected {
    int32_t result = 0;
    int32_t code = 0;
    std::string text;  // the whole ErrorText
    Bytes payload;
};

Expected Fail(int32_t code, const char* context) {
    Expected e;
    e.code = code;
    e.text = vp::FormatErrorText(context, code);
    return e;
}

Expected ModelAck(Stream& s) {
    Bytes status, number, size, text;
    if (!s.Take(1, &status) || !s.Take(4, &number) || !s.Take(4, &size)) {
        return Fail(vp::kErrBrokenPipe, kReceiveClosed);
    }
    const uint32_t length = Be32(size.data());
    if (length > CIOPort_TCPM5::kMaxGatewayText) {
        return Fail(vp::kErrInvalidData, kSizeFail);
    }
    if (!s.Take(length, &text)) {
        return Fail(vp::kErrInvalidData, kReadFail);
    }
    Expected e;
    e.result = status[0] == 0 ? 1 : 0;
    e.code = static_cast<int32_t>(Be32(number.data()));
    e.text.assign(text.begin(), std::find(text.begin(), text.end(), 0));
    return e;
}

Expected ModelRead(Stream& s, int32_t maxLength) {
    Bytes length;
    if (!s.Take(1, &length)) {
        return Fail(vp::kErrBrokenPipe, kReceiveClosed);
    }
    const uint32_t limit = maxLength > 0 ? static_cast<uint32_t>(maxLength) : 0;
    Expected e;
    if (length[0] > limit) {
        e = Fail(vp::kErrMoreData, kReceiveFail);
        s.Take(limit, &e.payload);
        s.Drop(kDrainChunk);
        return e;
    }
    if (!s.Take(length[0], &e.payload)) {
        s.Drop(kDrainChunk);
        return Fail(vp::kErrBrokenPipe, kReceiveClosed);
    }
    e.result = 1;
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
    const uint8_t opCount = in.Byte() % 4 + 1;
    std::vector<bool> writes;
    for (uint8_t i = 0; i < opCount; ++i) {
        writes.push_back(in.Bool());
    }
    const Bytes stream = in.Rest();

    PortConfig cfg = veltro::fuzz::FeedConfig(tight, flags);
    CIOPort_TCPM5 port(&cfg);
    FUZZ_CHECK(port.Open() == 1, port.ErrorText);
    veltro::fuzz::Fd peer = LoopbackFeed::Instance().Feed(port.Handle, stream);

    Stream model{stream};
    for (size_t i = 0; i < writes.size(); ++i) {
        std::vector<uint8_t> buffer(static_cast<size_t>(maxLength), 0xA5);
        int32_t count = -7;
        const size_t before = model.pos;
        int32_t result = 0;
        Expected e;
        if (writes[i]) {
            const uint8_t command[] = {0xEA};
            result = port.Write(command, sizeof command);
            e = ModelAck(model);
        } else {
            result = port.Read(buffer.data(), maxLength, &count, 0);
            e = ModelRead(model, maxLength);
        }
        // With the tight limit, the clock may run a field out of time whose
        // bytes are there: it shows as 1460, as 234 with the buffer unfilled,
        // or as an incomplete gateway text. The rest is then unknown.
        if (tight && result == 0 &&
            (port.ErrorCode == vp::kErrTimeout || port.ErrorCode == vp::kErrMoreData ||
             port.ErrorText == vp::FormatErrorText(kReadFail, vp::kErrInvalidData))) {
            break;
        }
        const std::string where = (writes[i] ? "write " : "read ") + std::to_string(i) + " at " +
                                  std::to_string(before) + " of " + Hex(stream);
        FUZZ_CHECK(result == e.result, where + ": result " + std::to_string(result));
        FUZZ_CHECK(port.ErrorCode == e.code || (!writes[i] && result == 1),
                   where + ": " + std::to_string(port.ErrorCode));
        FUZZ_CHECK(port.ErrorText == e.text || (!writes[i] && result == 1),
                   where + ": " + port.ErrorText);
        if (!writes[i]) {
            FUZZ_CHECK(result != 1 || count == static_cast<int32_t>(e.payload.size()), where);
            FUZZ_CHECK(std::equal(e.payload.begin(), e.payload.end(), buffer.begin()), where);
        }
        uint32_t waiting = 0;
        FUZZ_CHECK(port.GetInQueue(&waiting) == 1, port.ErrorText);
        FUZZ_CHECK(waiting == model.Left(), where + ": " + std::to_string(waiting) + " left");
    }
    return 0;
}
