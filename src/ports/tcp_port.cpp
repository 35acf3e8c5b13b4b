#include "ports/tcp_port.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/clock.h"
#include "platform/system_error.h"

namespace vp = veltro::platform;
using veltro::ports::GetBigEndian32;
using veltro::ports::PutBigEndian32;

namespace veltro::ports {

namespace {

const char kInvalidConfig[] = "Invalid port configuration";

}  // namespace

TcpPortCore::TcpPortCore(PortConfig* config, const TcpContexts& contexts)
    : config_(config), contexts_(contexts) {}

TcpPortCore::~TcpPortCore() {
    TcpPortCore::Close();
}

int32_t TcpPortCore::GetInQueue(uint32_t* count) {
    uint32_t waiting = 0;
    if (!socket_.BytesWaiting(&waiting)) {
        FormatError(contexts_.ioctlFail);
        return 0;
    }
    if (count != nullptr) {
        *count = waiting;
    }
    return 1;
}

int32_t TcpPortCore::Open() {
    if (config_ == nullptr) {
        ErrorCode = vp::kErrInvalidData;
        ErrorText = kInvalidConfig;
        return 0;
    }
    Close();  // a second Open starts from a fresh connection
    TimeoutMs = config_->TcpTimeout >= 0 && config_->TcpTimeout <= kMaxTcpTimeoutMs
                    ? static_cast<uint32_t>(config_->TcpTimeout)
                    : kDefaultTcpTimeoutMs;
    if (!socket_.Create()) {
        FormatError(contexts_.openCreate);
        return 0;
    }
    if (!socket_.Connect(config_->RemoteHost, config_->RemotePort)) {
        FormatError(contexts_.openConnect);
        return 0;
    }
    Handle = socket_.Handle();
    return 1;
}

void TcpPortCore::Close() {
    socket_.Close();
    CIOPort::Close();
}

int32_t TcpPortCore::ReadExact(void* destination, uint32_t length, int32_t* count) {
    if (Handle == -1) {
        FailWith(vp::kWsaNotConnected, contexts_.readFail);
        return 0;
    }
    if (length == 0) {
        // Nothing to wait for: an empty field (a gateway text of length 0)
        // must not turn a good exchange into a time-out.
        if (count != nullptr) {
            *count = 0;
        }
        return 1;
    }
    const WaitTimer timer;
    uint32_t waiting = 0;
    bool timedOut = false;
    for (;;) {
        if (!socket_.BytesWaiting(&waiting)) {
            FormatError(contexts_.ioctlFail);
            return 0;
        }
        const uint32_t elapsed = timer.ElapsedMs();
        if (elapsed > TimeoutMs || timer.BackstopPassed(TimeoutMs)) {
            FailWith(vp::kErrTimeout, contexts_.readFail);
            timedOut = true;
            break;
        }
        if (waiting >= length) {
            break;
        }
        if (StopRequested()) {
            // What has come of the field stays unread: the port is out of step.
            FailWith(vp::kErrOperationAborted, contexts_.readFail);
            MarkOutOfStep();
            return 0;
        }
        const vp::WaitResult r =
            socket_.WaitForBytes(length, WaitTimer::StepMs(elapsed, TimeoutMs));
        if (r == vp::WaitResult::kClosed) {
            // The rest of the field can never come: waiting for the time
            // limit would only delay the operator.
            if (count != nullptr) {
                *count = 0;
            }
            FailWith(vp::kErrBrokenPipe, contexts_.receiveFail);
            return 0;
        }
        if (r == vp::WaitResult::kFailed) {
            FormatError(contexts_.receiveFail);
            return 0;
        }
    }

    const uint32_t n = timedOut ? 0 : std::min(waiting, length);
    auto* out = static_cast<uint8_t*>(destination);
    uint32_t received = 0;
    while (received < n) {
        const int64_t r = socket_.Receive(out + received, n - received, 0);
        if (r < 0) {
            FormatError(contexts_.receiveFail);
            return 0;
        }
        if (r == 0) {
            FailWith(vp::kErrBrokenPipe, contexts_.receiveFail);
            return 0;
        }
        received += static_cast<uint32_t>(r);
    }
    if (count != nullptr) {
        *count = static_cast<int32_t>(received);
    }
    if (received < length) {
        FailWith(vp::kErrTimeout, contexts_.readFail);
        return 0;
    }
    return 1;
}

int32_t TcpPortCore::ReadExactWithExtra(void* destination, uint32_t length, int32_t extraMs) {
    const uint32_t saved = TimeoutMs;
    // A negative extra shortens the limit, but must not wrap it round to
    // about 49 days.
    const int64_t limit = std::clamp<int64_t>(int64_t{saved} + extraMs, 0, UINT32_MAX);
    TimeoutMs = static_cast<uint32_t>(limit);
    const int32_t result = ReadExact(destination, length, nullptr);
    TimeoutMs = saved;
    return result;
}

bool TcpPortCore::AcceptPayload(const void* data, int32_t length, int32_t maxLength) {
    if (length < 0 || length > maxLength || (length > 0 && data == nullptr)) {
        FailWith(vp::kErrInvalidParameter, kSendFail);
        return false;
    }
    return true;
}

bool TcpPortCore::SendPiece(const void* data, size_t length, bool more) {
    if (socket_.Send(data, length, SendBoundMs(), more) != length) {
        FormatError(kSendFail);
        return false;
    }
    return true;
}

uint32_t TcpPortCore::SendBoundMs() const {
    return TimeoutMs > 0 ? TimeoutMs : vp::kDefaultConnectTimeoutMs;
}

void TcpPortCore::DiscardInput() {
    if (Handle == -1) {
        return;
    }
    // Only what waits now: a peer that keeps sending must not keep us here.
    uint32_t waiting = 0;
    if (!socket_.BytesWaiting(&waiting)) {
        return;
    }
    uint8_t scratch[256];
    while (waiting > 0) {
        const int64_t r = socket_.Receive(scratch, std::min<uint32_t>(waiting, sizeof scratch), 0);
        if (r <= 0) {
            return;
        }
        waiting -= std::min<uint32_t>(waiting, static_cast<uint32_t>(r));
    }
}

bool TcpPortCore::WaitForInput(uint32_t ms) {
    if (Handle == -1) {
        return false;
    }
    const int64_t deadline = vp::SteadyMs() + ms;
    for (;;) {
        const int64_t left = deadline - vp::SteadyMs();
        if (left <= 0 || StopRequested()) {
            return false;
        }
        const auto step = static_cast<uint32_t>(std::min<int64_t>(left, kReadStepMs));
        switch (socket_.WaitForBytes(1, step)) {
            case vp::WaitResult::kReady:
                return true;
            case vp::WaitResult::kTimedOut:
                break;
            case vp::WaitResult::kClosed:
            case vp::WaitResult::kFailed:
                return false;
        }
    }
}

}  // namespace veltro::ports

namespace {

const veltro::ports::TcpContexts kTcpContexts{
    "CIOPort_TCP::Open Create FAIL", "CIOPort_TCP::Open Connect",      "CIOPort_TCP::Read Fail",
    "CIOPort_TCP::Read IOCtl Fail",  "CIOPort_TCP::Read Receive Fail",
};

constexpr uint8_t kSync = 0x55;
constexpr uint32_t kHeaderSize = 12;

}  // namespace

CIOPort_TCP::CIOPort_TCP(PortConfig* config) : TcpPortCore(config, kTcpContexts) {}

CIOPort_TCP::~CIOPort_TCP() {
    Close();
}

int32_t CIOPort_TCP::Write(const void* data, int32_t length) {
    if (!AcceptPayload(data, length, std::numeric_limits<int32_t>::max())) {
        return 0;
    }
    const uint8_t sync[2] = {kSync, kSync};
    const uint8_t word[2] = {0xFF, 0xFF};
    uint8_t total[4];
    PutBigEndian32(total, static_cast<uint32_t>(length) + kHeaderSize);
    const uint8_t word2[4] = {0x00, 0x00, 0x07, 0xD0};
    const auto len = static_cast<size_t>(length);
    // The pieces go out as separate sends; `more` lets the system put them
    // into one segment. The last header piece must not ask to wait when the
    // payload is empty, or the frame would sit in the socket.
    if (!SendPiece(sync, sizeof sync, true) || !SendPiece(word, sizeof word, true) ||
        !SendPiece(total, sizeof total, true) || !SendPiece(word2, sizeof word2, len > 0) ||
        !SendPiece(data, len, false)) {
        return 0;
    }
    return 1;
}

int32_t CIOPort_TCP::Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) {
    if (count != nullptr) {
        *count = 0;
    }
    // The first byte of a reply may take the caller's time on top.
    uint8_t byte = 0;
    if (!ReadExactWithExtra(&byte, 1, timeoutMs)) {
        return 0;
    }
    if (byte != kSync) {
        FailWith(vp::kErrInvalidData, kReceiveFail);
        return 0;
    }
    if (!ReadExact(&byte, 1, nullptr)) {
        return 0;
    }
    if (byte != kSync) {
        FailWith(vp::kErrInvalidData, kReceiveFail);
        return 0;
    }
    uint8_t word[2];
    uint8_t total[4];
    uint8_t word2[4];
    if (!ReadExact(word, sizeof word, nullptr) || !ReadExact(total, sizeof total, nullptr) ||
        !ReadExact(word2, sizeof word2, nullptr)) {
        return 0;
    }
    // A total below 12 wraps to a huge payload length, which the check
    // against maxLength below turns into 234.
    const uint32_t payload = GetBigEndian32(total) - kHeaderSize;
    const uint32_t limit = maxLength > 0 ? static_cast<uint32_t>(maxLength) : 0;
    if (payload <= limit) {
        return ReadExact(buffer, payload, count) ? 1 : 0;
    }
    ReadExact(buffer, limit, count);
    FailWith(vp::kErrMoreData, kReceiveFail);
    return 0;
}
