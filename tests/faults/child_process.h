// Real programs for the fault matrix: veltro-run and zar-sim as children,
// their output in files, every wait bounded and a child that runs over
// killed with its whole process group.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltro::faults {

using veltro::test::Child;
using veltro::test::ListDir;
using veltro::test::ReadRegularFile;
using veltro::test::TempDir;
using veltro::test::WriteFile;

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
