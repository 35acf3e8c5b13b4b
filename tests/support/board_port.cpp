/*
 * Implements an in-memory serial line to a simulated board. BoardPort::Write records each frame on
 * the shared BoardWire, hands it to the board and queues the board's answer as Steps in the wire's
 * pending deque; Read pops one Step per call and turns it into bytes or a recorded error. Open
 * clears the queue and may queue the board's announce, and a hang-up flag taken from a board
 * response makes later writes fail until the next Open. The wire's mutex guards writes_, reads_
 * and pending_ because tests read them from another thread, and the hooks run outside that lock.
 */
#include "support/board_port.h"

#include <cstring>
#include <utility>

#include "platform/system_error.h"

namespace veltro::testing {

namespace vp = veltro::platform;
namespace vs = veltro::sim;

// ---- EventLog ----

void EventLog::Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

// Returns a copy taken under the lock, so the caller can walk it while other threads keep adding
// entries.
std::vector<std::string> EventLog::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

// ---- BoardWire and BoardPort ----

std::vector<Bytes> BoardWire::Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<BoardWire::ReadCall> BoardWire::Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

size_t BoardWire::WriteCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_.size();
}

std::vector<uint8_t> BoardWire::Codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> codes;
    for (const auto& w : writes_) {
        // An empty write counts as code 0, so the result has one entry per write; writes {0x10,
        // 0x01} and {} give {0x10, 0}.
        codes.push_back(w.empty() ? 0 : w[0]);
    }
    return codes;
}

void BoardWire::InjectAnnounce() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued with the same shape as a board reply: ok, a one-byte payload, no error code or text.
    pending_.push_back({true, {vs::kAnnounce}, 0, {}});
}

void BoardWire::SetAnnounceOnOpen(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    announceOnOpen_ = on;
}

size_t BoardWire::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

BoardPort::BoardPort(vs::Board& board, std::shared_ptr<BoardWire> wire, EventLog* log)
    : board_(board), wire_(std::move(wire)), log_(log) {}

BoardPort::~BoardPort() {
    if (log_ != nullptr) {
        log_->Add("port-destroyed");
    }
}

std::string BoardPort::NoReplyText() {
    return vp::FormatErrorText("BoardPort Read: no reply", vp::kErrTimeout);
}

void BoardPort::Fail(int32_t code, const std::string& text) {
    vp::SetLastError(code);
    ErrorCode = code;
    ErrorText = text;
}

int32_t BoardPort::GetInQueue(uint32_t* count) {
    std::lock_guard<std::mutex> lock(wire_->mutex_);
    // Sums the payload bytes of every queued Step, and error Steps add nothing because their
    // payload is empty; an announce plus a 5-byte reply gives 6. The call always reports success.
    uint32_t total = 0;
    for (const auto& step : wire_->pending_) {
        total += static_cast<uint32_t>(step.payload.size());
    }
    if (count != nullptr) {
        *count = total;
    }
    return 1;
}

int32_t BoardPort::Open() {
    if (log_ != nullptr) {
        log_->Add("port-open");
    }
    // The hook runs before the wire lock is taken, so a test can hold the worker here; a cancelled
    // open leaves the pending queue and hungUp_ untouched.
    if (hooks_.beforeOpen && !hooks_.beforeOpen()) {
        Fail(vp::kErrOperationAborted,
             vp::FormatErrorText("BoardPort Open: connect cancelled", vp::kErrOperationAborted));
        return 0;
    }
    std::lock_guard<std::mutex> lock(wire_->mutex_);
    // Leftovers from an earlier session are dropped first, so the first Read after Open sees the
    // announce.
    wire_->pending_.clear();
    // A new client hears the board announce itself.
    const Bytes announce = board_.Connect();
    // board_.Connect() has already run even when the announce is switched off, so the board still
    // sees the connect.
    if (wire_->announceOnOpen_) {
        wire_->pending_.push_back({true, announce, 0, {}});
    }
    hungUp_ = false;
    Handle = 1;
    return 1;
}

int32_t BoardPort::Write(const void* data, int32_t length) {
    // A negative length, or null data with a positive length, is rejected before anything is
    // recorded; null data with length 0 makes an empty frame.
    if (length < 0 || (data == nullptr && length > 0)) {
        Fail(vp::kErrInsufficientBuffer,
             vp::FormatErrorText("BoardPort Write: no frame", vp::kErrInsufficientBuffer));
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const Bytes frame(bytes, bytes + length);
    std::lock_guard<std::mutex> lock(wire_->mutex_);
    // The frame is recorded even on a hung-up line, so tests also see writes made after the
    // hang-up.
    wire_->writes_.push_back(frame);
    if (hungUp_) {
        Fail(vp::kWsaNotConnected,
             vp::FormatErrorText("BoardPort Write: the board hung up", vp::kWsaNotConnected));
        return 0;
    }
    const vs::Response r = board_.Handle(frame);
    // A refusal queues only the error Step and returns success, so the failure surfaces at the
    // next Read; the reply, announce and close flag of that response are not looked at.
    if (r.refusal) {
        wire_->pending_.push_back(
            {false,
             {},
             r.refusal->errorNumber,
             vp::FormatErrorText(("Gateway: " + r.refusal->text).c_str(), r.refusal->errorNumber)});
        return 1;
    }
    if (r.reply) {
        // A damaged reply is replaced by a CRC error Step at the same place in the queue.
        if (r.damage != vs::Damage::None) {
            wire_->pending_.push_back(
                {false,
                 {},
                 vp::kErrCrc,
                 vp::FormatErrorText("BoardPort Read: bad frame", vp::kErrCrc)});
        } else {
            wire_->pending_.push_back({true, *r.reply, 0, {}});
        }
    }
    if (r.announce) {
        wire_->pending_.push_back({true, {vs::kAnnounce}, 0, {}});
    }
    // Taken from every response that was not a refusal, so a later response without close clears
    // the flag again.
    hungUp_ = r.close;
    return 1;
}

int32_t BoardPort::Read(void* buffer, int32_t maxLength, int32_t* count, int32_t timeoutMs) {
    // Only reads that would wait run the hook, and it runs before the lock is taken.
    if (timeoutMs > 0 && hooks_.beforeWaitingRead) {
        hooks_.beforeWaitingRead();
    }
    std::lock_guard<std::mutex> lock(wire_->mutex_);
    // Every call is recorded, including the ones that fail below.
    wire_->reads_.push_back({maxLength, timeoutMs});
    if (wire_->pending_.empty()) {
        Fail(vp::kErrTimeout, NoReplyText());
        return 0;
    }
    const BoardWire::Step step = wire_->pending_.front();
    // The Step is removed even when it is an error or too long, so an oversized reply is lost and
    // the next Read sees the following Step.
    wire_->pending_.pop_front();
    if (!step.ok) {
        Fail(step.code, step.text);
        return 0;
    }
    // A negative maxLength fails here as well; a 5-byte reply read with maxLength 4 fails with
    // ERROR_MORE_DATA.
    if (maxLength < 0 || step.payload.size() > static_cast<size_t>(maxLength)) {
        Fail(vp::kErrMoreData,
             vp::FormatErrorText("BoardPort Read: reply too long", vp::kErrMoreData));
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

void BoardPort::Close() {
    if (log_ != nullptr) {
        log_->Add("port-close");
    }
    // The log entry is added before the base class closes the port.
    CIOPort::Close();
}

}  // namespace veltro::testing
