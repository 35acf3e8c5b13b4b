#include "ports/tcpm5_port.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/system_error.h"

namespace vp = veltro::platform;
using veltro::ports::GetBigEndian32;
using veltro::ports::kReadStepMs;
using veltro::ports::PutBigEndian32;
using veltro::ports::WaitTimer;

namespace {

const veltro::ports::TcpContexts kM5Contexts{
    "CIOPort_TCPM5::Open Create FAIL",  "CIOPort_TCPM5::Open Connect",
    "CIOPort_TCPM5::Read Fail",         "CIOPort_TCPM5::Read IOCtl Fail",
    "CIOPort_TCPM5::Read Receive Fail",
};

const char kSizeFail[] = "CIOPort_TCPM5::Read SIZE Fail";
constexpr uint32_t kDrainChunk = 256;

}  // namespace

CIOPort_TCPM5::CIOPort_TCPM5(PortConfig* config) : TcpPortCore(config, kM5Contexts) {}

CIOPort_TCPM5::~CIOPort_TCPM5() {
    Close();
}

int32_t CIOPort_TCPM5::Write(const void* data, int32_t length) {
    // A longer payload would not match the length the request announces and
    // the gateway would lose its place in the stream.
    if (!AcceptPayload(data, length, kMaxPayload)) {
        return 0;
    }
    uint8_t timeout[4];
    PutBigEndian32(timeout, TimeoutMs);
    uint8_t size[4];
    PutBigEndian32(size, static_cast<uint32_t>(length) + 2);
    const uint8_t tag[2] = {0xEC, 0x00};
    const auto len = static_cast<size_t>(length);
    if (!SendPiece(timeout, sizeof timeout, true) || !SendPiece(size, sizeof size, true) ||
        !SendPiece(tag, sizeof tag, len > 0) || !SendPiece(data, len, false)) {
        return 0;
    }
    return ReadGatewayAck();
}

int32_t CIOPort_TCPM5::ReadGatewayAck() {
    // A status record read only in part leaves its rest to be taken for
    // the reply: out of step. A whole refusal is an answer like any other.
    uint8_t status = 0;
    if (!ReadExact(&status, 1, nullptr)) {
        MarkOutOfStep();
        return 0;
    }
    uint8_t number[4];
    if (!ReadExact(number, sizeof number, nullptr)) {
        MarkOutOfStep();
        return 0;
    }
    ErrorCode = static_cast<int32_t>(GetBigEndian32(number));
    uint8_t size[4];
    if (!ReadExact(size, sizeof size, nullptr)) {
        MarkOutOfStep();
        return 0;
    }
    const uint32_t textLength = GetBigEndian32(size);
    if (textLength > kMaxGatewayText) {
        FailWith(vp::kErrInvalidData, kSizeFail);
        MarkOutOfStep();
        return 0;
    }
    if (!ReadExact(gatewayText_.data(), textLength, nullptr)) {
        FailWith(vp::kErrInvalidData, "CIOPort_TCPM5::Read Fail");
        MarkOutOfStep();
        return 0;
    }
    gatewayText_[textLength] = '\0';
    ErrorText = gatewayText_.data();  // up to its first NUL
    return status == 0 ? 1 : 0;
}

int32_t CIOPort_TCPM5::Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    uint8_t length = 0;
    if (!ReadExactWithExtra(&length, 1, timeoutMs)) {
        DrainInput();
        return 0;
    }
    const uint32_t limit = maxLength > 0 ? static_cast<uint32_t>(maxLength) : 0;
    if (length > limit) {
        ReadExact(buffer, limit, count);
        FailWith(vp::kErrMoreData, kReceiveFail);
        DrainInput();
        return 0;
    }
    if (!ReadExact(buffer, length, count)) {
        DrainInput();
        return 0;
    }
    return 1;
}

void CIOPort_TCPM5::DrainInput() {
    if (Handle == -1) {
        return;
    }
    const WaitTimer timer;
    const int64_t startMs = vp::SteadyMs();
    // Every look comes at the end of a whole step, the first one step after
    // the failure: a late reply that comes in pieces is then taken whole
    // rather than its first piece alone, whose tail would be read as the
    // next reply's length.
    for (int64_t step = 1;; ++step) {
        if (StopRequested()) {
            return;  // the port is out of step already; the next command drains
        }
        const int64_t lookAtMs = startMs + step * kReadStepMs;
        bool arrived = false;
        for (int64_t now = vp::SteadyMs(); now < lookAtMs; now = vp::SteadyMs()) {
            const auto leftMs = static_cast<uint32_t>(lookAtMs - now);
            if (arrived) {
                std::this_thread::sleep_for(std::chrono::milliseconds(leftMs));
                break;
            }
            const vp::WaitResult r = socket_.WaitForBytes(1, leftMs);
            if (r == vp::WaitResult::kClosed || r == vp::WaitResult::kFailed) {
                return;  // nothing more can come
            }
            arrived = r == vp::WaitResult::kReady;
        }
        uint32_t waiting = 0;
        if (!socket_.BytesWaiting(&waiting)) {
            return;
        }
        const uint32_t elapsed = timer.ElapsedMs();
        if (waiting > 0) {
            uint8_t scratch[kDrainChunk];
            socket_.Receive(scratch, std::min(waiting, kDrainChunk), 0);
            return;
        }
        if (elapsed >= TimeoutMs || timer.BackstopPassed(TimeoutMs)) {
            return;
        }
    }
}
