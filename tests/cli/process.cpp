#include "cli/process.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace veltro::cli::test {

using Steady = std::chrono::steady_clock;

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
    : child_(SimArgs(transport, scenario, address), dir + "/zar-sim.out", dir + "/zar-sim.err") {
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    while (Steady::now() < deadline && child_.Running()) {
        const std::string where = veltro::test::SimEndpoint(child_.Out());
        if (!where.empty()) {
            // A TCP endpoint is known by its port alone, a pty by its path.
            endpoint_ = where[0] == '/' ? where : where.substr(where.rfind(':') + 1);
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
    Child child(Args(args), dir / "veltro-run.out", dir / "veltro-run.err", Env(dir));
    Finished run;
    run.code = child.Wait(limit);
    run.out = child.Out();
    run.err = child.Err();
    return run;
}

}  // namespace veltro::cli::test
