/*
 * Simulates two serial devices joined by a wire, in memory, each end opened as a SerialLine. A
 * shared core holds both ends' device state under one mutex; Write queues bytes with a due time,
 * and Advance, called at the start of nearly every operation, moves due bytes into the peer's
 * receive queue and raises events. No thread runs the wire, so bytes arrive only when some call
 * runs Advance, and blocking calls sleep on the core's condition variable until the next due time,
 * a deadline or a notify. Opened ends hold only an open id, so a vanish or reopen kills them, and
 * a name registry lets callers open an end by name.
 */
#include "platform/virtual_line.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/system_error.h"

namespace veltro::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr int kHandleBase = 0x40000000;  // far above any fd, so the numbers never look like one

// Low bits kept for a data width: 7 data bits give (1<<7)-1 = 0x7F, 8 give 0xFF.
uint8_t DataMask(uint8_t dataBits) {
    return static_cast<uint8_t>((1u << dataBits) - 1u);
}

// The parity bit a byte goes out (or is expected) with; -1 without parity.
int ParityBit(Parity parity, uint8_t data) {
    // Counts set bits by clearing the lowest one each turn: 0x03 takes two turns, so odd parity
    // gives 1 and even gives 0.
    int ones = 0;
    for (uint8_t v = data; v != 0; v &= static_cast<uint8_t>(v - 1)) {
        ++ones;
    }
    switch (parity) {
        case Parity::kOdd:
            return (ones & 1) ? 0 : 1;
        case Parity::kEven:
            return ones & 1;
        case Parity::kMark:
            return 1;
        case Parity::kSpace:
            return 0;
        case Parity::kNone:
            break;
    }
    return -1;
}

// A written byte with the moment it reaches the peer.
struct InFlight {
    WireByte byte;
    TimePoint due;
};

// One end's device: what a driver would keep for an open port.
struct EndState {
    bool open = false;
    bool vanished = false;
    uint64_t openId = 0;  // changes on every open and when the device vanishes
    LineSettings settings;
    LineTimeouts timeouts;
    // Only stored and reported back by the queue-size calls; the receive deque is not bounded by
    // it here.
    uint32_t rxQueueSize = 0;
    uint32_t mask = 0;
    uint32_t history = 0;  // events of the mask that occurred and were not yet reported
    // Bumped by SetEventMask so a WaitEvent already waiting sees the mask change and returns with
    // no events.
    uint64_t maskChanges = 0;
    // Set by CancelWait and consumed by the next WaitEvent pass, so a cancel with no wait in
    // progress aborts the next wait.
    bool cancel = false;
    // kCe flags gathered from parity mismatches and InjectErrors until ClearErrors reads and
    // resets them.
    uint32_t errors = 0;
    // Set by each non-empty Write; Advance clears it and raises kEvTxEmpty once the output has
    // fully drained.
    bool txEmptyOwed = false;
    // Delay added per byte to due times; Open and Vanish leave it, so it survives reopening.
    std::chrono::microseconds pacing{0};
    // rx and rxMarks are pushed and popped together and stay the same length.
    std::deque<uint8_t> rx;
    std::deque<uint8_t> rxMarks;  // 1 for a byte that arrived with a parity error
    std::deque<InFlight> out;     // written here, on the way to the peer
    // Every byte written since the last open or TakeSent, including bytes later purged or lost.
    std::vector<WireByte> sent;
};

}  // namespace

// Shared by the pair and by every opened end, so an open line keeps the core alive after the pair
// is gone; shared_from_this lets Open hand out that ownership.
class VirtualLinePair::Core : public std::enable_shared_from_this<Core> {
  public:
    std::unique_ptr<SerialLine> Open(LineEnd end);

    std::mutex mutex;
    std::condition_variable changed;
    EndState ends[2];

    EndState& At(LineEnd e) { return ends[static_cast<int>(e)]; }

    // Moves every byte whose time has come to its receiver, with the events
    // that go with it. Caller holds the mutex.
    void Advance(TimePoint now) {
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            EndState& from = ends[i];
            EndState& to = ends[1 - i];
            // Due times in one queue never decrease (Write appends after the last due time), so
            // stopping at the first future byte misses nothing.
            while (!from.out.empty() && from.out.front().due <= now) {
                const InFlight f = from.out.front();
                from.out.pop_front();
                any = true;
                if (!to.open) {
                    continue;  // nobody listens: the byte is lost on the wire
                }
                // The receiver's own data width and parity apply: an 8E sender writing 0x03 sends
                // parity 0, a 7O or 8O receiver expects 1, so the byte is marked, kCeRxParity set
                // and kEvErr raised if masked; with no parity on either side nothing is marked.
                const uint8_t data =
                    static_cast<uint8_t>(f.byte.value & DataMask(to.settings.dataBits));
                to.rx.push_back(data);
                to.history |= kEvRxChar & to.mask;
                const int expected = ParityBit(to.settings.parity, data);
                const int sentBit = ParityBit(f.byte.parity, f.byte.value);
                const bool marked = expected >= 0 && sentBit >= 0 && expected != sentBit;
                to.rxMarks.push_back(marked ? 1 : 0);
                if (marked) {
                    to.errors |= kCeRxParity;
                    to.history |= kEvErr & to.mask;
                }
            }
            // Checked after the loop so TxEmpty follows only a complete drain, not each byte.
            if (from.out.empty() && from.txEmptyOwed) {
                from.txEmptyOwed = false;
                from.history |= kEvTxEmpty & from.mask;
                any = true;
            }
        }
        // Waiters are woken only when a byte moved or TxEmpty fired.
        if (any) {
            changed.notify_all();
        }
    }

    // When the next byte arrives somewhere; max() when nothing is on the way.
    TimePoint NextDue() const {
        // Only each queue's front is examined, since it carries that queue's earliest due time.
        TimePoint next = TimePoint::max();
        for (const EndState& e : ends) {
            if (!e.out.empty()) {
                next = std::min(next, e.out.front().due);
            }
        }
        return next;
    }

    // Waits until something may have changed, at most until `deadline`.
    void WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
        // Waking at the next due time lets the caller's loop run Advance and deliver the byte;
        // callers loop, so an early or spurious wake only costs one more pass.
        const TimePoint until = std::min(deadline, NextDue());
        if (until == TimePoint::max()) {
            changed.wait(lock);
        } else {
            changed.wait_until(lock, until);
        }
    }
};

namespace {

// An opened end. All state lives in the core; this object only knows which
// open it stands for, so that a line opened before its device vanished stays
// dead after the device comes back.
class VirtualLineEnd final : public SerialLine {
  public:
    VirtualLineEnd(std::shared_ptr<VirtualLinePair::Core> core, LineEnd end, uint64_t openId)
        : core_(std::move(core)), end_(end), openId_(openId) {}
    ~VirtualLineEnd() override { Close(); }

    // openId 5 gives 0x40000005; the modulo keeps every handle below 0x50000000, a positive int
    // distinct from small fds.
    int Handle() const override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        return closed_ ? -1 : kHandleBase + static_cast<int>(openId_ % 0x10000000u);
    }

    // Clears the device's open flag only if it still belongs to this open, so a stale line cannot
    // close a newer one. After the notify, blocked calls see closed_ and leave; waiting for busy_
    // to reach zero means none of them touches this object once Close returns, which the
    // destructor relies on.
    void Close() override {
        std::unique_lock<std::mutex> lock(core_->mutex);
        if (closed_) {
            return;
        }
        closed_ = true;
        EndState& e = State();
        if (e.openId == openId_) {
            e.open = false;
        }
        core_->changed.notify_all();
        core_->changed.wait(lock, [this] { return busy_ == 0; });
    }

    // The transmit size is ignored: output is never bounded here.
    bool SetQueueSizes(uint32_t rxBytes, uint32_t /*txBytes*/) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        State().rxQueueSize = rxBytes;
        return true;
    }

    uint32_t CurrentRxQueueSize() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        return Usable() ? State().rxQueueSize : 0;
    }

    bool GetSettings(LineSettings* settings) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        if (settings) {
            *settings = State().settings;
        }
        return true;
    }

    // Validated before locking so a bad setting fails without waiting; the loop runs Advance and
    // sleeps until each next due time until this end's output is empty, failing if the line is
    // closed or vanishes meanwhile.
    bool SetSettings(const LineSettings& settings) override {
        if (!ValidLineSettings(settings)) {
            return false;
        }
        std::unique_lock<std::mutex> lock(core_->mutex);
        Busy busy(this);
        // Bytes still on the way keep the parity they were sent with; the
        // new settings apply to what is written after the output drained.
        for (;;) {
            core_->Advance(SteadyClock::now());
            if (!Usable()) {
                return false;
            }
            if (State().out.empty()) {
                break;
            }
            core_->WaitUntil(lock, TimePoint::max());
        }
        State().settings = settings;
        return true;
    }

    bool GetTimeouts(LineTimeouts* timeouts) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        if (timeouts) {
            *timeouts = State().timeouts;
        }
        return true;
    }

    bool SetTimeouts(const LineTimeouts& timeouts) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        State().timeouts = timeouts;
        return true;
    }

    bool GetEventMask(uint32_t* mask) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        if (mask) {
            *mask = State().mask;
        }
        return true;
    }

    // Narrowing the history drops pending bits no longer wanted, while bits still in the mask stay
    // pending for the next wait.
    bool SetEventMask(uint32_t mask) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        EndState& e = State();
        e.mask = mask;
        // Events still of interest stay pending: a wait must not miss what
        // happened just before the mask grew by another bit.
        e.history &= mask;
        ++e.maskChanges;
        core_->changed.notify_all();
        return true;
    }

    // The closed check comes before Usable so a line closed from another thread reports
    // kErrOperationAborted rather than kErrInvalidHandle. Reported bits leave the history, so each
    // occurrence is returned once; several events pending together come back in one call.
    bool WaitEvent(uint32_t* events) override {
        std::unique_lock<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        if (State().mask == 0) {
            SetLastError(kErrInvalidParameter);  // nothing to wait for: it would never end
            return false;
        }
        Busy busy(this);
        // Taken once at entry: any SetEventMask during this wait ends it with events 0.
        const uint64_t maskChanges = State().maskChanges;
        bool ok = false;
        for (;;) {
            core_->Advance(SteadyClock::now());
            if (closed_) {
                SetLastError(kErrOperationAborted);  // closed from another thread
                break;
            }
            if (!Usable()) {
                break;
            }
            EndState& e = State();
            if (e.cancel) {
                e.cancel = false;
                SetLastError(kErrOperationAborted);
                break;
            }
            if (e.maskChanges != maskChanges) {
                if (events) {
                    *events = 0;
                }
                ok = true;
                break;
            }
            const uint32_t hit = e.history & e.mask;
            if (hit != 0) {
                e.history &= ~hit;
                if (events) {
                    *events = hit;
                }
                ok = true;
                break;
            }
            core_->WaitUntil(lock, TimePoint::max());
        }
        return ok;
    }

    // Silently does nothing on a closed or stale line.
    void CancelWait() override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!closed_ && State().openId == openId_) {
            State().cancel = true;
            core_->changed.notify_all();
        }
    }

    // Advance runs first so bytes already due land in rx and are purged with it; purging tx drops
    // bytes still in flight, but they stay in `sent`.
    bool Purge(bool txQueue, bool rxQueue) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->Advance(SteadyClock::now());
        if (!Usable()) {
            return false;
        }
        EndState& e = State();
        if (txQueue) {
            e.out.clear();
            e.txEmptyOwed = false;
        }
        if (rxQueue) {
            e.rx.clear();
            e.rxMarks.clear();
        }
        core_->changed.notify_all();
        return true;
    }

    // inQueue counts received bytes after delivering everything due by now.
    bool ClearErrors(uint32_t* errors, uint32_t* inQueue) override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->Advance(SteadyClock::now());
        if (!Usable()) {
            return false;
        }
        EndState& e = State();
        if (errors) {
            *errors = e.errors;
        }
        e.errors = 0;
        if (inQueue) {
            *inQueue = static_cast<uint32_t>(e.rx.size());
        }
        return true;
    }

    bool Read(void* buffer, uint32_t n, uint32_t* got) override {
        return ReadMarked(buffer, nullptr, n, got);
    }

    // Copies bytes and their marks as they arrive until n are read or the deadline from
    // ReadDeadline passes; a timeout returns true with a short count, and a line closed or
    // vanished mid-read returns false with the bytes already copied. n of 0 returns true at once.
    bool ReadMarked(void* buffer, uint8_t* marks, uint32_t n, uint32_t* got) override {
        if (got) {
            *got = 0;
        }
        if (buffer == nullptr && n > 0) {
            SetLastError(kErrInvalidParameter);
            return false;
        }
        auto* dst = static_cast<uint8_t*>(buffer);
        std::unique_lock<std::mutex> lock(core_->mutex);
        if (!Usable()) {
            return false;
        }
        Busy busy(this);
        const TimePoint deadline = ReadDeadline(State().timeouts, n, SteadyClock::now());
        uint32_t done = 0;
        for (;;) {
            const TimePoint now = SteadyClock::now();
            core_->Advance(now);
            if (!Usable()) {
                if (got) {
                    *got = done;
                }
                return false;
            }
            std::deque<uint8_t>& rx = State().rx;
            std::deque<uint8_t>& rxMarks = State().rxMarks;
            while (done < n && !rx.empty()) {
                if (marks) {
                    marks[done] = rxMarks.front();
                }
                dst[done++] = rx.front();
                rx.pop_front();
                rxMarks.pop_front();
            }
            if (done == n || now >= deadline) {
                break;
            }
            core_->WaitUntil(lock, deadline);
        }
        if (got) {
            *got = done;
        }
        return true;
    }

    // Never blocks. Each byte is masked to this end's data width and carries its parity; with 100
    // us pacing and an empty queue, three bytes written at t fall due at t+100, t+200 and t+300
    // us. A closed peer does not make the write fail: its bytes are lost when due.
    bool Write(const void* data, uint32_t n, uint32_t* written) override {
        if (written) {
            *written = 0;
        }
        if (data == nullptr && n > 0) {
            SetLastError(kErrInvalidParameter);
            return false;
        }
        std::lock_guard<std::mutex> lock(core_->mutex);
        const TimePoint now = SteadyClock::now();
        core_->Advance(now);
        if (!Usable()) {
            return false;
        }
        EndState& e = State();
        const auto* src = static_cast<const uint8_t*>(data);
        // Starting from the last due time keeps bytes of successive writes in order, one pacing
        // step apart.
        TimePoint last = e.out.empty() ? now : std::max(now, e.out.back().due);
        for (uint32_t i = 0; i < n; ++i) {
            const WireByte b{static_cast<uint8_t>(src[i] & DataMask(e.settings.dataBits)),
                             e.settings.parity};
            last += e.pacing;
            e.out.push_back(InFlight{b, last});
            e.sent.push_back(b);
        }
        if (n > 0) {
            e.txEmptyOwed = true;
        }
        // With zero pacing the bytes are due at `now`, so this delivers them to the peer before
        // Write returns.
        core_->Advance(now);
        core_->changed.notify_all();
        if (written) {
            *written = n;
        }
        return true;
    }

  private:
    // Counts a call that may block, so that Close can wait for it to leave.
    // Lives while the core's mutex is held (the waits release it and take it back).
    class Busy {
      public:
        // Must be created with the core's mutex held, since busy_ is guarded by it; the notify in
        // the destructor lets a Close waiting for busy_ re-check.
        explicit Busy(VirtualLineEnd* line) : line_(line) { ++line_->busy_; }
        ~Busy() {
            --line_->busy_;
            line_->core_->changed.notify_all();
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        VirtualLineEnd* line_;
    };

    EndState& State() { return core_->At(end_); }

    // Whether calls may go on; sets the last error when not. Caller holds the mutex.
    bool Usable() {
        // closed_ means this object was closed; a different openId means the device vanished or
        // was reopened, so this line stays dead even after Restore.
        if (closed_) {
            SetLastError(kErrInvalidHandle);
            return false;
        }
        if (State().openId != openId_ || State().vanished) {
            SetLastError(kErrDeviceNotConnected);
            return false;
        }
        return true;
    }

    std::shared_ptr<VirtualLinePair::Core> core_;
    const LineEnd end_;
    const uint64_t openId_;
    // Guarded by the core's mutex.
    bool closed_ = false;
    int busy_ = 0;  // calls under way that may block
};

// A weak reference so the registry never keeps a pair's core alive; an expired entry counts as
// free.
struct Registration {
    std::weak_ptr<VirtualLinePair::Core> core;
    LineEnd end;
};

// Guards the registry and each pair's names_; OpenRegisteredVirtualLine releases it before taking
// a core's mutex.
std::mutex g_registryMutex;

std::map<std::string, Registration>& Registry() {
    static std::map<std::string, Registration> registry;
    return registry;
}

}  // namespace

// One open per end: an open end gives kErrAccessDenied, a vanished one kErrFileNotFound. The whole
// state is reset except pacing, so bytes, errors, events and the sent record of an earlier open
// are gone; the counter is shared by all cores, so ids differ across pairs.
std::unique_ptr<SerialLine> VirtualLinePair::Core::Open(LineEnd end) {
    std::lock_guard<std::mutex> lock(mutex);
    EndState& e = At(end);
    if (e.vanished) {
        SetLastError(kErrFileNotFound);
        return nullptr;
    }
    if (e.open) {
        SetLastError(kErrAccessDenied);
        return nullptr;
    }
    const std::chrono::microseconds pacing = e.pacing;
    e = EndState{};
    e.pacing = pacing;
    e.open = true;
    static std::atomic<uint64_t> s_opens{0};
    e.openId = ++s_opens;
    return std::make_unique<VirtualLineEnd>(shared_from_this(), end, e.openId);
}

VirtualLinePair::VirtualLinePair() : core_(std::make_shared<Core>()) {}

// Removes only the names this pair registered; lines already opened keep working through their
// shared core but can no longer be found by name.
VirtualLinePair::~VirtualLinePair() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (const std::string& name : names_) {
        Registry().erase(name);
    }
}

std::unique_ptr<SerialLine> VirtualLinePair::Open(LineEnd end) {
    return core_->Open(end);
}

bool VirtualLinePair::IsOpen(LineEnd end) const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->At(end).open;
}

// A name held by any live pair, this one included, is refused; an entry whose pair is gone is
// overwritten.
bool VirtualLinePair::Register(const std::string& name, LineEnd end) {
    if (name.empty()) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto& registry = Registry();
    const auto it = registry.find(name);
    if (it != registry.end() && !it->second.core.expired()) {
        SetLastError(kErrAccessDenied);
        return false;
    }
    registry[name] = Registration{core_, end};
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
        names_.push_back(name);
    }
    return true;
}

// A name registered by another pair is left alone.
void VirtualLinePair::Unregister(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    const auto mine = std::find(names_.begin(), names_.end(), name);
    if (mine == names_.end()) {
        return;
    }
    names_.erase(mine);
    Registry().erase(name);
}

// Negative delays are clamped to zero; the delay affects only bytes written afterwards.
void VirtualLinePair::SetPacing(LineEnd from, std::chrono::microseconds perByte) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->At(from).pacing = std::max(perByte, std::chrono::microseconds{0});
}

// Ignored on a closed end. The flags accumulate until ClearErrors; kEvErr is always raised if
// masked, and kEvBreak too when kCeBreak is among the flags.
void VirtualLinePair::InjectErrors(LineEnd at, uint32_t ceFlags) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    EndState& e = core_->At(at);
    if (!e.open || ceFlags == 0) {
        return;
    }
    e.errors |= ceFlags;
    e.history |= kEvErr & e.mask;
    if (ceFlags & kCeBreak) {
        e.history |= kEvBreak & e.mask;
    }
    core_->changed.notify_all();
}

// Swapping hands the record over and leaves the end's record empty.
std::vector<WireByte> VirtualLinePair::TakeSent(LineEnd from) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    std::vector<WireByte> sent;
    sent.swap(core_->At(from).sent);
    return sent;
}

// Bytes already due are delivered first; raising openId then makes the current line fail with
// kErrDeviceNotConnected, wakes its blocked calls, and drops whatever the peer still sends here.
// Open fails with kErrFileNotFound until Restore.
void VirtualLinePair::Vanish(LineEnd end) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->Advance(SteadyClock::now());
    EndState& e = core_->At(end);
    e.vanished = true;
    e.open = false;
    ++e.openId;
    e.rx.clear();
    e.rxMarks.clear();
    e.out.clear();
    e.txEmptyOwed = false;
    core_->changed.notify_all();
}

// Lines opened before the vanish stay dead; the device must be opened again.
void VirtualLinePair::Restore(LineEnd end) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->At(end).vanished = false;
}

// The core is taken from the registry under its lock, an expired entry is erased, and the open
// happens after the lock is released. `registered` tells whether a live pair owns the name even
// when that open then fails, for instance because the end is already open.
std::unique_ptr<SerialLine> OpenRegisteredVirtualLine(const std::string& name, bool* registered) {
    std::shared_ptr<VirtualLinePair::Core> core;
    LineEnd end = LineEnd::kA;
    {
        std::lock_guard<std::mutex> lock(g_registryMutex);
        auto& registry = Registry();
        const auto it = registry.find(name);
        if (it != registry.end()) {
            core = it->second.core.lock();
            end = it->second.end;
            if (!core) {
                registry.erase(it);
            }
        }
    }
    if (registered) {
        *registered = core != nullptr;
    }
    if (!core) {
        SetLastError(kErrFileNotFound);
        return nullptr;
    }
    return core->Open(end);
}

// Unlike OpenRegisteredVirtualLine, leaves an expired entry in place and just answers false for
// it.
bool IsVirtualLineName(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    const auto it = Registry().find(name);
    return it != Registry().end() && !it->second.core.expired();
}

}  // namespace veltro::platform
