#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

namespace veltro::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline` as poll() wants them (-1 = forever).
int PollTimeout(bool forever, SteadyClock::time_point deadline) {
    if (forever) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    if (left <= 0) {
        return 0;
    }
    // Round up so a wait never ends a fraction of a millisecond early; a
    // very long wait goes in steps (the caller loops) rather than wrapping to
    // a negative value, which poll would take as "for ever".
    constexpr long long kMaxStepMs = std::numeric_limits<int>::max() - 1;
    return static_cast<int>(std::min<long long>(left, kMaxStepMs) + 1);
}

}  // namespace

Event::Event(bool initiallySet) {
    fd_ = ::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

Event::~Event() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Event::Set() {
    const uint64_t one = 1;
    // Only fails with EAGAIN when the counter is near its limit, which
    // means the event is set already.
    ssize_t rc;
    do {
        rc = ::write(fd_, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
}

void Event::Reset() {
    uint64_t value;
    ssize_t rc;
    do {
        rc = ::read(fd_, &value, sizeof value);
    } while (rc < 0 && errno == EINTR);
}

bool Event::IsSet() const {
    return Wait(0);
}

bool Event::Wait(uint32_t timeoutMs) const {
    const Event* self = this;
    return WaitForAny(&self, 1, timeoutMs) == 0;
}

int WaitForAny(const Event* const* events, size_t count, uint32_t timeoutMs) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i] = pollfd{events[i]->fd_, POLLIN, 0};
    }
    const bool forever = timeoutMs == kWaitForever;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        const int rc = ::poll(fds.data(), fds.size(), PollTimeout(forever, deadline));
        if (rc > 0) {
            for (size_t i = 0; i < count; ++i) {
                if (fds[i].revents & POLLIN) {
                    return static_cast<int>(i);
                }
            }
            // POLLNVAL or POLLERR: a destroyed event; never spin on it.
            return kWaitTimedOut;
        }
        if (rc < 0 && errno != EINTR) {
            // Only a programming error (a bad descriptor) gets here; treat it
            // like a time-out rather than spin.
            return kWaitTimedOut;
        }
        if (rc == 0 && !forever && SteadyClock::now() >= deadline) {
            return kWaitTimedOut;
        }
    }
}

int WaitForAny(std::initializer_list<const Event*> events, uint32_t timeoutMs) {
    return WaitForAny(events.begin(), events.size(), timeoutMs);
}

}  // namespace veltro::platform
