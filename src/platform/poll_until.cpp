/*
 * Turns a steady-clock deadline into ppoll's relative time-out, and time_point::max() into a null
 * time-out that waits without limit.
 */
#include "platform/poll_until.h"

#include <algorithm>

namespace veltro::platform {

int PollUntil(pollfd* fds, nfds_t n, std::chrono::steady_clock::time_point deadline) {
    using SteadyClock = std::chrono::steady_clock;
    if (deadline == SteadyClock::time_point::max()) {
        return ::ppoll(fds, n, nullptr, nullptr);
    }
    // A passed deadline clamps to zero, so ppoll only checks readiness; 1.5 s left gives {1,
    // 500000000}.
    const auto left = std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return ::ppoll(fds, n, &ts, nullptr);
}

}  // namespace veltro::platform
