#include "cli/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veltro::cli::test {
namespace {

using Steady = std::chrono::steady_clock;

void RemoveTree(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string child = path + "/" + name;
            struct stat st {};
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                RemoveTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    do {
        if (ReadFile(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Steady::now() < deadline);
    return ReadFile(path).find(text) != std::string::npos;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/veltro-cli-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

Child::Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
             const std::map<std::string, std::string>& env)
    : outPath_(dir + "/" + name + ".out"), errPath_(dir + "/" + name + ".err") {
    // Everything the child needs is prepared before fork: only
    // async-signal-safe calls run between fork and exec.
    std::vector<std::string> envText;
    std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* v = std::getenv(keep)) {
            all[keep] = v;
        }
    }
    for (const auto& [k, v] : env) {
        all[k] = v;
    }
    for (const auto& [k, v] : all) {
        envText.push_back(k + "=" + v);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (std::string& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) {
        throw std::runtime_error("cannot open the child's files in " + dir);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    ::setpgid(pid_, pid_);
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Child::Signal(int sig) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, sig);
    }
}

bool Child::Running() {
    if (status_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    while (Running()) {
        if (Steady::now() > deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (*status_ < 0) {
        return std::nullopt;
    }
    return status_;
}

bool Child::WaitForOut(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitForText(outPath_, text, limit);
}

bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitForText(errPath_, text, limit);
}

namespace {

std::vector<std::string> SimArgs(const std::string& transport, const std::string& scenario,
                                 int address) {
    std::vector<std::string> args = {VELTRO_ZAR_SIM_PATH};
    std::istringstream words(transport);
    for (std::string w; words >> w;) {
        args.push_back(w);
    }
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    if (address >= 0) {
        args.push_back("--address");
        args.push_back(std::to_string(address));
    }
    return args;
}

}  // namespace

Sim::Sim(const std::string& transport, const std::string& dir, const std::string& scenario,
         int address)
    : child_(SimArgs(transport, scenario, address), dir, "zar-sim") {
    // "listening tcp 127.0.0.1:40123", "listening gateway ...", "pty /dev/pts/7"
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    while (Steady::now() < deadline && child_.Running()) {
        const std::string out = child_.Out();
        const size_t eol = out.find('\n');
        if (eol != std::string::npos) {
            const std::string line = out.substr(0, eol);
            const size_t space = line.rfind(' ');
            endpoint_ = line.substr(space + 1);
            if (line.rfind("listening", 0) == 0) {
                endpoint_ = endpoint_.substr(endpoint_.rfind(':') + 1);
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Sim::~Sim() {
    Stop();
}

int Sim::port() const {
    return std::atoi(endpoint_.c_str());
}

std::string Sim::Stop() {
    child_.Signal(SIGTERM);
    child_.Wait(std::chrono::seconds(20));
    return child_.Err();
}

std::map<std::string, std::string> Env(const TempDir& dir) {
    return {{"HOME", dir / "home"}, {"XDG_CONFIG_HOME", dir / "xdg"}};
}

std::vector<std::string> Args(const std::vector<std::string>& more) {
    std::vector<std::string> args = {VELTRO_RUN_PATH};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

Finished RunToEnd(const TempDir& dir, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit) {
    Child child(Args(args), dir.path(), "veltro-run", Env(dir));
    Finished run;
    run.code = child.Wait(limit);
    run.out = child.Out();
    run.err = child.Err();
    return run;
}

}  // namespace veltro::cli::test
