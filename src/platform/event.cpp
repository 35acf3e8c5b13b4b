#include "platform/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "platform/poll_until.h"

namespace veltro::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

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
    const auto deadline = timeoutMs == kWaitForever
                              ? SteadyClock::time_point::max()
                              : SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int rc = PollUntil(fds.data(), fds.size(), deadline);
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
        if (rc == 0 && SteadyClock::now() >= deadline) {
            return kWaitTimedOut;
        }
    }
}

int WaitForAny(std::initializer_list<const Event*> events, uint32_t timeoutMs) {
    return WaitForAny(events.begin(), events.size(), timeoutMs);
}

}  // namespace veltro::platform
