/*
 * Checks CMcCommand's request and reply transactions against a ScriptedPort, which records every
 * write and read and plays back queued replies, time-outs, failed writes and late arrivals. The
 * fixture installs a virtual clock, owns a default port and gives the command the address of the
 * pointer `current`, so a test switches ports by reassigning that pointer between calls.
 * Commands() holds one row per single-transaction command, and the table-driven tests loop over it
 * to check framing, busy replies, failed writes and reads, out-of-step detection and short
 * replies. Later tests cover output decoding, argument limits, Status's record and drain rules,
 * and the compound RdJtagId and RdTTCRegs.
 */
#include "protocol/mc_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/system_error.h"
#include "support/scripted_port.h"
#include "wire_builder.h"

namespace vp = veltro::platform;
namespace proto = veltro::protocol;
using veltro::testing::Bytes;
using veltro::testing::ScriptedPort;
using veltro::testing::WireBuilder;

namespace {

using Call = std::function<int32_t(CMcCommand&)>;

// Every single-transaction command with fixed arguments.
struct Command {
    // Appended to every failure message; the busy and short-reply tests also compare it against
    // "Status" to single that row out.
    const char* name;
    // Captures nothing and writes into Commands()'s static outputs, so the stored std::function
    // stays usable after Commands() returns.
    Call call;
    // The exact bytes the command's single write must carry.
    Bytes frame;
    // The time-out of the command's single read: 2000 for CmdI2C and 1000 for every other row.
    int32_t timeoutMs;
    // A reply that makes the call return 1. The short-reply test drops its last byte, so its
    // length must be the least the command accepts.
    Bytes validReply;
    // The text the port must hold, with error code 13, when this command rejects a reply.
    const char* invalidText;
    // -1 for every row except the three Jtag rows, which give 0.
    int32_t busyResult;  // result of a reply 3F
};

// The outputs are function-local statics so the capture-free lambdas can point at storage that
// outlives the call; all rows and tests share them, so their contents are never checked here. Long
// replies are built by size with a code first and zeros after: RdADC is the code plus 32 words (65
// bytes), TestFE the code plus 36 bytes, Status code 0xE9 plus the 79 bytes its record needs.
std::vector<Command> Commands() {
    static proto::StatusRecord record;
    static int32_t code;
    static uint16_t adc[32];
    static uint8_t i2cData[2], i2cErrors[2];
    static FeTestResult fe;
    static int32_t jtag;
    static uint8_t rd[4];
    // JtagInstr's two bit arrays. At 9 bits each needs two bytes, so the frame carries A1 A2 B1 B2
    // after the bit count 00 09.
    static const uint8_t a[2] = {0xA1, 0xA2}, b[2] = {0xB1, 0xB2};
    // CmdI2C sends each word big-endian after its mode code: 0x0171 becomes 01 71 and 0x0E00
    // becomes 0E 00, giving the frame 66 01 71 0E 00.
    static const uint16_t words[2] = {0x0171, 0x0E00};
    Bytes adcReply(65, 0);
    adcReply[0] = 0x6A;
    Bytes feReply(37, 0);
    feReply[0] = 0x4C;
    Bytes sbReply(80, 0);
    sbReply[0] = 0xE9;
    // Run's frame is EE, the value 0x080200 as three big-endian bytes, then "sb" and its
    // terminating zero. RdTTC sends E2 and the register (16 = 0x10). JtagRdData's reply repeats
    // the four parameters after 0x58 and then carries the 4 data bytes.
    return {
        {"Status",
         [](CMcCommand& c) { return c.Status(&record, &code); },
         {0xEA},
         1000,
         sbReply,
         "Status: Invalid data",
         -1},
        {"Reset",
         [](CMcCommand& c) { return c.Reset(0); },
         {0xF8},
         1000,
         {0xFC, 0xF8},
         "Reset: Invalid data",
         -1},
        {"RdError",
         [](CMcCommand& c) { return c.RdError(nullptr, nullptr); },
         {0xF0},
         1000,
         {0xF0, 1, 2, 3},
         "RdError: Invalid data",
         -1},
        {"Run",
         [](CMcCommand& c) { return c.Run(0x080200, "sb"); },
         {0xEE, 0x08, 0x02, 0x00, 0x73, 0x62, 0x00},
         1000,
         {0xEE, 0x01},
         "Run: Invalid data",
         -1},
        {"TestDAC",
         [](CMcCommand& c) { return c.TestDAC(nullptr); },
         {0x68},
         1000,
         {0xFC, 0x68, 0x03, 0x7F},
         "TestDAC: Invalid data",
         -1},
        {"RdADC",
         [](CMcCommand& c) { return c.RdADC(adc); },
         {0x69},
         1000,
         adcReply,
         "RdADC: Invalid data",
         -1},
        {"RdTTC",
         [](CMcCommand& c) { return c.RdTTC(16, nullptr, nullptr); },
         {0xE2, 0x10},
         1000,
         {0xE1, 0x05, 0x00},
         "RdTTC: Invalid data",
         -1},
        {"CmdI2C",
         [](CMcCommand& c) { return c.CmdI2C(0, 2, words, i2cData, i2cErrors); },
         {0x66, 0x01, 0x71, 0x0E, 0x00},
         2000,
         {0x67, 0x00, 0xAA, 0x00, 0xBB},
         "CmdI2C: Invalid data",
         -1},
        {"TestFE",
         [](CMcCommand& c) { return c.TestFE(&fe); },
         {0x4B},
         1000,
         feReply,
         "TestFE: Invalid data",
         -1},
        {"JtagExecute",
         [](CMcCommand& c) { return c.JtagExecute(3, 0, 1, 1, 0, &jtag); },
         {0x56, 3, 0, 1, 1, 0},
         1000,
         {0xFC, 0x56, 0x00},
         "JtagExecute: Invalid data",
         0},
        {"JtagInstr",
         [](CMcCommand& c) { return c.JtagInstr(3, 0, 1, 0, 9, a, b, &jtag); },
         {0x55, 3, 0, 1, 0, 0x00, 0x09, 0xA1, 0xA2, 0xB1, 0xB2},
         1000,
         {0xFC, 0x55, 0x01},
         "JtagInstr: Invalid data",
         0},
        {"JtagRdData",
         [](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, 4, rd); },
         {0x57, 3, 0, 1, 0},
         1000,
         {0x58, 3, 0, 1, 0, 9, 8, 7, 6},
         "JtagRdData: Invalid data",
         0},
        {"TestFineDly",
         [](CMcCommand& c) {
             // The output is local to the lambda, so each call writes into a fresh byte.
             uint8_t v = 0;
             return c.TestFineDly(&v);
         },
         {0x82},
         1000,
         {0xFC, 0x00, 0x07},
         "TestFineDly: Invalid data",
         -1},
    };
}

// Each TEST_F gets a fresh fixture, so the default port, the clock and the box recorder start
// empty in every test.
class CommandTest : public ::testing::Test {
  protected:
    // After a failed read the next command waits for a quiet line: in
    // virtual time here.
    vp::VirtualClock clock;
    // Installs the virtual clock for the fixture's lifetime. It is declared after `clock`, so it
    // is destroyed first and never outlives the clock it refers to.
    vp::ScopedClock clockScope{clock};
    ScriptedPort port;
    // cmd holds &current, not the port, so it follows whatever `current` points to at each
    // transaction; the loop tests point it at a fresh local port per row.
    CIOPort* current = &port;
    CMcCommand cmd{&current};
    // Records message boxes instead of showing them. Most tests require it to stay empty; only
    // Status's lost-step path adds boxes.
    vp::MessageBoxRecorder boxes;

    // Queues on the fixture's own `port`, not on `current`, so it is only used while `current`
    // still points at `port`.
    int32_t Answer(const Bytes& reply, const Call& call) {
        port.QueueReply(reply);
        return call(cmd);
    }
    // Reads the fixture's port, so it holds only while `current` points at it. Code 13 goes with
    // every "Invalid data" rejection.
    void ExpectInvalid(const std::string& text) const {
        EXPECT_EQ(port.ErrorCode, 13);
        EXPECT_EQ(port.ErrorText, text);
    }
};

}  // namespace

// For each row on a fresh port: exactly one write with the row's frame, exactly one read with the
// row's time-out and a maximum length of 256, a result of 1, and no error set.
TEST_F(CommandTest, EachCommandSendsItsFrameAndAcceptsItsReply) {
    for (const auto& c : Commands()) {
        ScriptedPort p;
        current = &p;
        p.QueueReply(c.validReply);
        EXPECT_EQ(c.call(cmd), 1) << c.name;
        ASSERT_EQ(p.Writes().size(), 1u) << c.name;
        EXPECT_EQ(p.Writes()[0], c.frame) << c.name;
        ASSERT_EQ(p.Reads().size(), 1u) << c.name;
        EXPECT_EQ(p.Reads()[0].timeoutMs, c.timeoutMs) << c.name;
        EXPECT_EQ(p.Reads()[0].maxLength, 256) << c.name;
        EXPECT_EQ(p.ErrorCode, 0) << c.name;
    }
}

// The fixture port is reused for every row, so the error is reset first; "untouched" shows whether
// the command wrote its own text. A lone 0x3F must never show a box.
TEST_F(CommandTest, BusyReplyGivesMinusOneExceptForJtag) {
    for (const auto& c : Commands()) {
        port.ErrorCode = 0;
        port.ErrorText = "untouched";
        EXPECT_EQ(Answer({0x3F}, c.call), c.busyResult) << c.name;
        if (std::string(c.name) == "Status") {
            // Busy is not an error for Status: the port's error stays.
            EXPECT_EQ(port.ErrorCode, 0);
            EXPECT_EQ(port.ErrorText, "untouched");
        } else {
            EXPECT_EQ(port.ErrorCode, 13) << c.name;
            EXPECT_EQ(port.ErrorText, c.invalidText) << c.name;
        }
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

// A failed write makes every command return 0 before reading: the queued valid reply stays unread,
// and the write's own code and text are left on the port.
TEST_F(CommandTest, WriteFailureReturnsAtOnceWithThePortsError) {
    for (const auto& c : Commands()) {
        ScriptedPort p;
        current = &p;
        p.FailNextWrite(10054, "Send: ->10054\n");
        p.QueueReply(c.validReply);
        EXPECT_EQ(c.call(cmd), 0) << c.name;
        EXPECT_TRUE(p.Reads().empty()) << c.name;
        EXPECT_EQ(p.ErrorCode, 10054) << c.name;
        EXPECT_EQ(p.ErrorText, "Send: ->10054\n") << c.name;
    }
}

// On a read time-out every command returns 0 and keeps the port's error (1460 and the time-out
// text) instead of writing its own "Invalid data".
TEST_F(CommandTest, ReadFailurePassesThroughUnchanged) {
    for (const auto& c : Commands()) {
        ScriptedPort p;
        current = &p;
        p.QueueTimeout();
        EXPECT_EQ(c.call(cmd), 0) << c.name;
        EXPECT_EQ(p.ErrorCode, 1460) << c.name;
        EXPECT_EQ(p.ErrorText, ScriptedPort::TimeoutText()) << c.name;
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

// One port carries each row through five calls: stale input is dropped before the command reads,
// busy keeps the line in step, a foreign reply marks it out of step, the next call drains and
// succeeds, and a time-out marks it out of step again.
TEST_F(CommandTest, WhatWaitsIsDroppedAndAForeignOrMissingReplyPutsThePortOutOfStep) {
    for (const auto& c : Commands()) {
        ScriptedPort p;
        current = &p;
        // A reply that came after its command gave up is waiting already.
        p.QueueLateArrival({0xFC, 0x00}, 0);
        p.QueueReply(c.validReply);
        EXPECT_EQ(c.call(cmd), 1) << c.name;
        // The late reply lands in Discarded, not in the result, so it was thrown away before the
        // command's own reply was taken.
        EXPECT_EQ(p.Discarded(), std::vector<Bytes>{Bytes({0xFC, 0x00})}) << c.name;
        EXPECT_FALSE(p.OutOfStep()) << c.name;

        p.QueueReply({0x3F});
        c.call(cmd);
        EXPECT_FALSE(p.OutOfStep()) << c.name << ": busy is the command's own answer";

        // Four 0xAA bytes match no command's code or echo, so the call returns 0 and the port is
        // marked out of step.
        p.QueueReply({0xAA, 0xAA, 0xAA, 0xAA});
        EXPECT_EQ(c.call(cmd), 0) << c.name;
        EXPECT_TRUE(p.OutOfStep()) << c.name << ": a reply that is not the command's";
        p.QueueReply(c.validReply);
        EXPECT_EQ(c.call(cmd), 1) << c.name;
        EXPECT_FALSE(p.OutOfStep()) << c.name << ": the line was drained first";

        // Unlike a busy or wrong reply, a time-out leaves the line out of step because its reply
        // can still arrive later.
        p.QueueTimeout();
        EXPECT_EQ(c.call(cmd), 0) << c.name;
        EXPECT_TRUE(p.OutOfStep()) << c.name << ": the reply may still come";
    }
    // A refused script is Run's own answer.
    ScriptedPort p;
    current = &p;
    // EE 00 carries Run's own code with the second byte 0, so Run returns 0 and sets "Status:
    // Invalid script" but leaves the line in step.
    p.QueueReply({0xEE, 0x00});
    EXPECT_EQ(cmd.Run(0x080200, "sb"), 0);
    EXPECT_EQ(p.ErrorText, "Status: Invalid script");
    EXPECT_FALSE(p.OutOfStep());
}

// A reply one byte shorter than what the command reads must not be filled
// up from the previous (valid, longer) reply still in the buffer.
TEST_F(CommandTest, ShortReplyNeverReadsThePreviousReply) {
    // The fixture port is reused, so the valid reply's bytes sit in the buffer when the shorter
    // reply arrives; a command that read a fixed length from there would wrongly succeed.
    for (const auto& c : Commands()) {
        ASSERT_EQ(Answer(c.validReply, c.call), 1) << c.name;
        // For Reset, FC F8 becomes the single byte FC.
        Bytes shortReply(c.validReply.begin(), c.validReply.end() - 1);
        EXPECT_EQ(Answer(shortReply, c.call), 0) << c.name;
        ExpectInvalid(c.invalidText);
        // And an empty payload is no reply at all.
        if (std::string(c.name) != "Status") {
            EXPECT_EQ(Answer({}, c.call), 0) << c.name;
            ExpectInvalid(c.invalidText);
        }
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(CommandTest, InvalidReplies) {
    // Shared by the Jtag rows, both as JtagInstr's inputs and as JtagRdData's output; it starts
    // zeroed for the final check.
    uint8_t rd[4] = {};
    int32_t result = 0;
    struct Case {
        const char* what;
        Call call;
        Bytes reply;
        int32_t expected;
        const char* text;
    };
    // Each row has the right shape but a wrong code, echo or length. Jtag replies must match their
    // length exactly, and RdTTC does not accept its own request code E2 as a reply. TestFineDly's
    // busy code returns -1 even though the length fits.
    const Case cases[] = {
        {"Reset echo of the other kind",
         [](CMcCommand& c) { return c.Reset(0); },
         {0xFC, 0xF7},
         0,
         "Reset: Invalid data"},
        {"Reset without ack",
         [](CMcCommand& c) { return c.Reset(1); },
         {0x00, 0xF7},
         0,
         "Reset: Invalid data"},
        {"RdError wrong code",
         [](CMcCommand& c) { return c.RdError(nullptr, nullptr); },
         {0xF1, 0, 0, 0},
         0,
         "RdError: Invalid data"},
        {"Run wrong code",
         [](CMcCommand& c) { return c.Run(1, "x"); },
         {0xEF, 0x01},
         0,
         "Run: Invalid data"},
        {"Run script refused",
         [](CMcCommand& c) { return c.Run(1, "x"); },
         {0xEE, 0x00},
         0,
         "Status: Invalid script"},
        {"TestDAC wrong echo",
         [](CMcCommand& c) { return c.TestDAC(nullptr); },
         {0xFC, 0x69, 0x03, 0x7F},
         0,
         "TestDAC: Invalid data"},
        {"RdADC wrong code", [](CMcCommand& c) { return c.RdADC(nullptr); }, Bytes(65, 0x69), 0,
         "RdADC: Invalid data"},
        {"RdTTC echo of the command",
         [](CMcCommand& c) { return c.RdTTC(16, nullptr, nullptr); },
         {0xE2, 0x05, 0x00},
         0,
         "RdTTC: Invalid data"},
        {"CmdI2C reply of mode 1 to mode 0",
         [](CMcCommand& c) { return c.CmdI2C(0, 0, nullptr, nullptr, nullptr); },
         {0x65},
         0,
         "CmdI2C: Invalid data"},
        {"TestFE wrong code", [](CMcCommand& c) { return c.TestFE(nullptr); }, Bytes(37, 0x4B), 0,
         "TestFE: Invalid data"},
        {"JtagExecute one byte too long",
         [&](CMcCommand& c) { return c.JtagExecute(3, 0, 1, 1, 0, &result); },
         {0xFC, 0x56, 0x00, 0x00},
         0,
         "JtagExecute: Invalid data"},
        {"JtagExecute wrong echo",
         [&](CMcCommand& c) { return c.JtagExecute(3, 0, 1, 1, 0, &result); },
         {0xFC, 0x55, 0x00},
         0,
         "JtagExecute: Invalid data"},
        {"JtagInstr one byte too long",
         [&](CMcCommand& c) { return c.JtagInstr(3, 0, 1, 0, 8, rd, rd, &result); },
         {0xFC, 0x55, 0x00, 0x00},
         0,
         "JtagInstr: Invalid data"},
        {"JtagRdData one byte too long",
         [&](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, 4, rd); },
         {0x58, 3, 0, 1, 0, 1, 2, 3, 4, 5},
         0,
         "JtagRdData: Invalid data"},
        {"JtagRdData wrong echo",
         [&](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, 4, rd); },
         {0x58, 3, 0, 2, 0, 1, 2, 3, 4},
         0,
         "JtagRdData: Invalid data"},
        {"JtagRdData wrong code",
         [&](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, 4, rd); },
         {0x57, 3, 0, 1, 0, 1, 2, 3, 4},
         0,
         "JtagRdData: Invalid data"},
        // 0x103 goes out as 03, but its echo 03 is not 0x103.
        {"JtagRdData parameter above 255",
         [&](CMcCommand& c) { return c.JtagRdData(0x103, 0, 1, 0, 4, rd); },
         {0x58, 3, 0, 1, 0, 1, 2, 3, 4},
         0,
         "JtagRdData: Invalid data"},
        {"TestFineDly neither mark",
         [](CMcCommand& c) { return c.TestFineDly(nullptr); },
         {0x00, 0x00, 0x07},
         0,
         "TestFineDly: Invalid data"},
        {"TestFineDly busy code",
         [](CMcCommand& c) { return c.TestFineDly(nullptr); },
         {0x3F, 0x00, 0x07},
         -1,
         "TestFineDly: Invalid data"},
    };
    // The error is reset per row so each row's code and text are its own.
    for (const auto& c : cases) {
        port.ErrorCode = 0;
        port.ErrorText.clear();
        EXPECT_EQ(Answer(c.reply, c.call), c.expected) << c.what;
        EXPECT_EQ(port.ErrorCode, 13) << c.what;
        EXPECT_EQ(port.ErrorText, c.text) << c.what;
    }
    // Every JtagRdData row fails, so a first byte still zero shows that none of them wrote into
    // rd.
    EXPECT_EQ(rd[0], 0) << "outputs are written only on success";
}

// Every output starts as a pattern; a reply of the right length but with a
// wrong code or echo, and the same reply with the busy code, leave it whole.
TEST_F(CommandTest, OutputsStayUntouchedUnlessTheReplyIsValid) {
    // Holds every output. Filling the whole struct with 0xA5, padding included, and comparing it
    // byte for byte catches a write to any output.
    struct Outputs {
        proto::StatusRecord record;
        int16_t code, word, dac;
        uint16_t adc[32];
        uint8_t value, status, data[2], errors[2], rd[4], fine;
        FeTestResult fe;
        int32_t result;
    } out;
    const uint16_t words[2] = {0x0171, 0x0E00};
    const uint8_t ab[2] = {0, 0};
    // Builds a reply of `size` bytes filled with 0x11 and `code` in front. The sizes match each
    // command's valid length (Status: 161 = code plus 160, one short of its record), so only the
    // code or echo is wrong.
    auto withCode = [](uint8_t code, size_t size) {
        Bytes reply(size, 0x11);
        reply[0] = code;
        return reply;
    };
    struct Case {
        const char* what;
        Call call;
        Bytes reply;
    };
    const Case cases[] = {
        {"Status short record",
         [&](CMcCommand& c) {
             // Kept out of `out` because Status writes the reply code even when it rejects the
             // record.
             int32_t replyCode = 0;
             return c.Status(&out.record, &replyCode);
         },
         withCode(0x13, 161)},
        {"RdError",
         [&](CMcCommand& c) { return c.RdError(&out.code, &out.word); },
         {0xF1, 1, 2, 3}},
        {"TestDAC", [&](CMcCommand& c) { return c.TestDAC(&out.dac); }, {0xFC, 0x69, 0x03, 0x7F}},
        {"RdADC", [&](CMcCommand& c) { return c.RdADC(out.adc); }, withCode(0x6B, 65)},
        {"RdTTC",
         [&](CMcCommand& c) { return c.RdTTC(16, &out.value, &out.status); },
         {0xE2, 0x05, 0x00}},
        {"CmdI2C",
         [&](CMcCommand& c) { return c.CmdI2C(0, 2, words, out.data, out.errors); },
         {0x65, 0x00, 0xAA, 0x00, 0xBB}},
        {"TestFE", [&](CMcCommand& c) { return c.TestFE(&out.fe); }, withCode(0x4B, 37)},
        {"JtagExecute",
         [&](CMcCommand& c) { return c.JtagExecute(3, 0, 1, 1, 0, &out.result); },
         {0xFC, 0x55, 0x07}},
        {"JtagInstr",
         [&](CMcCommand& c) { return c.JtagInstr(3, 0, 1, 0, 8, ab, ab, &out.result); },
         {0xFC, 0x56, 0x07}},
        {"JtagRdData",
         [&](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, 4, out.rd); },
         {0x58, 3, 0, 2, 0, 1, 2, 3, 4}},
        {"TestFineDly",
         [&](CMcCommand& c) { return c.TestFineDly(&out.fine); },
         {0x00, 0x00, 0x07}},
    };
    const std::vector<uint8_t> pattern(sizeof out, 0xA5);
    for (const auto& c : cases) {
        // Same length with 0x3F in front; busy must also leave every output untouched.
        Bytes busy = c.reply;
        busy[0] = 0x3F;
        for (const Bytes& reply : {c.reply, busy}) {
            std::memset(&out, 0xA5, sizeof out);
            // Busy gives -1 or 0 and a wrong reply gives 0, so only "not 1" is common to both.
            EXPECT_NE(Answer(reply, c.call), 1) << c.what;
            const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof out), pattern)
                << c.what << (reply[0] == 0x3F ? " (busy)" : "");
        }
    }
}

// Each call decodes big-endian fields: RdError's F0 FE 80 01 gives the byte 0xFE and the word
// 0x8001, which becomes negative as int16; TestDAC's 03 7F gives 0x037F = 895.
TEST_F(CommandTest, ValidRepliesFillTheOutputs) {
    int16_t code = 0, word = 0;
    ASSERT_EQ(
        Answer({0xF0, 0xFE, 0x80, 0x01}, [&](CMcCommand& c) { return c.RdError(&code, &word); }),
        1);
    EXPECT_EQ(code, 0xFE);
    EXPECT_EQ(word, static_cast<int16_t>(0x8001));

    int16_t dac = 0;
    ASSERT_EQ(Answer({0xFC, 0x68, 0x03, 0x7F}, [&](CMcCommand& c) { return c.TestDAC(&dac); }), 1);
    EXPECT_EQ(dac, 895);

    WireBuilder adcReply;
    adcReply.C(0x6A);
    // Each value has distinct high and low bytes (i = 17 gives 0x1011), so a byte swap or an
    // offset word would show.
    for (uint16_t i = 0; i < 32; ++i) {
        adcReply.S(static_cast<uint16_t>(0x1000 * (i % 16) + i));
    }
    uint16_t adc[32] = {};
    ASSERT_EQ(Answer(adcReply.Bytes(), [&](CMcCommand& c) { return c.RdADC(adc); }), 1);
    for (uint16_t i = 0; i < 32; ++i) {
        EXPECT_EQ(adc[i], 0x1000 * (i % 16) + i) << i;
    }

    // RdTTC accepts either reply code. Status starts at 9, so reading 0 proves it was written.
    for (uint8_t replyCode : {0xE1, 0x29}) {
        uint8_t value = 0, status = 9;
        ASSERT_EQ(Answer({replyCode, 0x05, 0x00},
                         [&](CMcCommand& c) { return c.RdTTC(16, &value, &status); }),
                  1);
        EXPECT_EQ(value, 5);
        EXPECT_EQ(status, 0);
    }

    const uint16_t words[2] = {0x0171, 0x0E00};
    uint8_t data[2] = {}, errors[2] = {9, 9};
    // After its code the reply carries an error byte and a data byte per word: 00 AA and 01 BB
    // give errors {0, 1} and data {AA, BB}.
    ASSERT_EQ(Answer({0x67, 0x00, 0xAA, 0x01, 0xBB},
                     [&](CMcCommand& c) { return c.CmdI2C(0, 2, words, data, errors); }),
              1);
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], 1);
    EXPECT_EQ(data[0], 0xAA);
    EXPECT_EQ(data[1], 0xBB);

    int32_t result = -5;
    // The result is the third byte as a positive value: 0xC3 stays 195, not sign-extended.
    ASSERT_EQ(Answer({0xFC, 0x56, 0xC3},
                     [&](CMcCommand& c) { return c.JtagExecute(1, 2, 3, 4, 5, &result); }),
              1);
    EXPECT_EQ(result, 0xC3);

    uint8_t rd[4] = {};
    // The data starts after the 5-byte echo and is copied in order.
    ASSERT_EQ(Answer({0x58, 3, 0, 1, 0, 0x15, 0x45, 0x40, 0x8F},
                     [&](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, 4, rd); }),
              1);
    EXPECT_EQ(rd[0], 0x15);
    EXPECT_EQ(rd[3], 0x8F);

    WireBuilder fe;
    // One code byte, six 16-bit fields and six 32-bit fields, 37 bytes in all. The asserts place
    // FeTestI2C in the first words, SlPresMsk from the fourth (0xFFFF reads back as -1),
    // SlBrdPresMsk from the first long and SlExBrdMsk ending at the last.
    fe.C(0x4C).S(1).S(2).S(3).S(0xFFFF).S(0).S(0).L(0x80000001).L(0).L(0).L(0).L(0).L(7);
    FeTestResult feResult{};
    ASSERT_EQ(Answer(fe.Bytes(), [&](CMcCommand& c) { return c.TestFE(&feResult); }), 1);
    EXPECT_EQ(feResult.FeTestI2C[2], 3);
    EXPECT_EQ(feResult.SlPresMsk[0], -1);
    EXPECT_EQ(feResult.SlBrdPresMsk[0], 0x80000001u);
    EXPECT_EQ(feResult.SlExBrdMsk[2], 7u);
}

// Any kind other than 0 sends F7 instead of F8, and FC F7 is then the accepted reply.
TEST_F(CommandTest, ResetKindPicksTheCommand) {
    for (int32_t kind : {1, -1, 7}) {
        EXPECT_EQ(Answer({0xFC, 0xF7}, [&](CMcCommand& c) { return c.Reset(kind); }), 1) << kind;
        EXPECT_EQ(port.Writes().back(), Bytes{0xF7});
    }
}

TEST_F(CommandTest, CmdI2cModesAndTheirReplyCodes) {
    struct Case {
        int32_t mode;
        uint8_t sent, reply;
    };
    // Each mode sets the code sent and the reply code expected: 0 gives 66/67, 1 gives 64/65, 2
    // gives 00/01. The word follows big-endian, so 0xA0B1 goes out as A0 B1.
    for (const Case& c : {Case{0, 0x66, 0x67}, Case{1, 0x64, 0x65}, Case{2, 0x00, 0x01}}) {
        const uint16_t word = 0xA0B1;
        uint8_t data = 0, error = 0;
        EXPECT_EQ(Answer({c.reply, 0x00, 0x5C},
                         [&](CMcCommand& m) { return m.CmdI2C(c.mode, 1, &word, &data, &error); }),
                  1)
            << c.mode;
        EXPECT_EQ(port.Writes().back(), (Bytes{c.sent, 0xA0, 0xB1})) << c.mode;
        EXPECT_EQ(data, 0x5C);
    }
}

TEST_F(CommandTest, TestFineDlyAcceptsEitherMark) {
    // Either FC in the first byte or 82 in the second is accepted; the value is the third byte in
    // both.
    for (const Bytes& reply : {Bytes{0xFC, 0x00, 0x07}, Bytes{0x00, 0x82, 0x07}}) {
        uint8_t value = 0;
        EXPECT_EQ(Answer(reply, [&](CMcCommand& c) { return c.TestFineDly(&value); }), 1);
        EXPECT_EQ(value, 7);
    }
}

TEST_F(CommandTest, JtagInstrFrameLengthFollowsTheBitCount) {
    struct Case {
        int16_t bits;
        size_t bytesPerArray;
    };
    uint8_t a[124], b[124];
    for (int i = 0; i < 124; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0x80 + i);
    }
    // Each array takes ceil(bits / 8) bytes but at least one: 0 and 1 bits give 1 byte, 9 gives 2,
    // and 992 gives 124, so that frame is 7 + 248 = 255 bytes.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{8, 1}, Case{9, 2}, Case{16, 2}, Case{32, 4},
                          Case{992, 124}}) {
        int32_t result = 0;
        ASSERT_EQ(
            Answer({0xFC, 0x55, 0x00},
                   [&](CMcCommand& m) { return m.JtagInstr(3, 0, 1, 0, c.bits, a, b, &result); }),
            1)
            << c.bits;
        // Five header bytes, then the bit count big-endian, then all of A, then all of B.
        Bytes expected{
            0x55, 3, 0, 1, 0, static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits)};
        expected.insert(expected.end(), a, a + c.bytesPerArray);
        expected.insert(expected.end(), b, b + c.bytesPerArray);
        EXPECT_EQ(port.Writes().back(), expected) << c.bits;
    }
}

TEST_F(CommandTest, LargestFramesAndRepliesThatFit) {
    // 1 code byte + 3 value bytes + 251 name bytes + terminator = 256, the same maximum length the
    // reads use; 0xFFFFFF is the largest 24-bit value.
    const std::string name(251, 'n');
    EXPECT_EQ(Answer({0xEE, 0x01}, [&](CMcCommand& c) { return c.Run(0xFFFFFF, name.c_str()); }),
              1);
    ASSERT_EQ(port.Writes().back().size(), 256u);
    EXPECT_EQ(port.Writes().back()[1], 0xFF);
    EXPECT_EQ(port.Writes().back()[254], 'n');
    EXPECT_EQ(port.Writes().back()[255], 0);

    // 127 words give a 1 + 254 = 255-byte frame, and the 255-byte reply carries 127 error and data
    // pairs.
    std::vector<uint16_t> words(127, 0x1234);
    std::vector<uint8_t> data(127), errors(127);
    Bytes reply(255, 0x77);
    reply[0] = 0x67;
    EXPECT_EQ(Answer(reply,
                     [&](CMcCommand& c) {
                         return c.CmdI2C(0, 127, words.data(), data.data(), errors.data());
                     }),
              1);
    EXPECT_EQ(port.Writes().back().size(), 255u);
    EXPECT_EQ(data[126], 0x77);

    // Code plus the 4-byte echo plus 251 data bytes makes a 256-byte reply.
    Bytes rdReply{0x58, 1, 2, 3, 4};
    for (int i = 0; i < 251; ++i) {
        rdReply.push_back(static_cast<uint8_t>(i));
    }
    std::vector<uint8_t> rd(251);
    EXPECT_EQ(
        Answer(rdReply, [&](CMcCommand& c) { return c.JtagRdData(1, 2, 3, 4, 251, rd.data()); }),
        1);
    EXPECT_EQ(rd[250], 250);
}

// Each row is one step past a limit shown above (a 257-byte frame or reply, a value over 24 bits,
// a negative count or a null pointer). The command must return 0 with kErrInvalidParameter before
// touching the port.
TEST_F(CommandTest, ArgumentsThatDoNotFitAreRefusedUnsent) {
    const std::string longName(252, 'n');
    std::vector<uint16_t> words(200, 0);
    std::vector<uint8_t> bytes(4096, 0);
    int32_t result = 0;
    struct Case {
        const char* what;
        Call call;
        const char* command;
    };
    const Case cases[] = {
        {"Run name of 252 bytes", [&](CMcCommand& c) { return c.Run(0x080200, longName.c_str()); },
         "Run: "},
        {"Run without a name", [&](CMcCommand& c) { return c.Run(0x080200, nullptr); }, "Run: "},
        {"Run value over 24 bits", [&](CMcCommand& c) { return c.Run(0x1000000, "sb"); }, "Run: "},
        {"CmdI2C 128 words",
         [&](CMcCommand& c) { return c.CmdI2C(0, 128, words.data(), bytes.data(), bytes.data()); },
         "CmdI2C: "},
        {"CmdI2C negative count",
         [&](CMcCommand& c) { return c.CmdI2C(0, -1, words.data(), bytes.data(), bytes.data()); },
         "CmdI2C: "},
        {"CmdI2C without words",
         [&](CMcCommand& c) { return c.CmdI2C(0, 1, nullptr, bytes.data(), bytes.data()); },
         "CmdI2C: "},
        {"JtagInstr 993 bits",
         [&](CMcCommand& c) {
             return c.JtagInstr(3, 0, 1, 0, 993, bytes.data(), bytes.data(), &result);
         },
         "JtagInstr: "},
        // -1 would round to one byte like 0, but a count below zero is no count.
        {"JtagInstr -1 bits",
         [&](CMcCommand& c) {
             return c.JtagInstr(3, 0, 1, 0, -1, bytes.data(), bytes.data(), &result);
         },
         "JtagInstr: "},
        {"JtagInstr negative bits",
         [&](CMcCommand& c) {
             return c.JtagInstr(3, 0, 1, 0, -17, bytes.data(), bytes.data(), &result);
         },
         "JtagInstr: "},
        {"JtagInstr without B",
         [&](CMcCommand& c) { return c.JtagInstr(3, 0, 1, 0, 8, bytes.data(), nullptr, &result); },
         "JtagInstr: "},
        {"JtagRdData 252 bytes",
         [&](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, 252, bytes.data()); },
         "JtagRdData: "},
        {"JtagRdData negative count",
         [&](CMcCommand& c) { return c.JtagRdData(3, 0, 1, 0, -1, bytes.data()); }, "JtagRdData: "},
    };
    for (const auto& c : cases) {
        port.ErrorText.clear();
        EXPECT_EQ(c.call(cmd), 0) << c.what;
        EXPECT_EQ(port.ErrorCode, vp::kErrInvalidParameter) << c.what;
        // rfind with position 0 tests only for a prefix, so the text may go on after "Invalid
        // parameter".
        EXPECT_EQ(port.ErrorText.rfind(std::string(c.command) + "Invalid parameter", 0), 0u)
            << c.what << ": " << port.ErrorText;
    }
    // Checked once after all rows: no refused call wrote or read anything.
    EXPECT_TRUE(port.Writes().empty());
    EXPECT_TRUE(port.Reads().empty());
}

TEST_F(CommandTest, PortPointerIsReadAfreshForEveryTransaction) {
    ScriptedPort second;
    // The first Reset goes to `port` and the second to `second`, one write each, so the pointer is
    // read at each call and not cached.
    EXPECT_EQ(Answer({0xFC, 0xF8}, [](CMcCommand& c) { return c.Reset(0); }), 1);
    current = &second;
    second.QueueReply({0xFC, 0xF8});
    EXPECT_EQ(cmd.Reset(0), 1);
    EXPECT_EQ(port.Writes().size(), 1u);
    EXPECT_EQ(second.Writes().size(), 1u);

    // With no port to hold the error, the failure is reported through the platform's last error
    // instead.
    current = nullptr;
    EXPECT_EQ(cmd.Reset(0), 0);
    EXPECT_EQ(vp::GetLastError(), vp::kErrInvalidHandle);
    // Constructed with a null pointer to the port pointer; the compound RdJtagId still returns 0.
    CMcCommand orphan(nullptr);
    EXPECT_EQ(orphan.RdJtagId(nullptr), 0);
}

// Status.

TEST_F(CommandTest, StatusDecodesEitherRecordByReplyCode) {
    // The reply code picks the record: 0x13 is a 161-byte record starting with the big-endian
    // Ccb_ID and ending with ExtraByte. 0xE9 carries RSR, a 16-bit SB_ID, 72 bytes, then a field
    // that decodes to 1.0f.
    WireBuilder ccb;
    ccb.C(0x13).S(0x0102);
    ccb.Raw(Bytes(158, 0)).C(0x42);  // 161 bytes of record
    proto::StatusRecord record{};
    int32_t replyCode = 0;
    port.QueueReply(ccb.Bytes());
    ASSERT_EQ(cmd.Status(&record, &replyCode), 1);
    // The code is returned as a non-negative int: 0x13 is 19 and 0xE9 is 233.
    EXPECT_EQ(replyCode, 19);
    EXPECT_EQ(record.Ccb.Ccb_ID, 0x0102);
    EXPECT_EQ(record.Ccb.ExtraByte, 0x42);

    WireBuilder sb;
    sb.C(0xE9).C(0x05).S(40000).Raw(Bytes(72, 0)).F(0x0001, 15);
    port.QueueReply(sb.Bytes());
    ASSERT_EQ(cmd.Status(&record, &replyCode), 1);
    EXPECT_EQ(replyCode, 233);
    EXPECT_EQ(record.Sb.RSR, 5);
    EXPECT_EQ(record.Sb.SB_ID, 40000);
    EXPECT_EQ(record.Sb.Tp2L, 1.0f);
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(CommandTest, StatusShortRecordIsInvalidAndLeavesTheRecord) {
    struct Case {
        uint8_t code;
        size_t dataBytes;  // one less than the record needs
    };
    // One byte short for each code, plus 0x13 with no data at all. The code is still returned, and
    // Ccb_ID 77 proves the record was left whole.
    for (const Case& c : {Case{0x13, 160}, Case{0xE9, 78}, Case{0x13, 0}}) {
        proto::StatusRecord record{};
        record.Ccb.Ccb_ID = 77;
        int32_t replyCode = 0;
        Bytes reply(c.dataBytes + 1, 0x11);
        reply[0] = c.code;
        port.QueueReply(reply);
        EXPECT_EQ(cmd.Status(&record, &replyCode), 0) << int{c.code} << " " << c.dataBytes;
        EXPECT_EQ(replyCode, c.code);
        ExpectInvalid("Status: Invalid data");
        EXPECT_EQ(record.Ccb.Ccb_ID, 77);
    }
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(port.Reads().size(), 3u) << "a short record is not a lost step: no drain";
}

TEST_F(CommandTest, StatusUnknownCodeShowsTheBoxAndDrainsUntilAReadFails) {
    // 0x00 is no status code, so after the box the command drains with 500 ms reads until one
    // fails. The two replies in between are swallowed, and the reply queued after the time-out is
    // left pending.
    port.QueueReplies({{0x00}, {0x67, 1, 2}, {0xFC}});
    port.QueueTimeout();
    port.QueueReply({0x13});  // not reached
    proto::StatusRecord record{};
    int32_t replyCode = 55;
    EXPECT_EQ(cmd.Status(&record, &replyCode), 0);
    // Set from the unknown code byte itself.
    EXPECT_EQ(replyCode, 0);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Status: Invalid data");
    EXPECT_EQ(boxes.Boxes()[0].flags, vp::kMbOk | vp::kMbIconStop);
    std::vector<int32_t> timeouts;
    for (const auto& r : port.Reads()) {
        timeouts.push_back(r.timeoutMs);
        EXPECT_EQ(r.maxLength, 256);
    }
    EXPECT_EQ(timeouts, (std::vector<int32_t>{1000, 500, 500, 500}));
    // The failing drain read's own error stands.
    EXPECT_EQ(port.ErrorCode, 1460);
    EXPECT_EQ(port.ErrorText, ScriptedPort::TimeoutText());
    EXPECT_EQ(port.PendingSteps(), 1u);
    EXPECT_EQ(port.Writes().size(), 1u);
}

// Every drain read gets a reply, so only the count bound can stop it, after kMaxDrainReads reads
// beyond the first; the error then is Status's own "Invalid data", not a time-out.
TEST_F(CommandTest, StatusDrainGivesUpOnAPeerThatNeverFallsQuiet) {
    port.QueueReply({0x55});
    for (int i = 0; i < 3 * CMcCommand::kMaxDrainReads; ++i) {
        port.QueueReply({0x55, 0x55});
    }
    int32_t replyCode = 0;
    EXPECT_EQ(cmd.Status(nullptr, &replyCode), 0);
    EXPECT_EQ(replyCode, 0x55);
    EXPECT_EQ(port.Reads().size(), 1u + CMcCommand::kMaxDrainReads);
    ExpectInvalid("Status: Invalid data");
    EXPECT_EQ(boxes.Boxes().size(), 1u);
}

TEST_F(CommandTest, StatusDrainIsBoundedByTimeAsWell) {
    // Each reply comes just inside its read's limit (the port's time-out
    // plus the drain's 500 ms): the count bound alone would hold the worker
    // for 64 such reads. Time is virtual, so the slow reads cost nothing.
    struct Case {
        uint32_t portTimeoutMs;
        uint32_t readTakesMs;
        size_t drainReads;  // reads after the lost step's own
    };
    // The bound is 2 x (time-out + 500); the read that reaches it is the last.
    const Case cases[] = {
        {200, 690, 3},    // 690, 1380, 2070 (>= 1400)
        {200, 700, 2},    // 700, 1400
        {5000, 5490, 3},  // 5490, 10980, 16470 (>= 11000)
        {0, 499, 3},      // 499, 998, 1497 (>= 1000)
        {0, 1000, 1},
    };
    // Each case installs its own virtual clock for the loop body, so elapsed time starts from zero
    // per case.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.portTimeoutMs) + " " + std::to_string(c.readTakesMs));
        vp::VirtualClock clock;
        vp::ScopedClock installed(clock);
        ScriptedPort p;
        current = &p;
        p.SetPortTimeoutMs(c.portTimeoutMs);
        p.QueueReply({0x55});
        // Twice the count bound in replies, so replies never run out before the time bound ends
        // the drain.
        for (int i = 0; i < 2 * CMcCommand::kMaxDrainReads; ++i) {
            p.QueueReply({0x55, 0x55});
        }
        p.SetReadTakesMs(c.readTakesMs);
        int32_t replyCode = 0;
        EXPECT_EQ(cmd.Status(nullptr, &replyCode), 0);
        EXPECT_EQ(replyCode, 0x55);
        EXPECT_EQ(p.Reads().size(), 1u + c.drainReads);
        EXPECT_EQ(p.ErrorCode, 13);
        EXPECT_EQ(p.ErrorText, "Status: Invalid data");
    }
    // Every case hits an unknown code, so each adds exactly one box.
    EXPECT_EQ(boxes.Boxes().size(), std::size(cases));
}

// An empty reply counts as a lost step like an unknown code: replyCode becomes -1 and a box is
// shown. The error left is 1460, as after a timed-out read.
TEST_F(CommandTest, StatusEmptyReplyIsALostStep) {
    port.QueueReply({});
    int32_t replyCode = 0;
    EXPECT_EQ(cmd.Status(nullptr, &replyCode), 0);
    EXPECT_EQ(replyCode, -1);
    EXPECT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(port.ErrorCode, 1460);
}

// Compound operations.

TEST_F(CommandTest, RdJtagIdChainsThreeTransactions) {
    // A 32-bit JtagInstr (bit count 00 20, four zero bytes each for A and B), then JtagExecute,
    // then a 4-byte JtagRdData. The data bytes 15 45 40 8F are assembled little-endian into
    // 0x8F404515.
    port.QueueReplies(
        {{0xFC, 0x55, 0x00}, {0xFC, 0x56, 0x00}, {0x58, 3, 0, 1, 0, 0x15, 0x45, 0x40, 0x8F}});
    uint32_t id = 0;
    ASSERT_EQ(cmd.RdJtagId(&id), 1);
    EXPECT_EQ(id, 0x8F404515u);
    const std::vector<Bytes> expected = {
        {0x55, 3, 0, 1, 0, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x56, 3, 0, 1, 1, 0},
        {0x57, 3, 0, 1, 0},
    };
    EXPECT_EQ(port.Writes(), expected);
}

TEST_F(CommandTest, RdJtagIdStopsAtTheFirstFailedStep) {
    struct Case {
        std::vector<Bytes> replies;
        size_t writes;
    };
    // The first step fails on busy, the second on a reply one byte too long, the third on 3 data
    // bytes instead of 4. The number of writes equals the failing step.
    const Case cases[] = {
        {{{0x3F}}, 1},
        {{{0xFC, 0x55, 0x00}, {0xFC, 0x56, 0x00, 0x00}}, 2},
        {{{0xFC, 0x55, 0x00}, {0xFC, 0x56, 0x00}, {0x58, 3, 0, 1, 0, 1, 2, 3}}, 3},
    };
    for (const auto& c : cases) {
        ScriptedPort p;
        current = &p;
        p.QueueReplies(c.replies);
        uint32_t id = 0xFFFFFFFF;
        EXPECT_EQ(cmd.RdJtagId(&id), 0) << c.writes;
        // The id starts as all ones, so 0 shows it is cleared on any failed step.
        EXPECT_EQ(id, 0u) << c.writes;
        EXPECT_EQ(p.Writes().size(), c.writes);
        EXPECT_EQ(p.ErrorCode, 13);
    }
}

TEST_F(CommandTest, RdTtcRegsReadsTenRegistersInOrder) {
    // The fixed order of registers read: the first is 0 and the fifth is 16 (0x10).
    const uint8_t registers[] = {0, 1, 2, 4, 16, 17, 18, 19, 20, 21};
    for (int k = 0; k < 10; ++k) {
        // Reply codes alternate between E1 and 29, both accepted; register k reads 0xA0 + k with
        // status 0.
        port.QueueReply(
            {static_cast<uint8_t>(k % 2 ? 0x29 : 0xE1), static_cast<uint8_t>(0xA0 + k), 0x00});
    }
    uint8_t values[10] = {};
    ASSERT_EQ(cmd.RdTTCRegs(values), 1);
    ASSERT_EQ(port.Writes().size(), 10u);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(port.Writes()[k], (Bytes{0xE2, registers[k]})) << k;
        EXPECT_EQ(values[k], 0xA0 + k) << k;
    }
}

TEST_F(CommandTest, RdTtcRegsStopsAtAFailureOrANonZeroStatus) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        size_t filled;  // values written
    };
    // A non-zero status stops the loop after storing that register's value (3 filled). Busy at the
    // second register leaves only the first, and a time-out with nothing queued fills none.
    const Case cases[] = {
        {"status 1 at register 2", {{0xE1, 0xA0, 0}, {0xE1, 0xA1, 0}, {0xE1, 0xA2, 1}}, 3},
        {"busy at register 1", {{0xE1, 0xA0, 0}, {0x3F}}, 1},
        {"time-out at register 0", {}, 0},
    };
    for (const auto& c : cases) {
        ScriptedPort p;
        current = &p;
        p.QueueReplies(c.replies);
        uint8_t values[10];
        std::fill(std::begin(values), std::end(values), 0x55);
        EXPECT_EQ(cmd.RdTTCRegs(values), 0) << c.what;
        // Each queued reply answers one write, and the time-out case still sends its first
        // request, so there is at least one write.
        EXPECT_EQ(p.Writes().size(), std::max<size_t>(c.replies.size(), 1)) << c.what;
        for (size_t k = 0; k < 10; ++k) {
            EXPECT_EQ(values[k], k < c.filled ? 0xA0 + static_cast<int>(k) : 0x55)
                << c.what << " " << k;
        }
    }
}
