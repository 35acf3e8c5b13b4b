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
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace veltro::faults {

using veltro::test::Child;
using veltro::test::ListDir;
using veltro::test::ReadRegularFile;
using veltro::test::TempDir;
using veltro::test::WriteFile;

// The board's number on an addressed pseudo-terminal line.
constexpr int kSimAddress = 5;

// zar-sim on one transport with a scenario file (or none), in `dir`.
// kAddressedPty answers only frames addressed to kSimAddress.
class Sim : public veltro::test::SimProcess {
  public:
    enum class Transport { kTcp, kGateway, kPty, kAddressedPty };
    Sim(Transport transport, const std::string& dir, const std::string& scenarioPath);
};

}  // namespace veltro::faults
