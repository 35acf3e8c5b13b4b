#include "cli/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace veltro::cli {
namespace {

std::atomic<int> g_signals{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

void OnStopSignal(int) {
    if (g_signals.fetch_add(1) >= 1) {
        // The operator insists: no clean-up, no report.
        static const char kText[] = "\nveltro-run: interrupted again, exiting now\n";
        (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
        ::_exit(kExitInterrupted);
    }
}

}  // namespace

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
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

}  // namespace veltro::cli
