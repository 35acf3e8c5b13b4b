// What the simulated board reports and which faults it injects. A default
// Scenario is a healthy board that passes every test of the tester; a JSON
// file changes any part of it.
//
// Thread use: a plain value; the board copies it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/records.h"

namespace veltro::sim {

// A bad scenario: the message names the offending key as a path, for
// example `scenario: unknown key "sb_status.Vcx"`.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Fault {
    enum class Kind {
        Busy,           // reply 0x3F instead
        NoReply,        // say nothing
        CorruptFrame,   // break the transport's framing (sync/start byte, length)
        CorruptCheck,   // break the frame's CRC (on TCP: damage the last payload byte)
        Junk,           // raw bytes on the wire before the reply's frame
        Delay,          // wait before replying
        Close,          // hang up after replying
        StatusCode,     // Status answers with another reply code
        Reply,          // answer with these exact payload bytes
        GatewayRefuse,  // the gateway refuses the request with a number and a text
    };
    Kind kind = Kind::Busy;
    // Command codes the fault applies to; empty means every command.
    std::vector<uint8_t> commands;
    // Of the requests that match `commands`, skip the first `skip`, then
    // apply to the next `count`.
    uint32_t skip = 0;
    uint32_t count = std::numeric_limits<uint32_t>::max();

    uint32_t ms = 0;             // Delay
    std::vector<uint8_t> bytes;  // Junk, Reply
    uint8_t code = 0;            // StatusCode
    int32_t errorNumber = 0;     // GatewayRefuse
    std::string text;            // GatewayRefuse
};

struct I2cAnswer {
    // Per word position of a CmdI2C request; positions past the end get 0.
    std::vector<uint8_t> errors;
    std::vector<uint8_t> data;
};

// Running-status fields that read otherwise from the Nth running status the
// board reports on: a supply that drifts, a flag that drops mid-test.
struct StatusChange {
    // Counted from 1 over the Status replies that carry the running status,
    // afresh for every client; replies with the start-up status, busy
    // replies and requests left unanswered do not count.
    uint32_t from = 1;
    struct Field {
        std::string name;
        size_t index = 0;
        double value = 0.0;
    };
    std::vector<Field> fields;
};

struct Scenario {
    Scenario();  // a healthy board

    Record sbStatus;
    Record ccbStatus;
    Record feTest;

    std::array<uint16_t, 32> adc{};
    // Later readings of a channel alternate between its value and value +
    // noise, so the tester measures a spread of exactly `noise` counts.
    std::array<uint16_t, 32> adcNoise{};
    uint16_t dacWord = 0x037F;
    std::array<I2cAnswer, 2> i2c;  // mode 0 (command 0x66), mode 1 (0x64)
    uint8_t fineDelay = 7;

    uint32_t jtagId = 0x8F404515;
    uint8_t jtagInstrResult = 0;
    uint8_t jtagExecuteResult = 0;

    std::array<uint8_t, 256> ttcValue{};
    std::array<uint8_t, 256> ttcStatus{};
    uint8_t ttcReplyCode = 0xE1;

    uint8_t rdErrorCode = 0;
    uint16_t rdErrorWord = 0;

    bool runAccepts = true;  // Run "sb" answers EE 01
    bool runStarts = true;   // and the board then reports CcbStatus

    uint32_t announceDelayMs = 50;  // after a Reset's reply

    std::vector<Fault> faults;
    // Applied in order over ccbStatus; a later change of a field wins.
    std::vector<StatusChange> statusChanges;

    // Sets Ccb_ID, SB_ID and TTCrx registers 16 and 17, the places the
    // tester reads the board's identifier from (0..0x3FFF).
    void SetBoardId(uint16_t id);
};

// A scenario file is a few kilobytes; anything past this is refused unread.
constexpr size_t kMaxScenarioBytes = 1024 * 1024;

// The identifier of a board whose scenario sets none.
constexpr uint16_t kDefaultBoardId = 1234;

// Throws ScenarioError. The board is `defaultBoardId` unless `board_id` says otherwise.
Scenario ParseScenario(const nlohmann::json& doc, uint16_t defaultBoardId = kDefaultBoardId);
// Its errors name the file: `scenario: board.json: unknown key "sb_status.Vcx"`.
Scenario LoadScenarioFile(const std::string& path, uint16_t defaultBoardId = kDefaultBoardId);

// An integer written as text: decimal, or hexadecimal after "0x", with an
// optional minus sign; nothing else (a leading zero does not mean octal).
std::optional<int64_t> ParseIntegerText(const std::string& text);

// Command name ("Status", "RdADC", ...) -> its codes; empty if unknown.
std::vector<uint8_t> CommandCodes(const std::string& name);
// The name of a command code; "0xNN" when unknown.
std::string CommandName(uint8_t code);

}  // namespace veltro::sim
