// zar-sim's server in this process, on a thread of its own, over one of the
// lines a tester can use to reach the board.
//
// Thread use: made and destroyed by the test's thread; the server runs on
// its own thread until destruction stops and joins it.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "sim/board.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/stop.h"

namespace veltro::test {

// The line a tester reaches the simulated board over.
enum class SimLine { kTcp, kGateway, kSerial, kAddressedSerial };

// The board's address on the addressed serial line.
constexpr uint16_t kSimBoardAddress = 0x0102;

// "Tcp", "Gateway", "Serial", "AddressedSerial": fit for a test's name.
const char* SimLineName(SimLine line);
// How GoogleTest shows the line in listings and failures, instead of raw bytes.
void PrintTo(SimLine line, std::ostream* os);

class SimServer {
  public:
    // Listens on 127.0.0.1 (an ephemeral port) or on a new pseudo-terminal.
    SimServer(SimLine line, veltro::sim::Scenario scenario);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    uint16_t port() const { return server_->port(); }
    std::string ptyPath() const { return server_->ptyPath(); }
    veltro::sim::Server& server() { return *server_; }

  private:
    veltro::sim::Board board_;
    veltro::sim::StopSource stop_;
    std::unique_ptr<veltro::sim::Server> server_;
    std::thread thread_;
};

}  // namespace veltro::test
