// Programs as children of a test: output in files, every wait bounded, and
// a child that runs over killed with its whole process group.
//
// Thread use: a Child belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltro::test {

class Child {
  public:
    // Runs argv[0] (a path) with stdout and stderr in `outPath` and
    // `errPath`, stdin /dev/null. The environment is PATH, LANG=C and
    // TERM=dumb, the sanitizers' options and TMPDIR passed on, plus `env`.
    // The child leads a process group of its own. Throws when it cannot start.
    Child(const std::vector<std::string>& argv, const std::string& outPath,
          const std::string& errPath, const std::map<std::string, std::string>& env = {});
    // Kills the group if the child still runs.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }
    void Signal(int sig);
    bool Running();
    // The exit code (128 + signal for a killed child), or nullopt when it
    // still ran after `limit`: its group is then killed.
    std::optional<int> Wait(std::chrono::milliseconds limit);

    std::string Out() const;
    std::string Err() const;
    // Waits until stdout (or stderr) holds `text`; false after `limit`.
    bool WaitForOut(const std::string& text, std::chrono::milliseconds limit) const;
    bool WaitForErr(const std::string& text, std::chrono::milliseconds limit) const;

  private:
    void Reap(int status);

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool killed_ = false;
    int code_ = 0;
    std::string outPath_;
    std::string errPath_;
};

// Runs `body` in a forked child that SIGALRM ends after `seconds`; its exit
// code, or -signal when it was killed. A call that blocks fails, never hangs.
int RunInChild(const std::function<int()>& body, unsigned seconds = 20);

// The first line zar-sim prints says where to reach it ("listening tcp
// 127.0.0.1:40123", "listening gateway ...", "pty /dev/pts/7"): the address
// or path, or empty until a whole line is there.
std::string SimEndpoint(const std::string& output);

}  // namespace veltro::test
