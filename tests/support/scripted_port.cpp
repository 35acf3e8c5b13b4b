#include "support/scripted_port.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/system_error.h"

namespace veltro::testing {

namespace vp = veltro::platform;

ScriptedPort::ScriptedPort() = default;

ScriptedPort::~ScriptedPort() {
    ScriptedPort::Close();
}

void ScriptedPort::QueueReply(Bytes payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::kReply, std::move(payload), 0, {}});
}

void ScriptedPort::QueueReplies(const std::vector<Bytes>& payloads) {
    for (const auto& p : payloads) {
        QueueReply(p);
    }
}

void ScriptedPort::QueueFailure(int32_t code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::kFailure, {}, code, std::move(text)});
}

void ScriptedPort::QueueTimeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::kTimeout, {}, vp::kErrTimeout, TimeoutText()});
}

void ScriptedPort::FailNextWrite(int32_t code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeFailures_.push_back({Step::Kind::kFailure, {}, code, std::move(text)});
}

void ScriptedPort::FailOpen(int32_t code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    openFails_ = true;
    openCode_ = code;
    openText_ = std::move(text);
}

std::vector<Bytes> ScriptedPort::Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<ScriptedPort::ReadCall> ScriptedPort::Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

size_t ScriptedPort::PendingSteps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.size();
}

int ScriptedPort::OpenCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCalls_;
}

int ScriptedPort::CloseCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCalls_;
}

std::string ScriptedPort::TimeoutText() {
    return vp::FormatErrorText("ScriptedPort Read: time-out", vp::kErrTimeout);
}

void ScriptedPort::Fail(int32_t code, const std::string& text) {
    vp::SetLastError(code);
    ErrorCode = code;
    ErrorText = text;
}

int32_t ScriptedPort::GetInQueue(uint32_t* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes of replies already scripted, as if they had arrived.
    uint32_t total = 0;
    for (const auto& step : script_) {
        if (step.kind == Step::Kind::kReply) {
            total += static_cast<uint32_t>(step.payload.size());
        }
    }
    if (count != nullptr) {
        *count = total;
    }
    return 1;
}

int32_t ScriptedPort::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++openCalls_;
    if (openFails_) {
        Fail(openCode_, openText_);
        return 0;
    }
    Handle = 1;
    return 1;
}

int32_t ScriptedPort::Write(const void* data, int32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    writes_.emplace_back(bytes, bytes + (length > 0 ? length : 0));
    if (!writeFailures_.empty()) {
        const Step failure = writeFailures_.front();
        writeFailures_.pop_front();
        Fail(failure.code, failure.text);
        return 0;
    }
    return 1;
}

int32_t ScriptedPort::Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) {
    if (const uint32_t ms = readTakesMs_) {
        vp::Sleep(ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back({maxLength, timeoutMs});
    if (script_.empty()) {
        Fail(vp::kErrTimeout, TimeoutText());
        return 0;
    }
    const Step step = script_.front();
    script_.pop_front();
    if (step.kind != Step::Kind::kReply) {
        Fail(step.code, step.text);
        return 0;
    }
    if (step.payload.size() > static_cast<size_t>(maxLength < 0 ? 0 : maxLength)) {
        Fail(vp::kErrMoreData,
             vp::FormatErrorText("ScriptedPort Read: reply too long", vp::kErrMoreData));
        return 0;
    }
    if (!step.payload.empty()) {
        std::memcpy(buffer, step.payload.data(), step.payload.size());
    }
    if (count != nullptr) {
        *count = static_cast<int32_t>(step.payload.size());
    }
    return 1;
}

void ScriptedPort::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closeCalls_;
    CIOPort::Close();
}

}  // namespace veltro::testing
