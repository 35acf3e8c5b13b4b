// Everything termios and ioctl of the serial line lives in this file.
//
// The kernel's termios2 interface is used on its own (not glibc's termios.h,
// whose struct of the same name would clash) so that any baud rate goes
// through BOTHER and the rest is the same few ioctls.

#include "platform/termios_line.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/poll_until.h"
#include "platform/system_error.h"

namespace veltro::platform {

size_t ParityMarkDecoder::Feed(const uint8_t* raw, size_t n, std::vector<uint8_t>* out,
                               std::vector<uint8_t>* marks) {
    size_t marked = 0;
    const auto put = [out, marks](uint8_t c, uint8_t mark) {
        out->push_back(c);
        if (marks) {
            marks->push_back(mark);
        }
    };
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = raw[i];
        switch (state_) {
            case State::kData:
                if (c == 0xFF) {
                    state_ = State::kAfterFF;
                } else {
                    put(c, 0);
                }
                break;
            case State::kAfterFF:
                if (c == 0xFF) {
                    put(0xFF, 0);
                    state_ = State::kData;
                } else if (c == 0x00) {
                    state_ = State::kAfterFF00;
                } else {
                    // Not a mark the line discipline makes; keep both bytes.
                    put(0xFF, 0);
                    put(c, 0);
                    state_ = State::kData;
                }
                break;
            case State::kAfterFF00:
                put(c, 1);
                ++marked;
                state_ = State::kData;
                break;
        }
    }
    return marked;
}

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Decoded input kept beyond this is left in the kernel's queue, which then
// applies its own overflow rules.
constexpr size_t kMaxDecodedInput = 1 << 20;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            Reset(o.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

void Signal(int eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n =
        ::write(eventFd, &one, sizeof one);  // full counter: already signalled
}

void Drain(int eventFd) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n =
        ::read(eventFd, &value, sizeof value);  // EAGAIN: nothing to drain
}

// A device that has gone (or a closed descriptor) reports this on every poll.
bool HungUp(const pollfd& p) {
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Pseudo-terminals carry bytes only: their driver drops size, parity and
// stop-bit settings, which is not a failure of ours.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);
    return (maj >= 136 && maj <= 143) || (maj == 5 && min == 2) || maj == 2 || maj == 3 ||
           maj == 128;
}

tcflag_t SizeFlag(uint8_t dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// Raw line with the given framing; parity errors marked (INPCK, PARMRK) and
// never stripped or ignored. VMIN 1 makes an empty non-blocking read fail
// with EAGAIN, so that a read of 0 bytes can only mean a hang-up.
void MakeRaw(termios2* t, const LineSettings& s) {
    t->c_iflag = INPCK | PARMRK;
    t->c_oflag = 0;
    t->c_lflag = 0;
    t->c_cflag &= ~(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL);
    t->c_cflag |= BOTHER | CREAD | CLOCAL | SizeFlag(s.dataBits);
    t->c_ispeed = s.baud;
    t->c_ospeed = s.baud;
    if (s.stopBits == StopBits::kTwo) {
        t->c_cflag |= CSTOPB;
    }
    switch (s.parity) {
        case Parity::kNone:
            break;
        case Parity::kOdd:
            t->c_cflag |= PARENB | PARODD;
            break;
        case Parity::kEven:
            t->c_cflag |= PARENB;
            break;
        case Parity::kMark:
            t->c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::kSpace:
            t->c_cflag |= PARENB | CMSPAR;
            break;
    }
    std::fill(std::begin(t->c_cc), std::end(t->c_cc), cc_t{0});
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

// Microseconds one character takes on the line.
uint64_t CharMicros(const LineSettings& s) {
    const uint64_t bits = 1u + s.dataBits + (s.parity == Parity::kNone ? 0u : 1u) +
                          (s.stopBits == StopBits::kTwo ? 2u : 1u);
    return (bits * 1000000u + s.baud - 1) / s.baud;
}

class TermiosLine final : public SerialLine {
  public:
    TermiosLine(UniqueFd fd, UniqueFd readWake, UniqueFd eventWake, UniqueFd closeWake, bool pty)
        : fd_(std::move(fd)),
          readWake_(std::move(readWake)),
          eventWake_(std::move(eventWake)),
          closeWake_(std::move(closeWake)),
          pty_(pty) {
        serial_icounter_struct counters{};
        hasCounters_ =
            ::ioctl(fd_.Get(), TIOCGICOUNT, &counters) == 0;  // EINVAL/ENOTTY: no counters
        if (hasCounters_) {
            counters_ = counters;
        }
    }
    ~TermiosLine() override { Close(); }

    // The settings a line starts with; false with the last error set.
    bool Configure(const LineSettings& s) { return Apply(s); }

    int Handle() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_ ? -1 : fd_.Get();
    }

    void Close() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        Signal(readWake_.Get());
        Signal(eventWake_.Get());
        Signal(closeWake_.Get());
        idle_.wait(lock, [this] { return busy_ == 0; });
        fd_.Reset();
        readWake_.Reset();
        eventWake_.Reset();
        closeWake_.Reset();
    }

    bool SetQueueSizes(uint32_t, uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return Usable();  // the tty layer sizes its own queues
    }

    uint32_t CurrentRxQueueSize() override { return 0; }

    bool GetSettings(LineSettings* settings) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        if (settings) {
            *settings = settings_;
        }
        return true;
    }

    bool SetSettings(const LineSettings& settings) override {
        if (!ValidLineSettings(settings)) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!Usable()) {
                return false;
            }
        }
        // The last bytes must leave with the framing they were written with.
        if (!DrainOutput()) {
            return false;
        }
        return Apply(settings);
    }

    bool GetTimeouts(LineTimeouts* timeouts) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        if (timeouts) {
            *timeouts = timeouts_;
        }
        return true;
    }

    bool SetTimeouts(const LineTimeouts& timeouts) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        timeouts_ = timeouts;
        return true;
    }

    bool GetEventMask(uint32_t* mask) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        if (mask) {
            *mask = mask_;
        }
        return true;
    }

    bool SetEventMask(uint32_t mask) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        mask_ = mask;
        history_ &= mask;
        ++maskChanges_;
        Signal(eventWake_.Get());
        return true;
    }

    bool WaitEvent(uint32_t* events) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        if (mask_ == 0) {
            SetLastError(kErrInvalidParameter);  // nothing to wait for: it would never end
            return false;
        }
        Busy busy(this);
        const uint64_t maskChanges = maskChanges_;
        for (;;) {
            Drain(eventWake_.Get());
            if (closed_) {
                SetLastError(kErrOperationAborted);  // closed from another thread
                return false;
            }
            if (cancel_) {
                cancel_ = false;
                SetLastError(kErrOperationAborted);
                return false;
            }
            if (maskChanges_ != maskChanges) {
                if (events) {
                    *events = 0;
                }
                return true;
            }
            if (!PullInput() || !CheckOutput()) {
                return false;
            }
            const uint32_t hit = history_ & mask_;
            if (hit != 0) {
                history_ &= ~hit;
                if (events) {
                    *events = hit;
                }
                return true;
            }
            // While output is pending nothing signals its end: look again
            // after about the time the queued bytes need.
            TimePoint deadline = TimePoint::max();
            if (txPending_ && (mask_ & kEvTxEmpty)) {
                const uint64_t us =
                    std::clamp<uint64_t>(outQueued_ * CharMicros(settings_), 1000, 50000);
                deadline = SteadyClock::now() + std::chrono::microseconds(us);
            }
            pollfd fds[2] = {
                {eventWake_.Get(), POLLIN, 0},
                {fd_.Get(), static_cast<short>(rx_.size() < kMaxDecodedInput ? POLLIN : 0), 0}};
            lock.unlock();
            const int r = PollUntil(fds, 2, deadline);
            const int err = errno;
            lock.lock();
            if (r < 0 && err != EINTR) {
                SetLastErrorFromErrno(err);
                return false;
            }
            if (r > 0 && HungUp(fds[1]) && !closed_) {
                // Take what came before the hang-up, then report it.
                if (PullInput()) {
                    return DeviceLost();
                }
                return false;
            }
        }
    }

    void CancelWait() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
            cancel_ = true;
            Signal(eventWake_.Get());
        }
    }

    bool Purge(bool txQueue, bool rxQueue) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        if (!txQueue && !rxQueue) {
            return true;
        }
        const int what = txQueue && rxQueue ? TCIOFLUSH : (txQueue ? TCOFLUSH : TCIFLUSH);
        if (::ioctl(fd_.Get(), TCFLSH, what) != 0) {
            return FailErrno(errno);
        }
        if (rxQueue) {
            rx_.clear();
            rxMarks_.clear();
            decoder_.Reset();
        }
        return true;
    }

    bool ClearErrors(uint32_t* errors, uint32_t* inQueue) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable() || !PullInput()) {
            return false;
        }
        TakeCounters(false);
        if (errors) {
            *errors = errors_;
        }
        errors_ = 0;
        if (inQueue) {
            // Exact in decoded bytes, unless the decoded queue is full and
            // raw bytes (marks counted as bytes) still wait in the kernel.
            size_t queued = rx_.size();
            int raw = 0;
            if (rx_.size() >= kMaxDecodedInput && ::ioctl(fd_.Get(), FIONREAD, &raw) == 0 &&
                raw > 0) {
                queued += static_cast<size_t>(raw);
            }
            *inQueue = static_cast<uint32_t>(std::min<size_t>(queued, UINT32_MAX));
        }
        return true;
    }

    bool Read(void* buffer, uint32_t n, uint32_t* got) override {
        return ReadMarked(buffer, nullptr, n, got);
    }

    bool ReadMarked(void* buffer, uint8_t* marks, uint32_t n, uint32_t* got) override {
        if (got) {
            *got = 0;
        }
        if (buffer == nullptr && n > 0) {
            SetLastError(kErrInvalidParameter);
            return false;
        }
        auto* dst = static_cast<uint8_t*>(buffer);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        Busy busy(this);
        const TimePoint deadline = ReadDeadline(timeouts_, n, SteadyClock::now());
        uint32_t done = 0;
        bool ok = true;
        bool hungUp = false;
        for (;;) {
            Drain(readWake_.Get());
            if (closed_) {
                SetLastError(kErrOperationAborted);
                ok = false;
                break;
            }
            const bool pulled = PullInput();
            while (done < n && !rx_.empty()) {
                if (marks) {
                    marks[done] = rxMarks_.front();
                }
                dst[done++] = rx_.front();
                rx_.pop_front();
                rxMarks_.pop_front();
            }
            if (!pulled) {
                ok = false;  // bytes taken before the failure are still handed out
                break;
            }
            if (done == n || SteadyClock::now() >= deadline) {
                break;
            }
            if (hungUp) {
                // The fd reports a hang-up yet reads nothing: it would wake us for ever.
                ok = DeviceLost();
                break;
            }
            pollfd fds[2] = {{readWake_.Get(), POLLIN, 0}, {fd_.Get(), POLLIN, 0}};
            lock.unlock();
            const int r = PollUntil(fds, 2, deadline);
            const int err = errno;
            lock.lock();
            if (r < 0 && err != EINTR) {
                ok = FailErrno(err);
                break;
            }
            hungUp = r > 0 && HungUp(fds[1]);
        }
        if (got) {
            *got = done;
        }
        return ok;
    }

    bool Write(const void* data, uint32_t n, uint32_t* written) override {
        if (written) {
            *written = 0;
        }
        if (data == nullptr && n > 0) {
            SetLastError(kErrInvalidParameter);
            return false;
        }
        const auto* src = static_cast<const uint8_t*>(data);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        Busy busy(this);
        const int fd = fd_.Get();
        const int closeWake = closeWake_.Get();
        const TimePoint deadline = WriteDeadline(timeouts_, n, SteadyClock::now());
        uint32_t done = 0;
        bool ok = true;
        lock.unlock();
        while (done < n) {
            const ssize_t w = ::write(fd, src + done, n - done);
            if (w > 0) {
                done += static_cast<uint32_t>(w);
                continue;
            }
            const int err = w < 0 ? errno : EIO;
            if (err == EINTR) {
                continue;
            }
            if (err != EAGAIN) {
                lock.lock();
                ok = FailErrno(err);
                lock.unlock();
                break;
            }
            // The output moves at the line's pace; a far end that stopped
            // reading holds it for ever, which the write time-out ends. A
            // vanished device ends the wait with a hang-up, Close ends it too.
            if (SteadyClock::now() >= deadline) {
                SetLastError(kErrTimeout);
                ok = false;
                break;
            }
            pollfd fds[2] = {{fd, POLLOUT, 0}, {closeWake, POLLIN, 0}};
            const int r = PollUntil(fds, 2, deadline);
            const int perr = errno;
            lock.lock();
            if (closed_) {
                SetLastError(kErrOperationAborted);
                ok = false;
            } else if (r < 0 && perr != EINTR) {
                ok = FailErrno(perr);
            } else if (r > 0 && HungUp(fds[0])) {
                ok = DeviceLost();
            }
            lock.unlock();
            if (!ok) {
                break;
            }
        }
        lock.lock();
        if (done > 0) {
            txPending_ = true;
            ok = CheckOutput() && ok;
            Signal(eventWake_.Get());
        }
        if (written) {
            *written = done;
        }
        return ok;
    }

  private:
    // Counts a call that may block, so that Close waits for it to leave
    // before the descriptors go. Lives while the mutex is held.
    class Busy {
      public:
        explicit Busy(TermiosLine* line) : line_(line) { ++line_->busy_; }
        ~Busy() {
            if (--line_->busy_ == 0) {
                line_->idle_.notify_all();
            }
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        TermiosLine* line_;
    };

    // Whether calls may go on; sets the last error when not. Mutex held.
    bool Usable() {
        if (closed_) {
            SetLastError(kErrInvalidHandle);
            return false;
        }
        if (lost_) {
            SetLastError(kErrDeviceNotConnected);
            return false;
        }
        return true;
    }

    // The device has gone (adapter unplugged, peer of a pseudo-terminal
    // closed): every later call fails at once instead of spinning on it.
    bool DeviceLost() {
        lost_ = true;
        Signal(readWake_.Get());
        Signal(eventWake_.Get());
        SetLastError(kErrDeviceNotConnected);
        return false;
    }

    // A failed call on the device: a hang-up shows as EIO, which then means
    // the device has gone; anything else keeps its own number.
    bool FailErrno(int err) {
        if (err == EIO) {
            pollfd p{fd_.Get(), 0, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
                return DeviceLost();
            }
        }
        SetLastErrorFromErrno(err);
        return false;
    }

    // Moves what the kernel has received into the decoded queue, with the
    // events and error flags it brings. Never blocks. Mutex held.
    bool PullInput() {
        uint8_t raw[4096];
        std::vector<uint8_t> decoded;
        std::vector<uint8_t> decodedMarks;
        bool lost = false;
        int error = 0;
        size_t arrived = 0;
        size_t marked = 0;
        while (rx_.size() + decoded.size() < kMaxDecodedInput) {
            const ssize_t r = ::read(fd_.Get(), raw, sizeof raw);
            if (r > 0) {
                const size_t before = decoded.size();
                marked += decoder_.Feed(raw, static_cast<size_t>(r), &decoded, &decodedMarks);
                arrived += decoded.size() - before;
                continue;
            }
            if (r == 0) {
                lost = true;  // a tty reads 0 only once it has been hung up
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN) {
                error = errno;
            }
            break;
        }
        rx_.insert(rx_.end(), decoded.begin(), decoded.end());
        rxMarks_.insert(rxMarks_.end(), decodedMarks.begin(), decodedMarks.end());
        if (marked > 0) {
            TakeCounters(true);
        }
        if (arrived > 0) {
            history_ |= kEvRxChar & mask_;
        }
        if (arrived > 0 || marked > 0) {
            // The other waiter (Read or WaitEvent) may sleep on the kernel's
            // queue these bytes were taken from.
            Signal(readWake_.Get());
            Signal(eventWake_.Get());
        }
        if (lost) {
            return DeviceLost();
        }
        if (error != 0) {
            return FailErrno(error);
        }
        return true;
    }

    // Adds the line errors the driver counted since the last look. A marked
    // byte the counters do not explain is a parity error. Mutex held.
    void TakeCounters(bool marked) {
        uint32_t found = 0;
        serial_icounter_struct now{};
        if (hasCounters_ && ::ioctl(fd_.Get(), TIOCGICOUNT, &now) == 0) {
            if (now.frame != counters_.frame)
                found |= kCeFrame;
            if (now.parity != counters_.parity)
                found |= kCeRxParity;
            if (now.brk != counters_.brk)
                found |= kCeBreak;
            if (now.overrun != counters_.overrun)
                found |= kCeOverrun;
            if (now.buf_overrun != counters_.buf_overrun)
                found |= kCeRxOver;
            counters_ = now;
        }
        if (marked && (found & (kCeFrame | kCeRxParity | kCeBreak)) == 0) {
            found |= kCeRxParity;
        }
        // Events for new errors only: flags waiting for ClearErrors would
        // otherwise end every later wait at once.
        errors_ |= found;
        if (found != 0) {
            history_ |= kEvErr & mask_;
        }
        if (found & kCeBreak) {
            history_ |= kEvBreak & mask_;
        }
    }

    // Looks whether written bytes have all left; raises kEvTxEmpty then. Mutex held.
    bool CheckOutput() {
        if (!txPending_) {
            return true;
        }
        int queued = 0;
        if (::ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0) {
            return FailErrno(errno);
        }
        outQueued_ = static_cast<uint32_t>(std::max(queued, 0));
        if (queued <= 0) {
            txPending_ = false;
            history_ |= kEvTxEmpty & mask_;
        }
        return true;
    }

    // Waits until the output queue is empty, then for the last character
    // to leave the hardware. Bounded by twice the time the queue needs.
    bool DrainOutput() {
        std::unique_lock<std::mutex> lock(mutex_);
        Busy busy(this);
        TimePoint limit = TimePoint::max();
        for (;;) {
            if (closed_) {
                SetLastError(kErrOperationAborted);
                return false;
            }
            if (lost_) {
                SetLastError(kErrDeviceNotConnected);
                return false;
            }
            int queued = 0;
            if (::ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0) {
                return FailErrno(errno);
            }
            if (queued <= 0) {
                break;
            }
            const uint64_t need = uint64_t(queued) * CharMicros(settings_);
            if (limit == TimePoint::max()) {
                limit = SteadyClock::now() + std::chrono::microseconds(2 * need + 1000000);
            } else if (SteadyClock::now() >= limit) {
                SetLastError(kErrTimeout);  // the output does not move (held by the device)
                return false;
            }
            pollfd fds[2] = {{closeWake_.Get(), POLLIN, 0}, {fd_.Get(), 0, 0}};
            const TimePoint step =
                SteadyClock::now() +
                std::chrono::microseconds(std::clamp<uint64_t>(need, 1000, 50000));
            lock.unlock();
            const int r = PollUntil(fds, 2, step);
            lock.lock();
            if (r > 0 && HungUp(fds[1])) {
                return DeviceLost();
            }
        }
        if (!pty_ && ::ioctl(fd_.Get(), TCSBRK, 1) != 0) {
            return FailErrno(errno);
        }
        return true;
    }

    // Sets the framing at once (never flushing received bytes). On a real
    // device, a setting the driver silently refused is an error.
    bool Apply(const LineSettings& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Usable()) {
            return false;
        }
        termios2 t{};
        if (::ioctl(fd_.Get(), TCGETS2, &t) != 0) {
            return FailErrno(errno);
        }
        MakeRaw(&t, s);
        if (::ioctl(fd_.Get(), TCSETS2, &t) != 0) {
            const int err = errno;
            if (!(pty_ && err == EINVAL)) {
                return FailErrno(err);
            }
        }
        // Some drivers raise DTR and RTS again on a change of speed.
        if (!LowerModemLines(fd_.Get())) {
            return FailErrno(errno);
        }
        if (!pty_) {
            termios2 back{};
            if (::ioctl(fd_.Get(), TCGETS2, &back) != 0) {
                return FailErrno(errno);
            }
            const tcflag_t framing = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
            if ((back.c_cflag & framing) != (t.c_cflag & framing)) {
                SetLastError(kErrNotSupported);  // e.g. an adapter without mark/space parity
                return false;
            }
        }
        settings_ = s;
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    UniqueFd fd_;
    UniqueFd readWake_;   // wakes a Read: input taken by another thread, close
    UniqueFd eventWake_;  // wakes a WaitEvent: cancel, mask change, write, input, close
    UniqueFd closeWake_;  // set once by Close and never drained: ends every other wait
    const bool pty_;
    bool hasCounters_ = false;
    serial_icounter_struct counters_{};
    // Guarded by mutex_.
    bool closed_ = false;
    bool lost_ = false;
    int busy_ = 0;
    LineSettings settings_;
    LineTimeouts timeouts_;
    uint32_t mask_ = 0;
    uint32_t history_ = 0;  // events of the mask that occurred and were not yet reported
    uint64_t maskChanges_ = 0;
    bool cancel_ = false;
    bool txPending_ = false;
    uint32_t outQueued_ = 0;
    uint32_t errors_ = 0;
    std::deque<uint8_t> rx_;
    std::deque<uint8_t> rxMarks_;  // one per byte of rx_: 1 when it came marked
    ParityMarkDecoder decoder_;
};

}  // namespace

bool LowerModemLines(int fd) {
    const int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &lines) == 0 || errno == ENOTTY || errno == EINVAL) {
        return true;  // ENOTTY, EINVAL: a device without modem lines (a pty)
    }
    SetLastErrorFromErrno(errno);
    return false;
}

bool ReadModemLines(int fd, ModemLines* lines) {
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) != 0) {
        if (errno != ENOTTY && errno != EINVAL) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        *lines = ModemLines{};
        return true;
    }
    lines->present = true;
    lines->dtr = (bits & TIOCM_DTR) != 0;
    lines->rts = (bits & TIOCM_RTS) != 0;
    return true;
}

std::unique_ptr<SerialLine> OpenTermiosLine(const std::string& path) {
    if (path.empty()) {
        SetLastError(kErrFileNotFound);
        return nullptr;
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        // EBUSY is the holder's TIOCEXCL, which refuses everyone but root;
        // root meets the lock below instead. Either way the port is taken.
        if (errno == EBUSY) {
            SetLastError(kErrAccessDenied);
        } else {
            SetLastErrorFromErrno(errno);
        }
        return nullptr;
    }
    termios2 t{};
    if (::ioctl(fd.Get(), TCGETS2, &t) != 0) {
        SetLastErrorFromErrno(errno);  // not a terminal
        return nullptr;
    }
    // One user at a time, as a port is on the bench: the advisory lock also
    // holds against root, which TIOCEXCL does not.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            SetLastError(kErrAccessDenied);
        } else {
            SetLastErrorFromErrno(errno);
        }
        return nullptr;
    }
    [[maybe_unused]] const int excl = ::ioctl(fd.Get(), TIOCEXCL);  // not every driver has it
    // The line is opened with DTR and RTS off. Linux raised both inside
    // open(); they go down before the line is used, which leaves a short
    // pulse that cannot be avoided.
    if (!LowerModemLines(fd.Get())) {
        return nullptr;
    }
    UniqueFd readWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    UniqueFd eventWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    UniqueFd closeWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (readWake.Get() < 0 || eventWake.Get() < 0 || closeWake.Get() < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    const bool pty = IsPseudoTerminal(fd.Get());
    auto line = std::make_unique<TermiosLine>(std::move(fd), std::move(readWake),
                                              std::move(eventWake), std::move(closeWake), pty);
    if (!line->Configure(LineSettings{})) {
        return nullptr;
    }
    return line;
}

}  // namespace veltro::platform
