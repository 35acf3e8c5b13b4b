// Child processes for the end-to-end tests: veltro-run and zar-sim as real
// programs, their output in files, every wait bounded and the child killed
// when it runs over.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace veltro::cli::test {

using veltro::test::Child;
using veltro::test::Exists;
using veltro::test::ListDir;
using veltro::test::ReadFile;
using veltro::test::TempDir;
using veltro::test::WriteFile;

// zar-sim on a transport ("--tcp 127.0.0.1:0", "--gateway ...", "--pty"),
// with an optional scenario and board address.
class Sim : public veltro::test::SimProcess {
  public:
    Sim(const std::string& transport, const std::string& dir, const std::string& scenario = "",
        int address = -1);
    // What --port takes: the TCP port, or the pseudo-terminal's path; empty
    // if it never said.
    std::string endpoint() const;
    int port() const;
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
