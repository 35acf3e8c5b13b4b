// poll() bounded by a deadline on the steady clock, for the platform's own
// waits (events, the termios line): one place turns a deadline into the
// kernel's time-out, so no wait can end early or wrap to "for ever".
//
// Thread use: a plain system call; any thread.
#pragma once

#include <poll.h>

#include <chrono>

namespace veltro::platform {

// ppoll() until `deadline` (time_point::max(): no time-out); returns ppoll's
// result, with errno set when it failed.
int PollUntil(pollfd* fds, nfds_t n, std::chrono::steady_clock::time_point deadline);

}  // namespace veltro::platform
