/*
 * Runs zar-sim's server in this process, on a thread started by the constructor; the destructor
 * stops it through stop_ and joins it. The server holds references to board_ and stop_. Both are
 * declared before server_, so they are built first and destroyed after it.
 */
#include "support/sim_server.h"

#include <utility>

namespace veltro::test {

namespace vs = veltro::sim;

const char* SimLineName(SimLine line) {
    switch (line) {
        case SimLine::kTcp:
            return "Tcp";
        case SimLine::kGateway:
            return "Gateway";
        case SimLine::kSerial:
            return "Serial";
        case SimLine::kAddressedSerial:
            return "AddressedSerial";
    }
    // Reached only for a value outside the enum's four.
    return "Unknown";
}

void PrintTo(SimLine line, std::ostream* os) {
    *os << SimLineName(line);
}

SimServer::SimServer(SimLine line, vs::Scenario scenario) : board_(std::move(scenario)) {
    vs::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 asks for an ephemeral port, which is read back through port().
    options.port = 0;
    switch (line) {
        case SimLine::kTcp:
            options.kind = vs::TransportKind::Tcp;
            break;
        case SimLine::kGateway:
            options.kind = vs::TransportKind::Gateway;
            break;
        case SimLine::kSerial:
            options.kind = vs::TransportKind::Pty;
            break;
        // Uses the same pseudo-terminal transport as kSerial, with the board answering at
        // kSimBoardAddress.
        case SimLine::kAddressedSerial:
            options.kind = vs::TransportKind::Pty;
            options.address = kSimBoardAddress;
            break;
    }
    server_ = std::make_unique<vs::Server>(board_, options, stop_);
    thread_ = std::thread([this] { server_->Run(); });
}

SimServer::~SimServer() {
    stop_.Stop();
    thread_.join();
}

}  // namespace veltro::test
