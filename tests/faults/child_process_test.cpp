// The child-process helper the cli and fault tests stand on: a child that
// runs over must be killed with everything it started, or a hung program
// would outlive the test and hold its files.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltro::test {
namespace {

using namespace std::chrono_literals;

// True once process `pid` has ended: gone, or a zombie waiting for whoever
// adopted it to reap it (bounded).
bool Ended(const std::string& pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const std::string stat = ReadFile("/proc/" + pid + "/stat");
        const size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

struct ExitCase {
    const char* name;
    const char* script;
    int code;
};

TEST(Child, ReportsTheExitCodeOrTheSignal) {
    const ExitCase cases[] = {
        {"Success", "exit 0", 0},
        {"Failure", "exit 3", 3},
        {"KilledBySignal", "kill -TERM $$", 128 + SIGTERM},
    };
    for (const ExitCase& c : cases) {
        TempDir dir;
        Child child({"/bin/sh", "-c", c.script}, dir / "out", dir / "err");
        ASSERT_TRUE(child.Started()) << c.name;
        EXPECT_EQ(child.Wait(30s), std::optional<int>(c.code)) << c.name;
        EXPECT_FALSE(child.Running()) << c.name;
    }
}

TEST(Child, OverrunKillsTheWholeGroupAndSaysSo) {
    TempDir dir;
    // The shell starts a grandchild that would hold the files open.
    Child child({"/bin/sh", "-c", "sleep 60 & echo $! > " + dir / "grandchild" + "; wait"},
                dir / "out", dir / "err");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string grandchild;
    while (grandchild.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        const std::string text = ReadFile(dir / "grandchild");
        if (!text.empty() && text.back() == '\n') {
            grandchild = text.substr(0, text.size() - 1);
        }
    }
    ASSERT_FALSE(grandchild.empty()) << child.Err();
    ASSERT_FALSE(Ended(grandchild, 0ms));
    EXPECT_EQ(child.Wait(200ms), std::nullopt);
    EXPECT_TRUE(Ended(grandchild, 10s)) << grandchild;
    // Asked again, it still says the child had to be killed.
    EXPECT_EQ(child.Wait(10ms), std::nullopt);
}

TEST(Child, SeesOnlyAMinimalEnvironmentAndWhatTheTestAdds) {
    TempDir dir;
    ::setenv("VELTRO_CHILD_TEST_SECRET", "leak", 1);
    Child child(
        {"/bin/sh", "-c",
         "echo \"[$LANG][$TERM][$HOME][${VELTRO_CHILD_TEST_SECRET:-none}]\"; echo oops >&2"},
        dir / "out", dir / "err", {{"HOME", dir / "home"}});
    ::unsetenv("VELTRO_CHILD_TEST_SECRET");
    ASSERT_EQ(child.Wait(30s), std::optional<int>(0));
    EXPECT_EQ(child.Out(), "[C][dumb][" + dir / "home" + "][none]\n");
    EXPECT_EQ(child.Err(), "oops\n");
}

TEST(Child, AProgramThatCannotRunExitsWith127) {
    TempDir dir;
    Child child({dir / "no-such-program"}, dir / "out", dir / "err");
    EXPECT_EQ(child.Wait(30s), std::optional<int>(127));
}

TEST(Child, OutputFilesThatCannotBeMadeStopTheTestInsteadOfRunningBlind) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    // A path under a regular file: ENOTDIR, even for root.
    EXPECT_THROW(Child({"/bin/true"}, dir / "file/out", dir / "err"), std::runtime_error);
}

TEST(RunInChild, GivesTheExitCodeAndEndsABlockedBodyByItsAlarm) {
    EXPECT_EQ(RunInChild([] { return 7; }), 7);
    EXPECT_EQ(RunInChild(
                  [] {
                      ::pause();
                      return 0;
                  },
                  1),
              -SIGALRM);
}

TEST(SimEndpoint, ReadsTheFirstLineOnly) {
    const struct {
        const char* output;
        const char* endpoint;
    } cases[] = {
        {"listening tcp 127.0.0.1:40123\n", "127.0.0.1:40123"},
        {"listening gateway 127.0.0.1:5\nmore\n", "127.0.0.1:5"},
        {"pty /dev/pts/7\n", "/dev/pts/7"},
        {"listening tcp 127.0.0.1:40123", ""},  // not a whole line yet
        {"", ""},
        {"something else\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimEndpoint(c.output), c.endpoint) << c.output;
    }
}

}  // namespace
}  // namespace veltro::test
