// The in-memory line in front of the simulated board that the engine, history
// and window tests run on: what the board does must reach the reader as a
// real line would show it, or those tests would pass over faults they should
// see.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "platform/system_error.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "support/board_port.h"

namespace veltro::testing {
namespace {

namespace vp = veltro::platform;
namespace vs = veltro::sim;

// Outcome of one ReadOnce call: result 1 with the received bytes in payload, or the port's result
// with its ErrorCode and ErrorText copied right after the failing read; on success code stays 0
// and text stays empty.
struct ReadResult {
    int32_t result = 0;
    Bytes payload;
    int32_t code = 0;
    std::string text;
};

ReadResult ReadOnce(BoardPort& port, int32_t maxLength = 256) {
    // The buffer has at least one byte even for a zero or negative maxLength, so data() points at
    // real storage while maxLength itself reaches the port unchanged; bytes the port leaves
    // untouched keep the fill value.
    std::vector<uint8_t> buffer(static_cast<size_t>(maxLength > 0 ? maxLength : 1), 0xA5);
    int32_t count = -1;
    ReadResult r;
    // Each read waits up to 1000 ms; count is trusted only when the result is 1, and then only the
    // first count bytes become the payload.
    r.result = port.Read(buffer.data(), maxLength, &count, 1000);
    if (r.result == 1) {
        r.payload.assign(buffer.begin(), buffer.begin() + count);
    } else {
        r.code = port.ErrorCode;
        r.text = port.ErrorText;
    }
    return r;
}

// The expected Status reply comes from a fresh, unfaulted, connected board rather than a
// written-out literal, so these checks follow whatever the board answers; value_or turns a missing
// reply into an empty Bytes.
Bytes HealthyStatusReply() {
    vs::Board board;
    board.Connect();
    return board.Handle(Bytes{kCmdStatus}).reply.value_or(Bytes{});
}

// A fault of the given kind limited to the Status command with count 1; the line cases and Refusal
// build on it.
vs::Fault StatusFault(vs::Fault::Kind kind) {
    vs::Fault f;
    f.kind = kind;
    f.commands = {kCmdStatus};
    f.count = 1;
    return f;
}

// One row of the parameterised line test; code and text are compared only when replies is false.
struct LineCase {
    const char* name;
    std::optional<vs::Fault> fault;
    // The read after the Status command: its payload, or its error.
    bool replies;
    int32_t code;
    std::string text;
    // Whether the line is still up for the next command.
    bool nextWriteOk;
};

// Cases print by their name, not as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardPortLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(BoardPortLine, TheBoardsAnswerReachesTheReader) {
    const LineCase& c = GetParam();
    vs::Scenario scenario;
    if (c.fault) {
        scenario.faults.push_back(*c.fault);
    }
    // The scenario, with its fault if any, goes into the board's constructor, so the fault is
    // armed before the port opens.
    vs::Board board(scenario);
    // Refusals come only from a gateway; the other faults do not mind.
    board.SetBehindGateway(true);
    // The wire is shared with the port so the test can list afterwards the command codes written
    // through it.
    auto wire = std::make_shared<BoardWire>();
    BoardPort port(board, wire);
    ASSERT_EQ(port.Open(), 1);
    // A new client hears the board announce itself first.
    const ReadResult announce = ReadOnce(port);
    ASSERT_EQ(announce.result, 1) << announce.text;
    EXPECT_EQ(announce.payload, Bytes{vs::kAnnounce});

    const uint8_t status[] = {kCmdStatus};
    ASSERT_EQ(port.Write(status, 1), 1) << port.ErrorText;
    const ReadResult reply = ReadOnce(port);
    if (c.replies) {
        // On a reply the payload must equal the healthy reply byte for byte, also in
        // HangsUpAfterReplying, where the close shows only on the next write.
        EXPECT_EQ(reply.result, 1) << reply.text;
        EXPECT_EQ(reply.payload, HealthyStatusReply());
    } else {
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.text, c.text);
    }
    // Nothing more waits on the line.
    const ReadResult after = ReadOnce(port);
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(after.code, vp::kErrTimeout);
    EXPECT_EQ(after.text, BoardPort::NoReplyText());

    // The second Status write succeeds in every case but HangsUpAfterReplying, where it returns 0
    // with the not-connected code and its formatted text.
    EXPECT_EQ(port.Write(status, 1), c.nextWriteOk ? 1 : 0);
    if (!c.nextWriteOk) {
        EXPECT_EQ(port.ErrorCode, vp::kWsaNotConnected);
        EXPECT_EQ(port.ErrorText,
                  vp::FormatErrorText("BoardPort Write: the board hung up", vp::kWsaNotConnected));
    }
    // Every write is on the wire, the refused and the failed ones too.
    EXPECT_EQ(wire->Codes(), (std::vector<uint8_t>{kCmdStatus, kCmdStatus}));
}

// A gateway refusal carrying error number 5 and the text "board offline"; the GatewayRefuses row
// expects the reader to see 5 as the code and the text prefixed with "Gateway: ", formatted by
// FormatErrorText.
vs::Fault Refusal() {
    vs::Fault f = StatusFault(vs::Fault::Kind::GatewayRefuse);
    f.errorNumber = 5;
    f.text = "board offline";
    return f;
}

// A healthy line, then one fault each; DamagedReply and NoReply keep the line up after the failed
// read, while HangsUpAfterReplying delivers its reply and then drops the line.
const LineCase kLineCases[] = {
    {"Healthy", std::nullopt, true, 0, "", true},
    {"GatewayRefuses", Refusal(), false, 5, vp::FormatErrorText("Gateway: board offline", 5), true},
    {"DamagedReply", StatusFault(vs::Fault::Kind::CorruptCheck), false, vp::kErrCrc,
     vp::FormatErrorText("BoardPort Read: bad frame", vp::kErrCrc), true},
    {"NoReply", StatusFault(vs::Fault::Kind::NoReply), false, vp::kErrTimeout,
     BoardPort::NoReplyText(), true},
    {"HangsUpAfterReplying", StatusFault(vs::Fault::Kind::Close), true, 0, "", false},
};

// The row name becomes the test name suffix, so each name must be unique and made only of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Faults, BoardPortLine, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BoardPort, AReplyLongerThanTheReadFailsWithMoreDataInsteadOfBeingCut) {
    vs::Board board;
    BoardPort port(board);
    ASSERT_EQ(port.Open(), 1);
    ASSERT_EQ(ReadOnce(port).payload, Bytes{vs::kAnnounce});
    const uint8_t status[] = {kCmdStatus};
    ASSERT_EQ(port.Write(status, 1), 1);
    // ASSERT_GT keeps full - 1 at least 1, so the read asks for a positive length one byte short
    // of the reply; for a 5-byte reply the read has room for 4 and must fail with kErrMoreData
    // rather than return 4 bytes.
    const size_t full = HealthyStatusReply().size();
    ASSERT_GT(full, 1u);
    const ReadResult shortRead = ReadOnce(port, static_cast<int32_t>(full - 1));
    EXPECT_EQ(shortRead.result, 0);
    EXPECT_EQ(shortRead.code, vp::kErrMoreData);
}

TEST(BoardPort, ANegativeLengthIsRefusedAndNeverReachesTheBoard) {
    vs::Board board;
    auto wire = std::make_shared<BoardWire>();
    BoardPort port(board, wire);
    ASSERT_EQ(port.Open(), 1);
    const uint8_t status[] = {kCmdStatus};
    // The negative length is rejected before anything moves: no write on the wire and no request
    // counted by the board.
    EXPECT_EQ(port.Write(status, -1), 0);
    EXPECT_EQ(port.ErrorCode, vp::kErrInsufficientBuffer);
    EXPECT_EQ(wire->WriteCount(), 0u);
    EXPECT_EQ(board.stats().requests, 0u);
}

TEST(BoardPort, WithoutTheAnnounceOnOpenTheLineStartsQuietAndAnInjectedOneArrives) {
    vs::Board board;
    auto wire = std::make_shared<BoardWire>();
    // Turned off before the port is built, so Open queues nothing and the first read times out.
    wire->SetAnnounceOnOpen(false);
    BoardPort port(board, wire);
    ASSERT_EQ(port.Open(), 1);
    EXPECT_EQ(wire->Pending(), 0u);
    EXPECT_EQ(ReadOnce(port).code, vp::kErrTimeout);
    // One injected announce leaves one byte waiting, the single byte of kAnnounce, which the next
    // read returns.
    wire->InjectAnnounce();
    uint32_t waiting = 0;
    ASSERT_EQ(port.GetInQueue(&waiting), 1);
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(ReadOnce(port).payload, Bytes{vs::kAnnounce});
}

TEST(BoardPort, AHookCanCancelTheOpenBeforeTheBoardHearsOfIt) {
    vs::Board board;
    auto wire = std::make_shared<BoardWire>();
    BoardPort port(board, wire);
    bool allow = false;
    int opens = 0;
    // The first hook runs on each Open and its false result cancels that open; the empty second
    // member leaves reads without a hook.
    port.SetHooks({[&] {
                       ++opens;
                       return allow;
                   },
                   {}});
    EXPECT_EQ(port.Open(), 0);
    EXPECT_EQ(port.ErrorCode, vp::kErrOperationAborted);
    EXPECT_EQ(port.ErrorText,
              vp::FormatErrorText("BoardPort Open: connect cancelled", vp::kErrOperationAborted));
    // The cancelled open queued nothing; once allow is set the second Open succeeds and the
    // announce arrives, and opens counts both calls.
    EXPECT_EQ(wire->Pending(), 0u);
    allow = true;
    EXPECT_EQ(port.Open(), 1);
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(ReadOnce(port).payload, Bytes{vs::kAnnounce});
}

TEST(BoardPort, OnlyAReadThatWouldWaitPassesTheReadHook) {
    vs::Board board;
    BoardPort port(board);
    std::vector<int32_t> held;
    int32_t timeoutMs = 0;
    // The hook takes no arguments, so timeoutMs is set before each Read and the hook records it
    // each time it runs.
    port.SetHooks({{}, [&] { held.push_back(timeoutMs); }});
    ASSERT_EQ(port.Open(), 1);
    uint8_t byte = 0;
    // Of the timeouts 0, 250, 0 and 1, only 250 and 1 reach the hook, so a zero-timeout read never
    // calls it; the read results and count are ignored here.
    for (int32_t t : {0, 250, 0, 1}) {
        timeoutMs = t;
        port.Read(&byte, 1, nullptr, t);
    }
    EXPECT_EQ(held, (std::vector<int32_t>{250, 1}));
}

}  // namespace
}  // namespace veltro::testing
