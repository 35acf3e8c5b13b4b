// Real programs for the fault matrix: veltro-run and zar-sim as children,
// their output in files, every wait bounded and a child that runs over
// killed with its whole process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltro::faults {

// A folder of its own under $TMPDIR (or /tmp), removed with its contents.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole file, or nullopt when it is no regular file or cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::vector<std::string> ListDir(const std::string& path);

class Child {
  public:
    // stdout and stderr go to `outPath` and `errPath`; stdin is /dev/null.
    // The environment is a minimal one plus `env`; the sanitizers' options
    // are passed on. The child leads a process group of its own.
    Child(const std::vector<std::string>& argv, const std::string& outPath,
          const std::string& errPath, const std::map<std::string, std::string>& env);
    // Kills the group if the child still runs.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit code (128 + signal for a killed child), or nullopt when it
    // still ran after `limit`: it is then killed.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    void Signal(int sig);
    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// zar-sim on one transport with a scenario file (or none), in `dir`.
class Sim {
  public:
    enum class Transport { kTcp, kGateway, kPty };
    Sim(Transport transport, const std::string& dir, const std::string& scenarioPath);
    // Stop() unless stopped already.
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // "127.0.0.1:PORT" or the pseudo-terminal's path; empty when it never said.
    const std::string& Endpoint() const { return endpoint_; }
    std::string Port() const;  // the TCP port, as text
    std::string Err() const;
    // SIGTERM, then a bounded wait: its exit code, or nullopt if it had to
    // be killed.
    std::optional<int> Stop();

  private:
    std::string outPath_;
    std::string errPath_;
    Child child_;
    std::string endpoint_;
    bool stopped_ = false;
    std::optional<int> code_;
};

}  // namespace veltro::faults
