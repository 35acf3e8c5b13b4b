/*
 * Lets SIGINT, SIGTERM and SIGHUP ask a run to stop instead of killing it outright. One handler
 * counts the signals and remembers the first one. The run polls StopSignals and FirstStopSignal at
 * its own stop points. A second signal removes unfinished files, writes one line to stderr and
 * exits with kExitInterrupted. StopSignalsBlocked masks the three signals for the calling thread
 * while it lives and then restores the mask it found.
 */
#include "cli/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "platform/unfinished_files.h"

namespace veltro::cli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_signals{0};
std::atomic<int> g_first{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

void OnStopSignal(int sig) {
    int none = 0;
    // The exchange succeeds only while g_first still holds 0, so later signals never overwrite the
    // first one.
    g_first.compare_exchange_strong(none, sig);
    // fetch_add returns the count before this signal. The first signal sees 0 and only returns,
    // while any later one sees at least 1 and ends the process.
    if (g_signals.fetch_add(1) >= 1) {
        // The operator insists: no report, but no half-written file either.
        veltro::platform::RemoveUnfinishedFiles();
        // The terminating NUL is left out of the write by the size minus one. `_exit` is used
        // rather than `exit` because it is async-signal-safe and runs no atexit handlers.
        static const char kText[] = "\nveltro-run: interrupted again, exiting now\n";
        (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
        ::_exit(kExitInterrupted);
    }
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

}  // namespace

void InstallStopSignals() {
    // sa_flags stays zero, so there is no SA_RESTART, and a blocking call that a stop signal
    // interrupts returns EINTR.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kStopSignals) {
        ::sigaction(sig, &action, nullptr);
    }
    // A reader that goes away (veltro-run | head) must not kill a run that
    // is still writing its report.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int StopSignals() {
    return g_signals.load();
}

int FirstStopSignal() {
    return g_first.load();
}

StopSignalsBlocked::StopSignalsBlocked() {
    // old_ receives the mask that was in force before, which the destructor puts back.
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace veltro::cli
