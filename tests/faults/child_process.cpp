#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace veltro::faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/veltro-faults-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + pattern);
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

Child::Child(const std::vector<std::string>& argv, const std::string& outPath,
             const std::string& errPath, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
    for (const char* passOn : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* value = std::getenv(passOn)) {
            all[passOn] = value;
        }
    }
    for (const auto& [key, value] : env) {
        all[key] = value;
    }
    // Everything the child needs is built before the fork.
    std::vector<std::string> envText;
    for (const auto& [key, value] : all) {
        envText.push_back(key + "=" + value);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        for (int fd : {out, err, in}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return;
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
    if (pid_ > 0) {
        // Also from this side, so a kill of the group cannot miss it.
        ::setpgid(pid_, pid_);
    }
    ::close(out);
    ::close(err);
    ::close(in);
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Child::Signal(int sig) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, sig);
    }
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status_ = 128 + SIGKILL;
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

Sim::Sim(Transport transport, const std::string& dir, const std::string& scenarioPath)
    : outPath_(dir + "/zar-sim.out"),
      errPath_(dir + "/zar-sim.err"),
      child_(
          [&] {
              std::vector<std::string> args = {VELTRO_ZAR_SIM};
              switch (transport) {
                  case Transport::kTcp:
                      args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
                      break;
                  case Transport::kGateway:
                      args.insert(args.end(), {"--gateway", "127.0.0.1:0"});
                      break;
                  case Transport::kPty:
                      args.push_back("--pty");
                      break;
              }
              if (!scenarioPath.empty()) {
                  args.insert(args.end(), {"--scenario", scenarioPath});
              }
              return args;
          }(),
          outPath_, errPath_, {{"HOME", dir}}) {
    // The first line says where to connect.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = ReadFile(outPath_).value_or("");
        const size_t end = out.find('\n');
        if (end != std::string::npos) {
            std::istringstream line(out.substr(0, end));
            std::string word, kind, where;
            line >> word;
            if (word == "listening") {
                line >> kind >> where;
            } else if (word == "pty") {
                line >> where;
            }
            endpoint_ = where;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

Sim::~Sim() {
    Stop();
}

std::optional<int> Sim::Stop() {
    if (!stopped_) {
        stopped_ = true;
        child_.Signal(SIGTERM);
        code_ = child_.Wait(10s);
    }
    return code_;
}

std::string Sim::Port() const {
    const size_t colon = endpoint_.rfind(':');
    return colon == std::string::npos ? "" : endpoint_.substr(colon + 1);
}

std::string Sim::Err() const {
    return ReadFile(errPath_).value_or("");
}

}  // namespace veltro::faults
