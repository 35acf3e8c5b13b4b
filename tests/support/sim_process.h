// zar-sim as a real program beside the test: its output in files, its
// endpoint read from its first line, and a bounded stop.
//
// Thread use: belongs to the thread that made it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace veltro::test {

class SimProcess {
  public:
    // Runs zar-sim with `args` (e.g. {"--tcp", "127.0.0.1:0"}); stdout and
    // stderr go to `dir`/zar-sim.out and .err, and HOME is `dir` unless
    // `env` says otherwise. Waits (at most 30 s, less if it ends) for the
    // first line that says where to reach it.
    SimProcess(const std::vector<std::string>& args, const std::string& dir,
               const std::map<std::string, std::string>& env = {});
    // Stop() unless stopped already.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // "127.0.0.1:PORT" or the pseudo-terminal's path; empty when it never said.
    const std::string& Endpoint() const { return endpoint_; }
    // The TCP port, as text; empty for a pseudo-terminal.
    std::string Port() const;
    std::string Err() const { return child_.Err(); }
    // SIGTERM, then a bounded wait (20 s): its exit code, or nullopt if it
    // had to be killed. Only the first call stops; later ones repeat its answer.
    std::optional<int> Stop();
    Child& child() { return child_; }

  private:
    Child child_;
    std::string endpoint_;
    bool stopped_ = false;
    std::optional<int> code_;
};

}  // namespace veltro::test
