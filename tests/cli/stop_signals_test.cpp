// The stop signals, in forked children since the handlers are the process's
// own: SIGHUP stops a run as SIGINT and SIGTERM do, and a second signal
// removes the files being written before the process ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/stop_signals.h"
#include "results/report_text.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltro::cli {
namespace {

using veltro::test::ListDir;
using veltro::test::RunInChild;
using veltro::test::TempDir;

TEST(StopSignals, EachOfThemAsksForAStopAndNoneEndsTheProcess) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const int code = RunInChild([sig] {
            InstallStopSignals();
            ::raise(sig);
            return StopSignals() == 1 && FirstStopSignal() == sig ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << ::strsignal(sig);
    }
}

TEST(StopSignals, ASecondOneRemovesTheFileBeingWrittenAndKeepsFinishedOnes) {
    TempDir dir;
    const std::string kept = dir / "kept.json";
    const std::string next = dir / "run.json";
    const int code = RunInChild([&] {
        InstallStopSignals();
        std::string why;
        if (!veltro::results::WriteFileAtomically(kept, "{}\n", &why)) {
            return 3;
        }
        // The first Ctrl-C asks the run to stop; the outputs are written.
        ::raise(SIGINT);
        if (StopSignals() != 1) {
            return 5;
        }
        // The next write runs into the file size limit part-way, with its
        // temporary file half written: the second Ctrl-C comes then.
        struct sigaction over {};
        over.sa_handler = [](int) { ::raise(SIGINT); };
        sigemptyset(&over.sa_mask);
        ::sigaction(SIGXFSZ, &over, nullptr);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        veltro::results::WriteFileAtomically(next, std::string(1 << 20, 'x'), &why);
        // ThreadSanitizer holds signals back until a blocking call.
        for (int i = 0; i < 200; ++i) {
            ::usleep(5000);
        }
        return 4;  // the second signal should have ended the process
    });
    EXPECT_EQ(code, kExitInterrupted);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"kept.json"});
}

}  // namespace
}  // namespace veltro::cli
