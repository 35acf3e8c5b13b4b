/*
 * Implements an in-memory CIOPort whose reads are fed from a queue of scripted steps and from a
 * time-ordered queue of late arrivals. Test-side calls queue steps and failures and read back the
 * records. Port-side calls (Open, Write, Read, GetInQueue, DiscardInput, WaitForInput, Close)
 * consume them, all under mutex_. A Read first takes an arrival that is due or falls within its
 * wait, and otherwise the next step; taking a step schedules that step's late payloads relative to
 * that moment. Time comes from the platform clock, so a virtual clock drives both arrivals and
 * sleeps.
 */
#include "support/scripted_port.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/system_error.h"

namespace veltro::testing {

namespace vp = veltro::platform;

namespace {

// Platform time in Unix ms. Arrivals are stamped and compared on this clock, so they follow a
// virtual clock when one is set.
int64_t NowMs() {
    return vp::UnixMsFromUtc(vp::NowUtc());
}

}  // namespace

ScriptedPort::ScriptedPort() = default;

ScriptedPort::~ScriptedPort() {
    // Called by qualified name so that this class's counting Close runs.
    ScriptedPort::Close();
}

void ScriptedPort::QueueReply(Bytes payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back({Step::Kind::kReply, std::move(payload), 0, {}});
}

void ScriptedPort::QueueReplies(const std::vector<Bytes>& payloads) {
    // Each payload is queued under its own lock, so a reader on another thread may take the first
    // payload before the rest are in.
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

void ScriptedPort::QueueLateArrival(Bytes payload, uint32_t afterMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty()) {
        // Nothing to follow: it reaches the line from now on.
        arrivals_.push_back({NowMs() + afterMs, std::move(payload)});
        return;
    }
    // Otherwise the payload rides on the last step queued. It is scheduled only when a Read takes
    // that step, and timed from that moment.
    script_.back().late.push_back({std::move(payload), afterMs});
}

std::vector<Bytes> ScriptedPort::Discarded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return discarded_;
}

void ScriptedPort::FailNextWrite(int32_t code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Step is used here only for its code and text. The failures are spent one per Write, in
    // queue order.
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
    // Sets both the platform's last error and the base port's ErrorCode and ErrorText, so callers
    // find the failure in either place.
    vp::SetLastError(code);
    ErrorCode = code;
    ErrorText = text;
}

// Counts every scripted reply, not only the next, plus the arrivals already due; failure and
// time-out steps add nothing. Example: replies of 4 and 6 bytes around a failure, plus a due
// 3-byte arrival, give 13. The call always returns 1.
int32_t ScriptedPort::GetInQueue(uint32_t* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes of replies already scripted, as if they had arrived.
    uint32_t total = 0;
    for (const auto& step : script_) {
        if (step.kind == Step::Kind::kReply) {
            total += static_cast<uint32_t>(step.payload.size());
        }
    }
    const int64_t now = NowMs();
    for (const auto& a : arrivals_) {
        if (a.atMs <= now) {
            total += static_cast<uint32_t>(a.payload.size());
        }
    }
    if (count != nullptr) {
        *count = total;
    }
    return 1;
}

int32_t ScriptedPort::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when the open fails, so tests can see retries.
    ++openCalls_;
    if (openFails_) {
        Fail(openCode_, openText_);
        return 0;
    }
    // Handle is the base port's field; 1 marks the port as open.
    Handle = 1;
    return 1;
}

int32_t ScriptedPort::Write(const void* data, int32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are recorded before the failure check, so failed writes still appear in Writes().
    // A negative length records an empty write.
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
    // The sleep happens before the lock is taken, so other threads can queue steps or read the
    // records while a slow read is under way.
    if (const uint32_t ms = readTakesMs_) {
        vp::Sleep(ms);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    reads_.push_back({maxLength, timeoutMs});
    // What is on the line, or reaches it while this read waits, comes first.
    if (!arrivals_.empty()) {
        const int64_t now = NowMs();
        // The read's wait covers its own time-out (a negative one counts as 0) plus the port
        // time-out. Example: with now 1000, timeoutMs 200 and a port time-out of 50, a front
        // arrival due at 1250 is taken but one due at 1300 is not. Only the front is checked,
        // since arrivals_ is kept in time order.
        const int64_t waitsUntil =
            now + (timeoutMs > 0 ? timeoutMs : 0) + static_cast<int64_t>(portTimeoutMs_.load());
        if (arrivals_.front().atMs <= waitsUntil) {
            const Arrival a = arrivals_.front();
            arrivals_.pop_front();
            // The lock is dropped while the clock runs to the arrival, so the test thread is not
            // blocked. The arrival is already off the queue by then.
            if (a.atMs > now) {
                lock.unlock();
                vp::Sleep(static_cast<uint32_t>(a.atMs - now));
                lock.lock();
            }
            return Deliver(a.payload, buffer, maxLength, count);
        }
    }
    // With no arrival in reach and no step left, the read times out the same way a scripted
    // time-out would.
    if (script_.empty()) {
        Fail(vp::kErrTimeout, TimeoutText());
        return 0;
    }
    const Step step = script_.front();
    script_.pop_front();
    // Late payloads are timed from the moment this step is taken, whatever its kind, so a reply
    // can be made to come after a time-out.
    const int64_t ended = NowMs();
    for (const Late& late : step.late) {
        const Arrival a{ended + late.afterMs, late.payload};
        auto at = arrivals_.begin();
        // Each new arrival is inserted after every arrival at the same or an earlier time, which
        // keeps time order and keeps queue order for ties.
        while (at != arrivals_.end() && at->atMs <= a.atMs) {
            ++at;
        }
        arrivals_.insert(at, a);
    }
    if (step.kind != Step::Kind::kReply) {
        Fail(step.code, step.text);
        return 0;
    }
    return Deliver(step.payload, buffer, maxLength, count);
}

int32_t ScriptedPort::Deliver(const Bytes& payload, void* buffer, int32_t maxLength,
                              int32_t* count) {
    // A negative maxLength counts as 0. A payload that does not fit fails with the more-data error
    // and is not offered again, since it has already been taken off its queue.
    if (payload.size() > static_cast<size_t>(maxLength < 0 ? 0 : maxLength)) {
        Fail(vp::kErrMoreData,
             vp::FormatErrorText("ScriptedPort Read: reply too long", vp::kErrMoreData));
        return 0;
    }
    // An empty payload copies nothing, so buffer is left untouched, and it reads as success with a
    // count of 0.
    if (!payload.empty()) {
        std::memcpy(buffer, payload.data(), payload.size());
    }
    if (count != nullptr) {
        *count = static_cast<int32_t>(payload.size());
    }
    return 1;
}

void ScriptedPort::DiscardInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = NowMs();
    // Only arrivals already due are dropped; later arrivals and scripted steps stay.
    while (!arrivals_.empty() && arrivals_.front().atMs <= now) {
        discarded_.push_back(arrivals_.front().payload);
        arrivals_.pop_front();
    }
}

// If the next arrival falls within ms, sleeps until it and returns true; otherwise sleeps the
// whole ms and returns false. Example: with now 500 and ms 100, an arrival at 560 sleeps 60 and
// returns true, while one at 700 sleeps 100 and returns false.
bool ScriptedPort::WaitForInput(uint32_t ms) {
    if (StopRequested()) {
        return false;
    }
    int64_t waitMs = ms;
    bool arrives = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = NowMs();
        if (!arrivals_.empty() && arrivals_.front().atMs <= now + ms) {
            waitMs = std::max<int64_t>(arrivals_.front().atMs - now, 0);
            arrives = true;
        }
    }
    // The sleep happens outside the lock, so queuing and reading can go on meanwhile.
    vp::Sleep(static_cast<uint32_t>(waitMs));
    return arrives;
}

void ScriptedPort::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The base Close runs with mutex_ still held, after the call is counted.
    ++closeCalls_;
    CIOPort::Close();
}

}  // namespace veltro::testing
