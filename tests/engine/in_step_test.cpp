// One late or stray reply must not answer the commands after it: the worker
// over a scripted line on which bytes arrive at set (virtual) times, running
// Bus, whose first command goes wrong, and then TTCrx, which must pass with
// its own replies.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/test_state.h"
#include "engine_harness.h"
#include "expected_texts.h"

namespace ve = veltro::engine;
using namespace veltro::testing;

namespace {

// The JTAG identifier and the registers a healthy TTCrx gives.
constexpr uint8_t kIdBytes[4] = {0x15, 0x45, 0x40, 0x8F};  // 8F404515, least significant first
constexpr uint8_t kRegisters[10] = {0, 0, 0, 0, 0xD2, 0x04, 0, 0, 0, 0};

void QueueHealthyTtcrx(ScriptedPort& p) {
    for (int read = 0; read < 10; ++read) {
        p.QueueReply({0xFC, 0x55, 0x00});  // JtagInstr
        p.QueueReply({0xFC, 0x56, 0x00});  // JtagExecute
        p.QueueReply({0x58, 0x03, 0x00, 0x01, 0x00, kIdBytes[0], kIdBytes[1], kIdBytes[2],
                      kIdBytes[3]});  // JtagRdData
    }
    for (uint8_t value : kRegisters) {
        p.QueueReply({0xE1, value, 0x00});  // RdTTC
    }
}

std::string HealthyTtcrxText() {
    std::string text = kTtcrxHeader;
    for (int read = 0; read < 10; ++read) {
        text += "ID=8F404515\r\n";
    }
    return text + "00 00 00 00 D2 04 00 00 00 00 \r\n";
}

CPgm::Selection BusThenTtcrx() {
    CPgm::Selection s = NoTests();
    s[ve::kBus] = s[ve::kTtcrx] = 1;
    return s;
}

const Bytes kI2cReply = {0x67, 0x00, 0x00, 0x00, 0x00};

}  // namespace

TEST(InStep, AWrongFirstBusCommandCostsOnlyBus) {
    const struct {
        const char* name;
        std::function<void(ScriptedPort&)> firstCommand;  // CmdI2C's fate
        std::string busLine;
        std::vector<Bytes> dropped;
        int64_t waitedMs;  // in virtual time, all of it for a quiet line
    } cases[] = {
        // Out of step after a time-out: the reply that comes 100 ms late is
        // drained while the line is watched for 300 ms of quiet.
        {"reply after its time-out",
         [](ScriptedPort& p) {
             p.QueueTimeout();
             p.QueueLateArrival(kI2cReply, 100);
         },
         ScriptedPort::TimeoutText() + "\r\n",
         {kI2cReply},
         100 + 300},
        // Out of step after a reply that cannot be CmdI2C's: the real one
        // behind it is drained.
        {"junk before the reply",
         [](ScriptedPort& p) {
             p.QueueReply({0x00});
             p.QueueLateArrival(kI2cReply, 30);
         },
         "CmdI2C: Invalid data\r\n",
         {kI2cReply},
         30 + 300},
        // Busy is CmdI2C's own answer, so the line is in step and nothing is
        // waited for; a second copy of the answer, already there when the
        // next command goes out, is dropped.
        {"busy answered twice",
         [](ScriptedPort& p) {
             p.QueueReply({0x3F});
             p.QueueLateArrival({0x3F}, 0);
         },
         "CmdI2C: Unexpected ZAR BUSY\r\n",
         {{0x3F}},
         0},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        rig.StartScripted([&c](LoggedScriptedPort& p) {
            c.firstCommand(p);
            QueueHealthyTtcrx(p);
        });
        const TestState s = rig.Run(BusThenTtcrx());

        EXPECT_EQ(s.OutputText, kBusHeader + c.busLine + HealthyTtcrxText()) << c.name;
        ExpectVerdict(s, ve::kBus, false, c.name);
        ExpectVerdict(s, ve::kTtcrx, true, c.name);
        EXPECT_EQ(s.CcbId, 1234) << c.name;
        ASSERT_NE(rig.scripted, nullptr);
        EXPECT_EQ(rig.scripted->Discarded(), c.dropped) << c.name;
        EXPECT_EQ(rig.scripted->PendingSteps(), 0u) << c.name;
        EXPECT_EQ(rig.clock.SleptMs(), c.waitedMs) << c.name;
    }
}
