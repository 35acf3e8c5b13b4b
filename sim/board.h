// The ZAR's side of the command protocol: it takes one command frame at a
// time and says what goes back on the wire, faults of the scenario included.
// No I/O of its own, so it runs in process (tests of the tester's engine) as
// well as behind the transports of zar-sim.
//
// Thread use: one thread at a time (the transport serving the client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/log.h"
#include "sim/scenario.h"

namespace veltro::sim {

constexpr uint8_t kAnnounce = 0xFA;
constexpr uint8_t kBusy = 0x3F;

// How a transport damages the frame of a reply.
enum class Damage { None, Frame, Check };

struct GatewayRefusal {
    int32_t errorNumber = 0;
    std::string text;
};

// Everything the board (and a gateway in front of it) does about one request,
// in the order it happens on the wire.
struct Response {
    // A gateway refuses the request; the board never sees it.
    std::optional<GatewayRefusal> refusal;
    uint32_t delayMs = 0;                       // before anything of the reply is sent
    std::vector<uint8_t> junk;                  // raw bytes, outside any frame, before the reply
    std::optional<std::vector<uint8_t>> reply;  // payload; the transport frames it
    Damage damage = Damage::None;
    // An unsolicited announce payload follows the reply after announceDelayMs.
    bool announce = false;
    uint32_t announceDelayMs = 0;
    bool close = false;  // hang up once the above is sent
};

struct BoardStats {
    uint64_t requests = 0;   // command frames handled on the current connection
    uint64_t malformed = 0;  // command frames the board could not make sense of
};

class Board {
  public:
    explicit Board(Scenario scenario = Scenario());

    // A client has connected: request numbering and fault counters restart.
    // Returns the payload the board announces itself with ({0xFA}).
    std::vector<uint8_t> Connect();

    Response Handle(const uint8_t* command, size_t length);
    Response Handle(const std::vector<uint8_t>& command) {
        return Handle(command.data(), command.size());
    }

    // Set by the gateway transport: only then do refusal faults apply.
    void SetBehindGateway(bool on) { behindGateway_ = on; }

    bool running() const { return running_; }
    const BoardStats& stats() const { return stats_; }
    const Scenario& scenario() const { return scenario_; }

  private:
    // Counts the request against every fault that watches its command, adds
    // the wire faults that hit it to `r`, and returns the first fault that
    // hits it and replaces the board's reply, if any.
    const Fault* MatchFaults(const uint8_t* command, size_t length, Response& r);
    // The board's own answer, or nothing (unknown or malformed command).
    std::optional<std::vector<uint8_t>> Answer(const uint8_t* cmd, size_t len, bool& announce);
    // The running status as the scenario's changes make it at this Status.
    Record RunningStatus() const;
    // A few lines a second, however many such commands come.
    void LogMalformed(const uint8_t* command, size_t length);

    Scenario scenario_;
    std::vector<uint32_t> faultSeen_;  // matching requests so far, per fault
    bool behindGateway_ = false;
    bool running_ = false;
    uint64_t adcReadings_ = 0;
    uint64_t runningStatuses_ = 0;  // Status replies with the running status, this client
    size_t jtagDataBytes_ = 4;
    BoardStats stats_;
    LogLimit logLimit_{10, std::chrono::seconds(1)};
};

}  // namespace veltro::sim
