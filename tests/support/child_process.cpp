/*
 * Starts test programs as child processes and waits on them with time limits. The Child
 * constructor builds the environment and argument arrays and opens the output files before fork;
 * the child then redirects stdin, stdout and stderr and execs, and both sides put it in its own
 * process group so a kill of -pid reaches everything it started. Running, Wait and the destructor
 * share reaped_ and code_ so the child is reaped only once, and Wait kills the group when its
 * limit passes. RunInChild forks a body under an alarm, and SimEndpoint parses the first line of a
 * simulator's output.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace veltro::test {

namespace {

using Steady = std::chrono::steady_clock;

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    // The do-while checks once before looking at the deadline, polling every 20 ms, and once more
    // after it, so a zero limit still reads the file twice.
    do {
        if (ReadFile(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Steady::now() < deadline);
    return ReadFile(path).find(text) != std::string::npos;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& outPath,
             const std::string& errPath, const std::map<std::string, std::string>& env)
    : outPath_(outPath), errPath_(errPath) {
    if (argv.empty()) {
        throw std::invalid_argument("a child needs a program");
    }
    // Defaults come first, then the sanitizer options and TMPDIR from this process, then `env`;
    // each later source overrides a key, and the map sorts the entries by name.
    std::map<std::string, std::string> all = {
        {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"TERM", "dumb"}};
    for (const char* passOn :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"}) {
        if (const char* value = std::getenv(passOn)) {
            all[passOn] = value;
        }
    }
    for (const auto& [key, value] : env) {
        all[key] = value;
    }
    // Everything the child needs is built before the fork: only
    // async-signal-safe calls run between fork and exec.
    std::vector<std::string> envText;
    for (const auto& [key, value] : all) {
        envText.push_back(key + "=" + value);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        // execve takes char* arrays; the strings stay owned by argv and envText, which outlive the
        // exec call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors out of the exec'd program; the dup2 copies onto 0, 1 and 2
    // do not carry the flag, so the redirections survive exec.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto closeAll = [&] {
        for (int fd : {in, out, err}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    if (in < 0 || out < 0 || err < 0) {
        closeAll();
        throw std::runtime_error("cannot open the child's files " + outPath_ + ", " + errPath_);
    }
    pid_ = ::fork();
    // In the child: join a new group, redirect, exec; if execve returns, _exit(127) leaves without
    // running destructors or atexit handlers.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // The parent closes its copies whether or not fork succeeded.
    closeAll();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Also from this side, so a kill of the group cannot miss it.
    ::setpgid(pid_, pid_);
}

Child::~Child() {
    // Kills the whole group, then waits, retrying on EINTR, so no zombie is left.
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Child::Reap(int status) {
    reaped_ = true;
    // exit(3) gives 3; death by SIGTERM gives 128 + 15 = 143.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::Signal(int sig) {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, sig);
    }
}

bool Child::Running() {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        Reap(status);
        return false;
    }
    // WNOHANG gives 0 while the child runs; a waitpid failure with EINTR also counts as running,
    // and any other error counts as not running.
    return r == 0 || errno == EINTR;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = Steady::now() + limit;
    while (Running()) {
        if (Steady::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            Reap(status);
            killed_ = true;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // nullopt when the limit killed the child, or when Running stopped on a waitpid error without
    // reaping it.
    if (!reaped_ || killed_) {
        return std::nullopt;
    }
    return code_;
}

std::string Child::Out() const {
    return ReadFile(outPath_);
}

std::string Child::Err() const {
    return ReadFile(errPath_);
}

bool Child::WaitForOut(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitForText(outPath_, text, limit);
}

bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitForText(errPath_, text, limit);
}

int RunInChild(const std::function<int()>& body, unsigned seconds) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        // -1000 lies outside both ranges returned below: exit codes 0 to 255 and negated signal
        // numbers.
        return -1000;
    }
    if (pid == 0) {
        ::alarm(seconds);
        ::_exit(body());
    }
    int status = 0;
    // A child ended by its alarm comes back as -SIGALRM.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string SimEndpoint(const std::string& output) {
    const size_t end = output.find('\n');
    // With no newline the first line is still incomplete, so partial output gives an empty result.
    if (end == std::string::npos) {
        return "";
    }
    std::istringstream line(output.substr(0, end));
    std::string word, kind, where;
    line >> word;
    // A "listening" line has a kind before the address, a "pty" line gives the path directly, and
    // any other first word leaves the result empty.
    if (word == "listening") {
        line >> kind >> where;
    } else if (word == "pty") {
        line >> where;
    }
    return where;
}

}  // namespace veltro::test
