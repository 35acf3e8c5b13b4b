/*
 * Builds the command lines and environment for the end-to-end tests' child processes. Sim turns a
 * transport, an optional scenario and an optional address into zar-sim's arguments. RunToEnd
 * starts veltro-run from Args and Env, waits up to a limit, and collects the exit code and both
 * outputs from files in the temp dir.
 */
#include "cli/process.h"

#include <cstdlib>
#include <sstream>

namespace veltro::cli::test {

namespace {

std::vector<std::string> SimArgs(const std::string& transport, const std::string& scenario,
                                 int address) {
    std::vector<std::string> args;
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
    : SimProcess(SimArgs(transport, scenario, address), dir) {}

std::string Sim::endpoint() const {
    // A non-empty Port() wins; otherwise the endpoint comes from Endpoint().
    return Port().empty() ? Endpoint() : Port();
}

int Sim::port() const {
    // atoi gives 0 when Port() is empty or not a number.
    return std::atoi(Port().c_str());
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
