// bench_window: the desktop window's start-up time, memory and idle load.
//
// The parent serves a simulated board over loopback TCP and starts this
// program again once per measurement, so every start is a cold process
// (shared libraries, fonts, platform plugin), as the operator's is:
//
//   start-up  spawn -> window shown, port open, poll timer running
//   memory    resident set after a whole five-test run (board pauses in
//             virtual time)
//   idle      CPU of the whole process over a stretch of idle polling
//
// Without a display it runs on Qt's offscreen platform.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/board.h"
#include "sim/server.h"
#include "sim/stop.h"
#include "window/qt_message_box.h"
#include "window/veltro_dlg.h"

// posix_spawn takes the environment explicitly. Passing environ lets children inherit
// QT_QPA_PLATFORM as set in main.
extern char** environ;

namespace {

constexpr double kStartGoalMs = 300.0;
constexpr double kMemoryGoalMb = 80.0;
constexpr double kIdleGoalPercent = 1.0;
// kWaitMs bounds every wait inside a child, so a window that hangs cannot stall the parent
// forever.
constexpr int kWaitMs = 30000;

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// RUSAGE_SELF covers every thread of the process. Seconds and microseconds are summed separately,
// and the microsecond total may exceed 1e6, which the division absorbs.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS is given in kB, so dividing by 1024 gives MB. For example, "VmRSS:   81920 kB" gives 80.0.
// -1 means the line was not found.
double ResidentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return -1.0;
}

// Turns the event loop until `done` or the bound; false on time-out.
bool Serve(const std::function<bool()>& done, int ms = kWaitMs) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!done()) {
        if (MsSince(t0) > ms) {
            return false;
        }
        // processEvents waits up to 20 ms for events. The condition and the bound are rechecked at
        // least that often without spinning.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// One measurement in a fresh process; prints "name value" lines.
int Child(const std::string& mode, int port, int idleSeconds, int argc, char** argv) {
    QApplication app(argc, argv);
    veltro::window::QtMessageBoxPresenter presenter;

    // Each child gets its own folder and a profile pointing the window at the parent's simulated
    // board on the given port.
    char folder[] = "/tmp/veltro-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::string profile = std::string(folder) + "/veltro.ini";
    std::ofstream(profile) << "[Config]\nCCB_Port=TCP_IP\nRemoteHost=127.0.0.1\nRemotePort=" << port
                           << "\n";

    // In memory mode only, a virtual clock is installed for the window's lifetime, so board pauses
    // do not cost real time. clockScope is declared after clock, so it is destroyed first.
    std::optional<veltro::platform::VirtualClock> clock;
    std::optional<veltro::platform::ScopedClock> clockScope;
    if (mode == "memory") {
        clock.emplace();
        clockScope.emplace(*clock);
    }

    // The inner scope destroys the window before its folder is removed.
    int code = 0;
    {
        VeltroDlgOptions options;
        options.profilePath = profile;
        CVeltroDlg window(std::move(options));
        bool opened = false;
        int runsEnded = 0;
        QObject::connect(&window, &CVeltroDlg::PortOpened, [&](bool ok) { opened = ok; });
        QObject::connect(&window, &CVeltroDlg::RunEnded, [&] { ++runsEnded; });
        window.show();
        // The wait needs both a successful PortOpened and a native window that is exposed.
        // windowHandle() can be null before the window is shown.
        const bool ready = Serve([&] {
            return opened && window.windowHandle() != nullptr && window.windowHandle()->isExposed();
        });
        if (!ready) {
            std::fprintf(stderr, "bench_window: the window did not come up\n");
            return 1;
        }
        // The parent timestamps this line. It is flushed at once because stdout is a pipe, where
        // output would otherwise sit in a buffer.
        std::printf("ready\n");
        std::fflush(stdout);

        if (mode == "start") {
            const int before = window.PollsHandled();
            const auto t0 = std::chrono::steady_clock::now();
            // This measures the time from "ready" to the next poll being handled, so it includes
            // waiting for the poll timer.
            Serve([&] { return window.PollsHandled() > before; });
            std::printf("first_poll_ms %.1f\n", MsSince(t0));
        } else if (mode == "memory") {
            window.OnGo();
            // The wait is for exactly one RunEnded and no run still in progress. A time-out sets
            // exit code 1, but the figures are still printed.
            if (!Serve([&] { return runsEnded == 1 && !window.RunInProgress(); })) {
                std::fprintf(stderr, "bench_window: the run did not end\n");
                code = 1;
            }
            int passed = 0;
            for (int i = 0; i < veltro::engine::kTestCount; ++i) {
                passed += veltro::engine::Passed(window.State(), i) ? 1 : 0;
            }
            std::printf("passed %d\n", passed);
            std::printf("rss_mb %.1f\n", ResidentMb());
        } else if (mode == "idle") {
            const double cpu0 = CpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            // The event loop runs for idleSeconds of wall time and then quits. The percentage is
            // CPU over that measured wall time.
            QTimer::singleShot(idleSeconds * 1000, &app, &QCoreApplication::quit);
            app.exec();
            const double wall = MsSince(t0) / 1000.0;
            std::printf("idle_cpu_percent %.3f\n", 100.0 * (CpuSeconds() - cpu0) / wall);
            std::printf("polls %d\n", window.PollsHandled());
        }
        // A normal close: the profile is saved and the worker ends.
        window.close();
        // Waiting for Closed lets the profile save and the worker's end finish before the window
        // is destroyed.
        Serve([&] { return window.Closed(); });
    }
    std::filesystem::remove_all(folder);
    std::fflush(stdout);
    return code;
}

struct ChildResult {
    // -1 stays when "ready" never arrived. status stays -1 when the spawn itself failed.
    double readyMs = -1;  // spawn -> "ready"
    std::vector<std::pair<std::string, double>> values;
    int status = -1;
};

ChildResult RunChild(const std::string& self, const std::vector<std::string>& args) {
    ChildResult result;
    int out[2];
    if (pipe(out) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Timing starts before posix_spawn, so readyMs includes process creation and library loading.
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end, or fgets would never see end-of-file after the child
    // exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    FILE* in = fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        char name[128];
        double value = 0;
        if (std::strcmp(line, "ready\n") == 0) {
            result.readyMs = MsSince(t0);
        } else if (std::sscanf(line, "%127s %lf", name, &value) == 2) {
            result.values.emplace_back(name, value);
        }
    }
    std::fclose(in);
    // status holds the raw wait status, and callers treat anything other than 0 as a failed child.
    waitpid(pid, &result.status, 0);
    return result;
}

// The first pair with that name wins. -1 means absent, which callers check as a negative value.
double ValueOf(const ChildResult& r, const std::string& name) {
    for (const auto& [n, v] : r.values) {
        if (n == name) {
            return v;
        }
    }
    return -1;
}

const char* Verdict(bool met) {
    return met ? "goal met" : "GOAL MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    // An existing QT_QPA_PLATFORM is kept. It is set before any spawn so every child uses the same
    // platform.
    setenv("QT_QPA_PLATFORM",
           std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    // The child is called as "--child mode port [idleSeconds]", with idle time defaulting to 5 s.
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
        const int idle = argc >= 5 ? std::atoi(argv[4]) : 5;
        return Child(argv[2], std::atoi(argv[3]), idle, argc, argv);
    }
    // The parent's optional arguments are the number of starts (default 7, at least 1) and the
    // idle seconds (default 10, at least 1).
    const int starts = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 7;
    const int idleSeconds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 10;

    veltro::sim::Board board;
    veltro::sim::StopSource stop;
    veltro::sim::Server server(board, veltro::sim::ServerOptions{}, stop);
    std::thread serving([&] { server.Run(); });
    const std::string port = std::to_string(server.port());
    // Resolving /proc/self/exe re-runs this exact binary, however the parent was invoked.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    int failures = 0;

    std::vector<double> starts_ms;
    std::vector<double> firstPoll;
    for (int i = 0; i < starts; ++i) {
        const ChildResult r = RunChild(self, {"--child", "start", port});
        // A start that never printed "ready" or exited abnormally is counted as a failure and left
        // out of the figures.
        if (r.readyMs < 0 || r.status != 0) {
            ++failures;
            continue;
        }
        starts_ms.push_back(r.readyMs);
        firstPoll.push_back(ValueOf(r, "first_poll_ms"));
    }
    std::sort(starts_ms.begin(), starts_ms.end());
    if (!starts_ms.empty()) {
        // The sorted upper middle is used. For example, 7 starts give index 3.
        const double median = starts_ms[starts_ms.size() / 2];
        std::printf(
            "start-up to a shown window with its port open and polling: median %.0f ms "
            "(min %.0f, max %.0f, %zu starts)  %s (<= %.0f ms)\n",
            median, starts_ms.front(), starts_ms.back(), starts_ms.size(),
            Verdict(median <= kStartGoalMs), kStartGoalMs);
        // firstPoll[0] comes from the first successful start.
        std::printf("  then the first poll answered after %.0f ms (the 500 ms timer period)\n",
                    firstPoll[0]);
    }

    const ChildResult memory = RunChild(self, {"--child", "memory", port});
    const double rss = ValueOf(memory, "rss_mb");
    // A missing rss_mb value or a failed child counts as one failure, and no memory line is
    // printed.
    if (memory.status != 0 || rss < 0) {
        ++failures;
    } else {
        std::printf(
            "resident memory after a whole run (%d of 5 passed): %.1f MB  %s (<= %.0f MB)\n",
            static_cast<int>(ValueOf(memory, "passed")), rss, Verdict(rss <= kMemoryGoalMb),
            kMemoryGoalMb);
    }

    const ChildResult idle = RunChild(self, {"--child", "idle", port, std::to_string(idleSeconds)});
    const double cpu = ValueOf(idle, "idle_cpu_percent");
    if (idle.status != 0 || cpu < 0) {
        ++failures;
    } else {
        std::printf(
            "idle CPU with the window open and polling (%d s, %d polls): %.2f %% of a core"
            "  %s (<= %.0f %%)\n",
            idleSeconds, static_cast<int>(ValueOf(idle, "polls")), cpu,
            Verdict(cpu <= kIdleGoalPercent), kIdleGoalPercent);
    }

    // The server's run loop stops through the StopSource, so the join can return.
    stop.Stop();
    serving.join();
    // The exit code reflects any failed measurement, even when the other lines met their goals.
    if (failures != 0) {
        std::fprintf(stderr, "bench_window: %d measurement(s) failed\n", failures);
        return 1;
    }
    return 0;
}
