/*
 * Starts zar-sim as a child process and waits for its first output line to learn its endpoint.
 * Stop sends SIGTERM once and waits a bounded time. The exit result is cached and repeated to
 * later Stop calls, including the destructor's.
 */
#include "support/sim_process.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace veltro::test {

namespace {

std::vector<std::string> SimArgv(const std::vector<std::string>& args) {
    // argv[0] is the simulator path fixed at build time, followed by the caller's arguments.
    std::vector<std::string> argv = {VELTRO_ZAR_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::map<std::string, std::string> SimEnv(const std::string& dir,
                                          const std::map<std::string, std::string>& env) {
    // HOME is set first, so an explicit HOME in env overrides it.
    std::map<std::string, std::string> all = {{"HOME", dir}};
    for (const auto& [key, value] : env) {
        all[key] = value;
    }
    return all;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args, const std::string& dir,
                       const std::map<std::string, std::string>& env)
    : child_(SimArgv(args), dir + "/zar-sim.out", dir + "/zar-sim.err", SimEnv(dir, env)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Running is checked before the output is read, so when the child has ended, the output
        // read next holds everything it wrote.
        const bool running = child_.Running();
        const std::string out = child_.Out();
        if (out.find('\n') != std::string::npos || !running) {
            // SimEndpoint is given the whole output. If 30 s pass with neither a line nor an exit,
            // endpoint_ stays empty.
            endpoint_ = SimEndpoint(out);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SimProcess::~SimProcess() {
    Stop();
}

std::string SimProcess::Port() const {
    const size_t colon = endpoint_.rfind(':');
    return endpoint_.empty() || endpoint_[0] == '/' || colon == std::string::npos
               ? ""
               : endpoint_.substr(colon + 1);
}

std::optional<int> SimProcess::Stop() {
    if (!stopped_) {
        stopped_ = true;
        child_.Signal(SIGTERM);
        code_ = child_.Wait(std::chrono::seconds(20));
    }
    return code_;
}

}  // namespace veltro::test
