// The veltro program itself: its arguments, and a whole life against a
// simulated board on loopback (start with --profile, end on SIGTERM as on a
// close, with the profile saved).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QProcessEnvironment>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/server.h"
#include "sim/stop.h"
#include "window_harness.h"

namespace {

using veltro::window::testing::kWaitMs;
using veltro::window::testing::ReadFile;
using veltro::window::testing::TempDir;
using veltro::window::testing::WriteFile;

// pid stays -1 when the spawn fails; the two paths name the files that receive the child's stdout
// and stderr.
struct Process {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
};

// Starts veltro with `args`, its output in files of `dir`, its environment
// pointed at `dir` so that no user profile can be touched.
Process Spawn(const TempDir& dir, const std::vector<std::string>& args) {
    Process p;
    p.outPath = dir.File("stdout.txt");
    p.errPath = dir.File("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections happen in the child. O_TRUNC means each spawn starts with empty output
    // files.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, p.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, p.errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and XDG_CONFIG_HOME both point into the temporary folder, and the two VELTRO variables
    // are removed, so nothing from the caller's environment can lead the program to another
    // profile or store.
    env.insert(QStringLiteral("HOME"), QString::fromStdString(dir.Path()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(dir.File("config")));
    env.remove(QStringLiteral("VELTRO_PROFILE"));
    env.remove(QStringLiteral("VELTRO_DB"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // envp points into the strings owned by envText, so envText must outlive the posix_spawn call;
    // the lists given to posix_spawn must end with a null pointer.
    std::vector<std::string> envText;
    for (const QString& entry : env.toStringList()) {
        envText.push_back(entry.toStdString());
    }
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // argv[0] is the program's own path, followed by the test's arguments as given.
    std::vector<std::string> argText = {VELTRO_PROGRAM_PATH};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1. On failure the pid is set back to -1, so
    // the callers' ASSERT_GT stops the test.
    if (posix_spawn(&p.pid, VELTRO_PROGRAM_PATH, &actions, nullptr, argv.data(), envp.data()) !=
        0) {
        p.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

// The exit code, or -1 when it had to be killed after the bound.
int Wait(const Process& p, int ms = kWaitMs) {
    // Polls without blocking every 10 ms. A death by signal is reported as 128 plus the signal
    // number, so SIGTERM (15) gives 143. After the bound the child is killed and reaped, so no
    // zombie is left behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &status, 0);
    return -1;
}

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    // Each is a substring that must appear in the output. An empty string is always found, so ""
    // means the output is not checked.
    const char* stdoutHas;
    const char* stderrHas;
};

class ProgramArguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ProgramArguments, AreCheckedBeforeAnyWindow) {
    const ArgsCase& tc = GetParam();
    TempDir dir;
    const Process p = Spawn(dir, tc.args);
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(Wait(p), tc.exitCode);
    EXPECT_NE(ReadFile(p.outPath).find(tc.stdoutHas), std::string::npos) << ReadFile(p.outPath);
    EXPECT_NE(ReadFile(p.errPath).find(tc.stderrHas), std::string::npos) << ReadFile(p.errPath);
    // No default profile may have been written, whether or not the arguments were accepted.
    EXPECT_FALSE(std::filesystem::exists(dir.File("config/veltro/veltro.ini")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramArguments,
    ::testing::Values(
        ArgsCase{"Help", {"--help"}, 0, "usage: veltro [--profile FILE]", ""},
        ArgsCase{"Unknown", {"--bogus"}, 2, "", "unexpected argument '--bogus'"},
        ArgsCase{"ProfileWithoutFile", {"--profile"}, 2, "", "unexpected argument '--profile'"}),
    [](const ::testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

TEST(Program, UsesTheProfileItIsGivenAndSavesItWhenToldToEnd) {
    veltro::sim::Board board;
    veltro::sim::StopSource stop;
    veltro::sim::Server server(board, veltro::sim::ServerOptions{}, stop);
    // The simulated board serves on its own thread until the stop source is triggered; the profile
    // takes its port from it.
    std::thread serving([&] { server.Run(); });

    TempDir dir;
    const std::string profile = dir.File("bench.ini");
    // The profile has CRLF lines, a comment and an unrelated section, which the save must keep.
    WriteFile(profile,
              "; kept by the save\r\n[Other]\r\nKey=1\r\n[Config]\r\nCCB_Port=TCP_IP\r\n"
              "RemoteHost=127.0.0.1\r\nRemotePort=" +
                  std::to_string(server.port()) + "\r\n");
    const Process p = Spawn(dir, {"--profile", profile});
    ASSERT_GT(p.pid, 0);

    // Up and connected to the board of this profile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Waits up to the bound for the program to connect, judged by the server having served at
    // least one client.
    while (server.clientsServed() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool connected = server.clientsServed() > 0;
    kill(p.pid, SIGTERM);
    const int code = Wait(p);
    // The server is stopped and its thread joined before any ASSERT can return early, since
    // destroying a thread that is still joinable calls std::terminate.
    stop.Stop();
    serving.join();

    ASSERT_TRUE(connected) << ReadFile(p.errPath);
    EXPECT_EQ(code, 0) << ReadFile(p.errPath);
    const std::string saved = ReadFile(profile);
    // The saved file keeps what was written into it and gains keys the profile lacked, among them
    // IDCCB=65535 and Baud=38400.
    for (const char* line :
         {"; kept by the save", "[Other]", "Key=1", "CCB_Port=TCP_IP", "RemoteHost=127.0.0.1",
          "IDCCB=65535", "TCP/IP_Timeout=5000", "StopBit=1.0", "Parity=d", "Baud=38400"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
    }
    // Nothing went to the default place.
    EXPECT_FALSE(std::filesystem::exists(dir.File("config/veltro/veltro.ini")));
}

}  // namespace
