#include "child_process.h"

#include <signal.h>

#include <thread>

namespace veltro::faults {

using namespace std::chrono_literals;

Sim::Sim(Transport transport, const std::string& dir, const std::string& scenarioPath)
    : outPath_(dir + "/zar-sim.out"),
      errPath_(dir + "/zar-sim.err"),
      child_(
          [&] {
              std::vector<std::string> args = {VELTRO_ZAR_SIM};
              switch (transport) {
                  case Transport::kTcp:
                      args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
                      break;
                  case Transport::kGateway:
                      args.insert(args.end(), {"--gateway", "127.0.0.1:0"});
                      break;
                  case Transport::kPty:
                      args.push_back("--pty");
                      break;
              }
              if (!scenarioPath.empty()) {
                  args.insert(args.end(), {"--scenario", scenarioPath});
              }
              return args;
          }(),
          outPath_, errPath_, {{"HOME", dir}}) {
    // The first line says where to connect.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = ReadRegularFile(outPath_).value_or("");
        if (out.find('\n') != std::string::npos) {
            endpoint_ = veltro::test::SimEndpoint(out);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

Sim::~Sim() {
    Stop();
}

std::optional<int> Sim::Stop() {
    if (!stopped_) {
        stopped_ = true;
        child_.Signal(SIGTERM);
        code_ = child_.Wait(10s);
    }
    return code_;
}

std::string Sim::Port() const {
    const size_t colon = endpoint_.rfind(':');
    return colon == std::string::npos ? "" : endpoint_.substr(colon + 1);
}

std::string Sim::Err() const {
    return ReadRegularFile(errPath_).value_or("");
}

}  // namespace veltro::faults
