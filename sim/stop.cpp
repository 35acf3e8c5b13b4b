/*
 * Cancels waits through a pipe: Stop() sets an atomic flag and writes one byte to the pipe, and
 * every wait that polls fd() wakes on it. The byte is never read back, so once stopped the read
 * end stays readable and later polls return at once. Sleep() polls that read end against a
 * steady-clock deadline, and the signal handlers reach Stop() through a file-scope pointer that
 * InstallStopSignals sets.
 */
#include "sim/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace veltro::sim {

// Closes any descriptor held before taking the new one; Reset() with no argument only closes.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

StopSource::StopSource() {
    int fds[2];
    // O_NONBLOCK keeps Stop() from blocking inside a signal handler when the pipe is full;
    // O_CLOEXEC keeps both ends out of child processes.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
}

void StopSource::Stop() noexcept {
    // The flag is set before the byte, so a waiter woken by the byte finds stopped() true.
    stopped_.store(true);
    const char byte = 1;
    // A full pipe already wakes every waiter; nothing to do on failure.
    [[maybe_unused]] const ssize_t n = ::write(write_.get(), &byte, 1);
}

bool StopSource::Sleep(uint32_t ms) const {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    // A poll that returns early only recomputes what is left; a stop ends the loop with false,
    // even when ms is 0.
    while (!stopped()) {
        // Rounded up: a wait must never end early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return true;
        }
        pollfd p{read_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return false;
}

namespace {

// Set before the handlers are installed, so a signal never finds it unset after
// InstallStopSignals.
StopSource* g_signalStop = nullptr;

extern "C" void OnStopSignal(int) {
    // The interrupted code may be about to read errno.
    const int saved = errno;
    if (g_signalStop != nullptr) {
        g_signalStop->Stop();
    }
    errno = saved;
}

}  // namespace

void InstallStopSignals(StopSource& stop) {
    g_signalStop = &stop;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a closed socket fails with EPIPE instead of ending the
    // process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace veltro::sim
