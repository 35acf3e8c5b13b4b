/*
 * Checks the simulated Board command by command: each test feeds raw command bytes through Handle
 * or ReplyOf and checks the reply's code byte, its length and the data the tester judges it by.
 * The board keeps state between calls: whether a program runs (Run starts one, Reset ends it), the
 * width of the last JTAG instruction, and per-client counters that Connect starts afresh.
 * Scenarios built with FromJson change run acceptance, ADC noise, status fields from the nth
 * running status, and faults. Wire faults come back as fields of the Response, not as bytes in the
 * reply. Each test builds its own Board, so no state crosses tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/board.h"
#include "sim/scenario.h"
#include "sim_test_util.h"

namespace veltro::sim {
namespace {

using test::Be16;
using test::Be32;
using test::FromJson;
using test::Hex;
using test::ReplyOf;
using Bytes = std::vector<uint8_t>;

// The Status command, as the case table below names it. Like the other constants here, it is sent
// as is.
const Bytes kStatus = {0xEA};
const Bytes kReset = {0xF8};
// Run with the script name "sb", NUL-terminated. This is the one name the board starts (see
// RunStartsOnlyTheScriptItKnows).
const Bytes kRunSb = {0xEE, 0x08, 0x02, 0x00, 's', 'b', 0x00};
// Bytes 5–6 give a 16-bit bit count, here 0x0020 = 32, followed by eight bytes of bit patterns.
// The 16-bit instruction in JtagDataIsAsWideAsTheLastInstruction sends 0x0010 with four.
const Bytes kJtagInstr32 = {0x55, 0x03, 0x00, 0x01, 0x00, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kJtagExecute = {0x56, 0x03, 0x00, 0x01, 0x01, 0x00};
const Bytes kJtagRdData = {0x57, 0x03, 0x00, 0x01, 0x00};

// The +1 skips the reply's code byte, so dataOffset counts from the first data byte, as the
// layouts' wireOffset does.
float F(const Bytes& reply, size_t dataOffset) {
    return static_cast<float>(test::DecodeBoardFloat(reply.data() + 1 + dataOffset));
}

// Each length includes the code byte, so an 80-byte Status reply is the code plus 79 data bytes.
TEST(Board, AnswersEveryCommandWithItsCodeAndLength) {
    struct Case {
        const char* name;
        Bytes command;
        Bytes prefix;  // the reply starts with these bytes
        size_t length;
    } cases[] = {
        {"Status", kStatus, {0xE9}, 80},
        {"Reset", {0xF8}, {0xFC, 0xF8}, 2},
        {"Reset kind 1", {0xF7}, {0xFC, 0xF7}, 2},
        {"RdError", {0xF0}, {0xF0, 0x00, 0x00, 0x00}, 4},
        {"Run", kRunSb, {0xEE, 0x01}, 2},
        {"TestDAC", {0x68}, {0xFC, 0x68, 0x03, 0x7F}, 4},
        {"RdADC", {0x69}, {0x6A, 0x01, 0x04, 0x03, 0x46}, 65},
        {"RdTTC 16", {0xE2, 0x10}, {0xE1, 0xD2, 0x00}, 3},
        {"RdTTC 17", {0xE2, 0x11}, {0xE1, 0x04, 0x00}, 3},
        {"CmdI2C mode 0", {0x66, 0x01, 0x71, 0x0E, 0x00}, {0x67, 0, 0, 0, 0}, 5},
        {"CmdI2C mode 1", {0x64, 0x01, 0x71, 0x0E, 0x00}, {0x65, 0, 0, 0, 0}, 5},
        {"CmdI2C no words", {0x66}, {0x67}, 1},
        {"TestFE", {0x4B}, {0x4C, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x00, 0x08, 0x00, 0x08}, 37},
        {"JtagInstr", kJtagInstr32, {0xFC, 0x55, 0x00}, 3},
        {"JtagExecute", kJtagExecute, {0xFC, 0x56, 0x00}, 3},
        {"JtagRdData", kJtagRdData, {0x58, 0x03, 0x00, 0x01, 0x00, 0x15, 0x45, 0x40, 0x8F}, 9},
        {"TestFineDly", {0x82}, {0xFC, 0x82, 0x07}, 3},
    };
    for (const Case& c : cases) {
        // A fresh board for each case, so that no earlier command (a Run, for instance) changes
        // the reply being checked.
        Board board;
        const Bytes reply = ReplyOf(board, c.command);
        EXPECT_EQ(reply.size(), c.length) << c.name;
        ASSERT_GE(reply.size(), c.prefix.size()) << c.name;
        EXPECT_EQ(Hex(Bytes(reply.begin(), reply.begin() + static_cast<long>(c.prefix.size()))),
                  Hex(c.prefix))
            << c.name;
    }
}

// Status is 80 bytes with code 0xE9 before a Run and 162 bytes with code 0x13 after it. Reset
// brings back the first form and announces the board after 50 ms.
TEST(Board, StatusFollowsTheProgramTheBoardRuns) {
    Board board;
    EXPECT_EQ(ReplyOf(board, kStatus).size(), 80u);
    EXPECT_EQ(ReplyOf(board, kRunSb), (Bytes{0xEE, 0x01}));
    Bytes status = ReplyOf(board, kStatus);
    EXPECT_EQ(status[0], 0x13);
    EXPECT_EQ(status.size(), 162u);

    const Response reset = board.Handle(kReset);
    EXPECT_TRUE(reset.announce) << "the board announces itself after a reset";
    EXPECT_EQ(reset.announceDelayMs, 50u);
    status = ReplyOf(board, kStatus);
    EXPECT_EQ(status[0], 0xE9);
    EXPECT_FALSE(board.Handle(kStatus).announce);
}

TEST(Board, RunStartsOnlyTheScriptItKnows) {
    Board board;
    // A name the board does not know, and an empty name, are both refused, and the board stays in
    // its start-up status.
    EXPECT_EQ(ReplyOf(board, {0xEE, 0x08, 0x02, 0x00, 'x', 'y', 0x00}), (Bytes{0xEE, 0x00}));
    EXPECT_EQ(ReplyOf(board, {0xEE, 0x08, 0x02, 0x00, 0x00}), (Bytes{0xEE, 0x00}));
    EXPECT_EQ(ReplyOf(board, kStatus)[0], 0xE9);
}

TEST(Board, RunRefusedYetStartedWhenTheScenarioSaysSo) {
    Board board(FromJson(R"({"run": {"accept": false}})"));
    EXPECT_EQ(ReplyOf(board, kRunSb), (Bytes{0xEE, 0x00}));
    EXPECT_EQ(ReplyOf(board, kStatus)[0], 0x13);

    Board stays(FromJson(R"({"run": {"start": false}})"));
    EXPECT_EQ(ReplyOf(stays, kRunSb), (Bytes{0xEE, 0x01}));
    EXPECT_EQ(ReplyOf(stays, kStatus)[0], 0xE9);
}

TEST(Board, ConnectAnnounces) {
    Board board;
    EXPECT_EQ(board.Connect(), (Bytes{0xFA}));
}

TEST(Board, JtagDataIsAsWideAsTheLastInstruction) {
    Board board;
    // A 16-bit instruction makes the next read carry two data bytes, where the 32-bit one carries
    // four.
    ReplyOf(board, {0x55, 0x03, 0x00, 0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0});
    EXPECT_EQ(Hex(ReplyOf(board, kJtagRdData)), Hex({0x58, 0x03, 0x00, 0x01, 0x00, 0x15, 0x45}));
    // The echo carries whatever parameters were asked for.
    ReplyOf(board, kJtagInstr32);
    EXPECT_EQ(Hex(ReplyOf(board, {0x57, 0x09, 0x08, 0x07, 0x06})),
              Hex({0x58, 0x09, 0x08, 0x07, 0x06, 0x15, 0x45, 0x40, 0x8F}));
}

TEST(Board, MalformedCommandsAreCountedAndGetNoReply) {
    const Bytes commands[] = {
        {},
        {0xEA, 0x00},                                // Status with a stray byte
        {0xF8, 0x00},                                // Reset with a stray byte
        {0xEE, 0x08, 0x02, 0x00, 's', 'b'},          // Run without its NUL
        {0xEE, 0x08, 0x02},                          // Run cut short
        {0xE2},                                      // RdTTC without a register
        {0x66, 0x01},                                // CmdI2C with half a word
        {0x55, 0x03, 0x00, 0x01, 0x00, 0x00, 0x20},  // JtagInstr without its bit patterns
        {0x55, 0x03, 0x00, 0x01, 0x00, 0x80, 0x00},  // negative bit count
        {0x56, 0x03, 0x00},                          // JtagExecute cut short
        {0x57, 0x03, 0x00, 0x01, 0x00, 0x00},        // JtagRdData too long
        {0x11},                                      // no such command
    };
    Board board;
    // Starting the program first means the final running() check shows that the stray-byte Reset
    // did not end it.
    ReplyOf(board, kRunSb);
    uint64_t malformed = 0;
    for (const Bytes& c : commands) {
        const Response r = board.Handle(c);
        EXPECT_FALSE(r.reply.has_value()) << Hex(c);
        EXPECT_FALSE(r.announce) << Hex(c);
        // The malformed count goes up by exactly one for each command, including the empty one.
        EXPECT_EQ(board.stats().malformed, ++malformed) << Hex(c);
    }
    EXPECT_TRUE(board.running()) << "a malformed Reset must not reset the board";
}

// What the tester judges a healthy board by; the defaults must pass all of it.
TEST(Board, DefaultsAreAHealthyBoard) {
    Board board;
    const Bytes sb = ReplyOf(board, kStatus);
    ASSERT_EQ(sb.size(), 80u);
    // sb[1 + n] is data byte n, after the code. The masks test only the bits named in each
    // message.
    EXPECT_EQ(sb[1 + 7] & 0x07, 0x07) << "EUartIRQ, TTCi2c, CpldTtc";
    EXPECT_EQ(sb[1 + 8] & 0xDF, 0xDF) << "IUart, EUartA/B, ExtRam, Flash, TTCrxRdy, LinkAutoset";
    EXPECT_EQ(Be16(sb, 1 + 9), 1) << "PwrRam";
    EXPECT_EQ(Be16(sb, 1 + 11), 0) << "ErrRam";
    EXPECT_EQ(Be16(sb, 1 + 13), 0) << "vErrRam";
    EXPECT_EQ(Be16(sb, 1 + 15), 1) << "PwrFlash";
    EXPECT_EQ(Be16(sb, 1 + 17), 0x1FDA) << "FlashID";
    EXPECT_GE(Be16(sb, 1 + 21), 10) << "LinkHyst";
    EXPECT_LE(Be16(sb, 1 + 21), 18) << "LinkHyst";
    EXPECT_GE(Be16(sb, 1 + 23), 10) << "LinkAmp";
    EXPECT_EQ(Be32(sb, 1 + 35), 0u) << "Startup";
    EXPECT_EQ(Be16(sb, 1 + 39), 0x99CF) << "StartupCrc";
    EXPECT_EQ(Be16(sb, 1 + 41), 0) << "Crash";
    EXPECT_EQ(Be16(sb, 1 + 43), 0x1D0F) << "CrashCrc";
    EXPECT_EQ(Be16(sb, 1 + 45), 1) << "PwrAnalog";
    // Floats compared as the tester does: the single-precision value widened.
    EXPECT_GE(double{F(sb, 47)}, 5.3);
    EXPECT_GE(double{F(sb, 51)}, 3.7);
    EXPECT_GE(double{F(sb, 55)}, 4.75);
    EXPECT_LE(double{F(sb, 55)}, 5.25);
    EXPECT_GE(double{F(sb, 59)}, 3.135);
    EXPECT_LE(double{F(sb, 59)}, 3.465);
    // Each pair is subtracted in the order written, and the difference must lie between 1.21 and
    // 1.25.
    const double tp1 = double{F(sb, 63)} - double{F(sb, 67)};
    const double tp2 = double{F(sb, 71)} - double{F(sb, 75)};
    EXPECT_TRUE(tp1 >= 1.21 && tp1 <= 1.25) << tp1;
    EXPECT_TRUE(tp2 >= 1.21 && tp2 <= 1.25) << tp2;

    ReplyOf(board, kRunSb);
    const Bytes ccb = ReplyOf(board, kStatus);
    ASSERT_EQ(ccb.size(), 162u);
    EXPECT_EQ(ccb[1 + 8] & 0x0F, 0x0F) << "PwrAn, PwrCK, PwrLed, PwrRpc";
    EXPECT_EQ(ccb[1 + 9] & 0xE0, 0xE0) << "EnTtcCkMuxB1w, QPLL1rdy, QPLL2rdy";
    EXPECT_EQ(ccb[1 + 12], 0) << "power alarms";
    EXPECT_EQ(ccb[1 + 13], 0) << "QPLL alarms";
    EXPECT_GE(double{F(ccb, 52)}, 5.3);
    EXPECT_GE(double{F(ccb, 56)}, 3.6);
    EXPECT_GE(double{F(ccb, 60)}, 4.75);
    EXPECT_LE(double{F(ccb, 60)}, 5.25);
    EXPECT_GE(double{F(ccb, 64)}, 3.135);
    EXPECT_LE(double{F(ccb, 64)}, 3.465);
    // The running layout subtracts in the other order, the higher offset first.
    const double ccbTp1 = double{F(ccb, 72)} - double{F(ccb, 68)};
    const double ccbTp2 = double{F(ccb, 80)} - double{F(ccb, 76)};
    EXPECT_TRUE(ccbTp1 >= 1.21 && ccbTp1 <= 1.25) << ccbTp1;
    EXPECT_TRUE(ccbTp2 >= 1.21 && ccbTp2 <= 1.25) << ccbTp2;

    // ADC: every referenced channel inside its window, and quiet.
    const int refs[][3] = {{0, 260, 7},   {1, 838, 7},  {2, 271, 7},  {3, 556, 7},  {4, 260, 7},
                           {5, 840, 7},   {6, 269, 7},  {7, 556, 7},  {8, 260, 7},  {9, 840, 7},
                           {10, 271, 7},  {11, 557, 7}, {19, 757, 7}, {24, 749, 7}, {25, 374, 7},
                           {26, 425, 15}, {27, 424, 15}};
    // Each refs row is channel, reference and tolerance, read at 1 + 2 × channel as big-endian 16
    // bits. For example, channel 3 at bytes 7–8 must be within 7 of 556. The 100 further readings
    // must equal the first, since default channels carry no noise.
    const Bytes first = ReplyOf(board, {0x69});
    for (int i = 0; i < 100; ++i) {
        const Bytes later = ReplyOf(board, {0x69});
        ASSERT_EQ(later, first) << "reading " << i + 1 << " differs: the channels are not quiet";
    }
    for (const auto& r : refs) {
        const int v = Be16(first, 1 + 2 * static_cast<size_t>(r[0]));
        EXPECT_LE(std::abs(v - r[1]), r[2]) << "ADC channel " << r[0];
    }

    // TTCrx registers read with status 0, and the identifier they carry.
    const uint8_t regs[] = {0, 1, 2, 4, 16, 17, 18, 19, 20, 21};
    // Each reply is a code (0xE1 or 0x29), the register's value, and a status byte that must be 0.
    uint8_t values[10];
    for (size_t k = 0; k < 10; ++k) {
        const Bytes r = ReplyOf(board, {0xE2, regs[k]});
        EXPECT_TRUE(r[0] == 0xE1 || r[0] == 0x29);
        EXPECT_EQ(r[2], 0) << "status of register " << int{regs[k]};
        values[k] = r[1];
    }
    // values[4] and values[5] are registers 16 and 17. For example, 0x04 × 256 + 0xD2 = 1234, the
    // values RdTTC 16 and 17 give in the table above. The same id must appear in both status
    // forms.
    EXPECT_EQ((values[5] & 0x3F) * 256 + values[4], 1234);
    EXPECT_EQ(Be16(sb, 1 + 1), 1234) << "SB_ID";
    EXPECT_EQ(Be16(ccb, 1 + 0), 1234) << "Ccb_ID";
}

TEST(Board, NoisyChannelSwingsByItsNoise) {
    // Noise 5 on channel 3 only. Its readings go 556, 561, 556, while channel 4 stays at 260.
    Board board(FromJson(R"({"adc": {"noise": {"3": 5}}})"));
    const Bytes a = ReplyOf(board, {0x69});
    const Bytes b = ReplyOf(board, {0x69});
    const Bytes c = ReplyOf(board, {0x69});
    EXPECT_EQ(Be16(a, 1 + 6), 556);
    EXPECT_EQ(Be16(b, 1 + 6), 561);
    EXPECT_EQ(Be16(c, 1 + 6), 556);
    EXPECT_EQ(Be16(b, 1 + 8), 260) << "channel 4 stays quiet";
}

// A supply that drifts and a flag that drops during the tester's Pwr cycles.
// The board's float keeps about four digits, hence the margins.
TEST(Board, StatusChangesTakeEffectFromTheNthRunningStatus) {
    // The "from" numbers count running statuses only. The busy fault's nth counts every Status
    // request.
    Board board(FromJson(R"({
        "status_changes": [
            {"from": 3, "ccb_status": {"Vcc": 5.2}},
            {"from": 5, "ccb_status": {"Vcc": 5.4, "PwrCK": 0}}
        ],
        "faults": [{"kind": "busy", "command": "Status", "nth": 9}]
    })"));
    const FieldDef* vcc = CcbStatusLayout().Find("Vcc");
    const FieldDef* pwrCk = CcbStatusLayout().Find("PwrCK");
    ASSERT_NE(vcc, nullptr);
    ASSERT_NE(pwrCk, nullptr);
    struct Seen {
        float vcc;
        int pwrCk;
    };
    // When the reply is not a running status, the lambda adds a failure and returns pwrCk -1, so
    // the checks that follow fail as well.
    auto running = [&](const char* when) -> Seen {
        const Bytes reply = ReplyOf(board, kStatus);
        if (reply.size() != 1 + CcbStatusLayout().wireSize() || reply[0] != 0x13) {
            ADD_FAILURE() << when << ": not a running status: " << Hex(reply);
            return {0.0f, -1};
        }
        // Vcc is decoded at its field's offset, and PwrCK is the field's bit taken from its byte.
        return {F(reply, vcc->wireOffset), (reply.at(1 + pwrCk->wireOffset) >> pwrCk->bit) & 1};
    };

    // The start-up status does not count, and is never changed.
    for (int i = 0; i < 4; ++i) {
        const Bytes sb = ReplyOf(board, kStatus);
        ASSERT_EQ(sb.at(0), 0xE9);
        EXPECT_NEAR(F(sb, SbStatusLayout().Find("Vcc")->wireOffset), 5.0, 1e-3);
    }
    ReplyOf(board, kRunSb);
    const Seen first = running("1st");
    EXPECT_NEAR(first.vcc, 5.0, 1e-3);
    EXPECT_EQ(first.pwrCk, 1);
    EXPECT_NEAR(running("2nd").vcc, 5.0, 1e-3);
    // The third running status is the first that the "from": 3 change applies to.
    EXPECT_NEAR(running("3rd").vcc, 5.2, 1e-3);
    EXPECT_NEAR(running("4th").vcc, 5.2, 1e-3);
    // The ninth Status request is answered busy: it carries no status, so
    // the next one is still the fifth running status.
    EXPECT_EQ(ReplyOf(board, kStatus), (Bytes{0x3F}));
    // Four start-up statuses plus four running ones make eight, so the busy reply above was the
    // ninth request. The running status that follows is the fifth.
    const Seen fifth = running("5th");
    EXPECT_NEAR(fifth.vcc, 5.4, 1e-3);
    EXPECT_EQ(fifth.pwrCk, 0) << "the later change sets a field of its own";
    for (int i = 0; i < 50; ++i) {
        EXPECT_NEAR(running("later").vcc, 5.4, 1e-3) << "a change lasts";
    }

    // A new client starts counting afresh.
    board.Connect();
    // After Connect, the first running status again carries the unchanged 5.0.
    EXPECT_NEAR(running("1st after a reconnect").vcc, 5.0, 1e-3);
}

TEST(BoardFaults, BusyForTheNextRequests) {
    // With no command named, the two busy replies use up the first two requests of any kind, and
    // the third gets a normal 80-byte status.
    Board board(FromJson(R"({"faults": [{"kind": "busy", "count": 2}]})"));
    EXPECT_EQ(ReplyOf(board, kStatus), (Bytes{0x3F}));
    EXPECT_EQ(ReplyOf(board, {0x68}), (Bytes{0x3F}));
    EXPECT_EQ(ReplyOf(board, kStatus).size(), 80u);
    // A new client starts the count again.
    board.Connect();
    EXPECT_EQ(ReplyOf(board, kStatus), (Bytes{0x3F}));
}

TEST(BoardFaults, BusyForOneCommandOnly) {
    // With neither a count nor an nth, the named command is busy every time, while other commands
    // answer normally.
    Board board(FromJson(R"({"faults": [{"kind": "busy", "command": "RdADC"}]})"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReplyOf(board, {0x69}), (Bytes{0x3F}));
        EXPECT_EQ(ReplyOf(board, {0x68}).size(), 4u);
    }
}

TEST(BoardFaults, BusyBoardDoesNotActOnTheCommand) {
    Board board(FromJson(R"({"faults": [{"kind": "busy", "command": "Run"}]})"));
    // A busy Run does not start the program, so Status keeps its start-up code.
    EXPECT_EQ(ReplyOf(board, kRunSb), (Bytes{0x3F}));
    EXPECT_EQ(ReplyOf(board, kStatus)[0], 0xE9);
}

TEST(BoardFaults, NoReplyToTheNthRequest) {
    // nth counts every request, so only the second Status goes unanswered.
    Board board(FromJson(R"({"faults": [{"kind": "no_reply", "nth": 2}]})"));
    EXPECT_TRUE(board.Handle(kStatus).reply.has_value());
    EXPECT_FALSE(board.Handle(kStatus).reply.has_value());
    EXPECT_TRUE(board.Handle(kStatus).reply.has_value());
}

TEST(BoardFaults, NoReplyToTheNthOfOneCommand) {
    Board board(FromJson(
        R"({"faults": [{"kind": "no_reply", "command": ["JtagRdData", "0x82"], "skip": 1, "count": 2}]})"));
    // Only JtagRdData and 0x82 count. The first match is skipped, Status is not counted, the next
    // two matches get no reply, and the fourth match is answered again.
    EXPECT_TRUE(board.Handle(kJtagRdData).reply.has_value());
    EXPECT_TRUE(board.Handle(kStatus).reply.has_value());
    EXPECT_FALSE(board.Handle({0x82}).reply.has_value());
    EXPECT_FALSE(board.Handle(kJtagRdData).reply.has_value());
    EXPECT_TRUE(board.Handle(kJtagRdData).reply.has_value());
}

TEST(BoardFaults, StatusWithAnUnexpectedCode) {
    // Only Status takes the new code, and its length stays 80.
    Board board(FromJson(R"({"faults": [{"kind": "status_code", "code": 0}]})"));
    const Bytes status = ReplyOf(board, kStatus);
    EXPECT_EQ(status[0], 0x00);
    EXPECT_EQ(status.size(), 80u);
    EXPECT_EQ(ReplyOf(board, {0x68})[0], 0xFC) << "other commands keep their codes";
}

TEST(BoardFaults, WireFaultsCombineOnOneReply) {
    Board board(FromJson(R"({"faults": [
        {"kind": "junk", "bytes": [1, 2], "command": "Status"},
        {"kind": "delay", "ms": 30},
        {"kind": "corrupt_crc", "nth": 1},
        {"kind": "close", "after": 2}]})"));
    // On the first request, junk (Status only), delay and corrupt_crc (nth 1) all apply. close
    // ("after": 2) does not apply yet.
    Response r = board.Handle(kStatus);
    EXPECT_EQ(r.junk, (Bytes{1, 2}));
    EXPECT_EQ(r.delayMs, 30u);
    EXPECT_EQ(r.damage, Damage::Check);
    EXPECT_FALSE(r.close);
    ASSERT_TRUE(r.reply);
    EXPECT_EQ((*r.reply)[0], 0xE9) << "the reply itself is intact; the transport damages it";

    // On the second request, the junk and check damage are gone, the delay is not checked, and the
    // close applies.
    r = board.Handle({0x68});
    EXPECT_TRUE(r.junk.empty());
    EXPECT_EQ(r.damage, Damage::None);
    EXPECT_TRUE(r.close);
}

TEST(BoardFaults, ExactReplyBytes) {
    Board board(FromJson(
        R"({"faults": [{"kind": "reply", "command": "JtagExecute", "bytes": [252, 86, 0, 0]}]})"));
    // The scenario's bytes replace the normal three-byte JtagExecute reply, even though they are
    // longer.
    EXPECT_EQ(ReplyOf(board, kJtagExecute), (Bytes{0xFC, 0x56, 0x00, 0x00}));
}

TEST(BoardFaults, GatewayRefusalAppliesOnlyBehindAGateway) {
    const char* text =
        R"({"faults": [{"kind": "gateway_refuse", "command": "Run", "error": 5, "text": "nope"}]})";
    Board direct(FromJson(text));
    // A board without a gateway ignores the refusal fault and starts the program as usual.
    EXPECT_EQ(ReplyOf(direct, kRunSb), (Bytes{0xEE, 0x01}));

    Board behind(FromJson(text));
    behind.SetBehindGateway(true);
    // Behind a gateway, the refusal carries its error number and text and no reply at all.
    const Response r = behind.Handle(kRunSb);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->errorNumber, 5);
    EXPECT_EQ(r.refusal->text, "nope");
    EXPECT_FALSE(r.reply);
    EXPECT_EQ(ReplyOf(behind, kStatus)[0], 0xE9) << "a refused Run never reached the board";
}

}  // namespace
}  // namespace veltro::sim
