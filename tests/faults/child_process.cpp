/*
 * Builds the simulator's command line for the chosen transport and hands it, with the working
 * directory, to SimProcess, which runs the child. TCP and gateway listen on port 0 so the system
 * picks a free port, and the first output line reports the real endpoint.
 */
#include "child_process.h"

namespace veltro::faults {

namespace {

std::vector<std::string> SimArgs(Sim::Transport transport, const std::string& scenarioPath) {
    std::vector<std::string> args;
    switch (transport) {
        case Sim::Transport::kTcp:
            args = {"--tcp", "127.0.0.1:0"};
            break;
        case Sim::Transport::kGateway:
            args = {"--gateway", "127.0.0.1:0"};
            break;
        case Sim::Transport::kPty:
            args = {"--pty"};
            break;
        case Sim::Transport::kAddressedPty:
            args = {"--pty", "--address", std::to_string(kSimAddress)};
            break;
    }
    // An empty path adds no flag, so the simulator runs without a scenario.
    if (!scenarioPath.empty()) {
        args.insert(args.end(), {"--scenario", scenarioPath});
    }
    return args;
}

}  // namespace

Sim::Sim(Transport transport, const std::string& dir, const std::string& scenarioPath)
    : SimProcess(SimArgs(transport, scenarioPath), dir) {}

}  // namespace veltro::faults
