// Child processes for the end-to-end tests: veltro-run and zar-sim as real
// programs, their output in files, every wait bounded and the child killed
// when it runs over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltro::cli::test {

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);

class Child {
  public:
    // stdout and stderr go to files in `dir`, named after `name`; stdin is
    // /dev/null. `env` is added to a minimal environment. The child leads a
    // process group of its own.
    Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& name,
          const std::map<std::string, std::string>& env = {});
    // Kills the child if it still runs.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int sig);
    // The exit code (128 + signal for a killed child), or nullopt when it
    // still ran after `limit` (it is then killed).
    std::optional<int> Wait(std::chrono::milliseconds limit);
    bool Running();

    std::string Out() const { return ReadFile(outPath_); }
    std::string Err() const { return ReadFile(errPath_); }
    // Waits until stdout (or stderr) holds `text`; false after `limit`.
    bool WaitForOut(const std::string& text, std::chrono::milliseconds limit) const;
    bool WaitForErr(const std::string& text, std::chrono::milliseconds limit) const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outPath_;
    std::string errPath_;
};

// zar-sim on a transport ("--tcp 127.0.0.1:0", "--gateway ...", "--pty"),
// with an optional scenario and board address; knows where to connect.
class Sim {
  public:
    Sim(const std::string& transport, const std::string& dir, const std::string& scenario = "",
        int address = -1);
    // Stops it with SIGTERM and waits; its last words are then in Err().
    ~Sim();
    // TCP port or pseudo-terminal path; empty if it never said.
    const std::string& endpoint() const { return endpoint_; }
    int port() const;
    std::string Stop();  // stderr after a clean stop
    Child& child() { return child_; }

  private:
    Child child_;
    std::string endpoint_;
};

// veltro-run as a real program.

// Far beyond any healthy run on a loaded machine; only a hang reaches it.
constexpr std::chrono::seconds kRunLimit{240};

struct Finished {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// HOME and XDG_CONFIG_HOME inside `dir`: any fall-back to the user's profile
// (or the history beside it) lands there, never in ~/.config.
std::map<std::string, std::string> Env(const TempDir& dir);
// VELTRO_RUN_PATH followed by `more`.
std::vector<std::string> Args(const std::vector<std::string>& more);
// Runs veltro-run in `dir` to its end, killed after `limit`.
Finished RunToEnd(const TempDir& dir, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = kRunLimit);

}  // namespace veltro::cli::test
