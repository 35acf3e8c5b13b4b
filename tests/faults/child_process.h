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

// zar-sim on one transport with a scenario file (or none), in `dir`.
class Sim : public veltro::test::SimProcess {
  public:
    enum class Transport { kTcp, kGateway, kPty };
    Sim(Transport transport, const std::string& dir, const std::string& scenarioPath);
};

}  // namespace veltro::faults
