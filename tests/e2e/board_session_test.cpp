// The tester's ports and commands against zar-sim's board, on every
// transport: plain TCP, the gateway, and a pseudo-terminal serial line, point
// to point and addressed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ports/port_config.h"
#include "ports/rs232_port.h"
#include "ports/tcp_port.h"
#include "ports/tcpm5_port.h"
#include "protocol/mc_command.h"
#include "serial/serial_port.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/stop.h"
#include "support/sim_server.h"

namespace {

namespace vs = veltro::sim;

using Link = veltro::test::SimLine;
using veltro::test::SimLineName;
using veltro::test::SimServer;
// The simulated board answers at this address; the serial links put it into config_.IDCCB, and the
// addressed-serial test moves it by one to reach no board.
constexpr uint16_t kBoardAddress = veltro::test::kSimBoardAddress;

// The tester's side: the configured port and the command object over it.
class Tester {
  public:
    // Builds one port kind per link: TCP and gateway connect to the simulator's loopback port, and
    // both serial links open its pseudo-terminal path. The serial variants differ only in port
    // kind and parity, with the same board address.
    Tester(Link link, SimServer& sim) {
        switch (link) {
            case Link::kTcp:
            case Link::kGateway:
                config_.PortKind = link == Link::kTcp ? kPortTcp : kPortTcpM5;
                config_.RemoteHost = "127.0.0.1";
                config_.RemotePort = sim.server().port();
                config_.TcpTimeout = 1000;
                if (link == Link::kTcp) {
                    port_ = std::make_unique<CIOPort_TCP>(&config_);
                } else {
                    port_ = std::make_unique<CIOPort_TCPM5>(&config_);
                }
                break;
            case Link::kSerial:
            case Link::kAddressedSerial:
                config_.PortKind = link == Link::kSerial ? kPortPrimary : kPortSecondary;
                config_.Port = sim.server().ptyPath();
                config_.Parity = link == Link::kSerial ? 'n' : 'd';
                config_.IDCCB = kBoardAddress;
                port_ = std::make_unique<CIOPort_RS232>(&config_, &driver_);
                break;
        }
        // command_ was built with the address of raw_ while raw_ was still null; only here does
        // raw_ get the port just created. raw_ is declared before command_, so that address exists
        // when command_ is constructed.
        raw_ = port_.get();
    }

    CIOPort& port() { return *port_; }
    CMcCommand& command() { return command_; }
    PortConfig& config() { return config_; }

    // Waits for the board's announcement, as the presence poll does.
    bool AwaitAnnounce() {
        // Gives up after three seconds. Each pass checks the input queue and sleeps 10 ms when
        // there is nothing to accept.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            uint32_t queued = 0;
            if (port_->GetInQueue(&queued) && queued > 0) {
                uint8_t buffer[256];
                int32_t count = 0;
                // A read counts only if it returns exactly one byte equal to the announcement.
                // Anything else, say two bytes arriving together, is read out of the queue and
                // dropped, and the loop keeps waiting.
                if (port_->Read(buffer, sizeof buffer, &count, 1000) && count == 1 &&
                    buffer[0] == vs::kAnnounce) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    // Each port is given &config_, so edits made through config() after the port is built are seen
    // by that same port object.
    PortConfig config_;
    CSerialPort driver_;
    std::unique_ptr<CIOPort> port_;
    CIOPort* raw_ = nullptr;
    CMcCommand command_{&raw_};
};

class BoardSession : public ::testing::TestWithParam<Link> {};

TEST_P(BoardSession, HealthyBoardAnswersEveryCommandTheTestsUse) {
    SimServer sim(GetParam(), vs::Scenario());
    Tester tester(GetParam(), sim);
    CIOPort& port = tester.port();
    CMcCommand& cmd = tester.command();

    ASSERT_EQ(port.Open(), 1) << port.ErrorText;
    ASSERT_TRUE(tester.AwaitAnnounce());
    // Runs once the first announcement has been taken off the line, so the read-error reply is not
    // mixed up with it.
    EXPECT_EQ(cmd.RdError(nullptr, nullptr), 1) << port.ErrorText;

    ASSERT_EQ(cmd.Reset(0), 1) << port.ErrorText;
    // The reset makes the board announce again; that byte has to be consumed before Status, or it
    // would be read as part of the reply.
    ASSERT_TRUE(tester.AwaitAnnounce()) << "no announcement after the reset";

    veltro::protocol::StatusRecord record{};
    int32_t replyCode = 0;
    ASSERT_EQ(cmd.Status(&record, &replyCode), 1) << port.ErrorText;
    // 0xE9 is 233, the code passed to FormatStatus next; after the Run below, 0x13 is 19 for the
    // same reason.
    ASSERT_EQ(replyCode, 0xE9);
    const std::string sbText = cmd.FormatStatus(233, record);
    EXPECT_EQ(sbText.find("INVALID"), std::string::npos) << sbText;
    // The start-up check wants the input supply at 5.3 V or more.
    EXPECT_GE(record.Sb.Vccin, 5.3f);
    EXPECT_LT(record.Sb.Vccin, 6.0f);

    ASSERT_EQ(cmd.Run(0x080200, "sb"), 1) << port.ErrorText;
    ASSERT_EQ(cmd.Status(&record, &replyCode), 1) << port.ErrorText;
    ASSERT_EQ(replyCode, 0x13);
    EXPECT_EQ(record.Ccb.Ccb_ID, 1234);
    const std::string ccbText = cmd.FormatStatus(19, record);
    EXPECT_NE(ccbText.find("Ccb_ID=1234\r\n"), std::string::npos) << ccbText;

    int16_t dac = 0;
    EXPECT_EQ(cmd.TestDAC(&dac), 1) << port.ErrorText;
    EXPECT_EQ(dac, 0x037F);

    uint16_t adc[32] = {};
    EXPECT_EQ(cmd.RdADC(adc), 1) << port.ErrorText;

    const uint16_t words[2] = {0x0171, 0x0E00};
    // Both buffers start at 0xEE, so a zero in errors proves that CmdI2C wrote it rather than the
    // array starting that way.
    uint8_t data[2] = {0xEE, 0xEE};
    uint8_t errors[2] = {0xEE, 0xEE};
    EXPECT_EQ(cmd.CmdI2C(0, 2, words, data, errors), 1) << port.ErrorText;
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], 0);

    FeTestResult fe{};
    EXPECT_EQ(cmd.TestFE(&fe), 1) << port.ErrorText;

    uint32_t id = 0;
    EXPECT_EQ(cmd.RdJtagId(&id), 1) << port.ErrorText;
    EXPECT_EQ(id, 0x8F404515u);

    uint8_t ttc[10] = {};
    EXPECT_EQ(cmd.RdTTCRegs(ttc), 1) << port.ErrorText;

    uint8_t fineDelay = 0;
    EXPECT_EQ(cmd.TestFineDly(&fineDelay), 1) << port.ErrorText;
    EXPECT_EQ(fineDelay, 7);

    port.Close();
    // Closing leaves Handle at -1.
    EXPECT_EQ(port.Handle, -1);
}

// Aims a fault at one command byte; the callers set how many times it fires, and the extra fields
// for the gateway refusal.
vs::Fault MakeFault(vs::Fault::Kind kind, uint8_t command) {
    vs::Fault fault;
    fault.kind = kind;
    fault.commands = {command};
    return fault;
}

TEST_P(BoardSession, BusyBoardGivesMinusOneAndTheNextRequestIsServed) {
    vs::Scenario scenario;
    vs::Fault busy = MakeFault(vs::Fault::Kind::Busy, 0x68);
    // With count 1, only the first TestDAC meets the busy fault; the second call in this test
    // expects a normal answer.
    busy.count = 1;
    scenario.faults.push_back(busy);
    SimServer sim(GetParam(), scenario);
    Tester tester(GetParam(), sim);
    ASSERT_EQ(tester.port().Open(), 1) << tester.port().ErrorText;
    ASSERT_TRUE(tester.AwaitAnnounce());

    int16_t dac = 0;
    // A busy board shows as -1 and an "Invalid data" text, unlike the 0 returned for a timeout or
    // a refusal in the tests below.
    EXPECT_EQ(tester.command().TestDAC(&dac), -1);
    EXPECT_EQ(tester.port().ErrorText, "TestDAC: Invalid data");
    EXPECT_EQ(tester.command().TestDAC(&dac), 1) << tester.port().ErrorText;
    EXPECT_EQ(dac, 0x037F);
}

TEST_P(BoardSession, SilentBoardTimesOutAndTheLinkStaysInStep) {
    vs::Scenario scenario;
    vs::Fault silent = MakeFault(vs::Fault::Kind::NoReply, 0x82);
    silent.count = 1;
    scenario.faults.push_back(silent);
    SimServer sim(GetParam(), scenario);
    Tester tester(GetParam(), sim);
    ASSERT_EQ(tester.port().Open(), 1) << tester.port().ErrorText;
    ASSERT_TRUE(tester.AwaitAnnounce());

    uint8_t fineDelay = 0;
    // A missing reply makes the call return 0 with error code 1460. The next call still gets the
    // right answer, so the link has not fallen out of step.
    EXPECT_EQ(tester.command().TestFineDly(&fineDelay), 0);
    EXPECT_EQ(tester.port().ErrorCode, 1460) << tester.port().ErrorText;
    EXPECT_EQ(tester.command().TestFineDly(&fineDelay), 1) << tester.port().ErrorText;
    EXPECT_EQ(fineDelay, 7);
}

TEST_P(BoardSession, DamagedReplyIsRefusedNotDecoded) {
    vs::Scenario scenario;
    vs::Fault damaged = MakeFault(vs::Fault::Kind::CorruptCheck, 0x68);
    damaged.count = 1;
    scenario.faults.push_back(damaged);
    SimServer sim(GetParam(), scenario);
    Tester tester(GetParam(), sim);
    ASSERT_EQ(tester.port().Open(), 1) << tester.port().ErrorText;
    ASSERT_TRUE(tester.AwaitAnnounce());

    // Starts at 0x1111 so that, on TCP, the check that the value is not 0x037F cannot pass just
    // because TestDAC left it unchanged.
    int16_t dac = 0x1111;
    const int32_t result = tester.command().TestDAC(&dac);
    if (GetParam() == Link::kSerial || GetParam() == Link::kAddressedSerial) {
        // The serial frame's CRC catches it.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(tester.port().ErrorCode, 23) << tester.port().ErrorText;
        // rfind with start position 0 only matches at the front, so this checks that the text
        // begins with that prefix and allows more after it.
        EXPECT_EQ(tester.port().ErrorText.rfind("Receive - Fail: ->23\n", 0), 0u)
            << tester.port().ErrorText;
    } else {
        // TCP carries no check word: the damaged last byte comes through.
        EXPECT_EQ(result, 1) << tester.port().ErrorText;
        EXPECT_NE(dac, 0x037F);
    }
    // On every link, the request after the damaged one gets a clean answer.
    EXPECT_EQ(tester.command().TestDAC(&dac), 1) << tester.port().ErrorText;
    EXPECT_EQ(dac, 0x037F);
}

INSTANTIATE_TEST_SUITE_P(AllLinks, BoardSession,
                         ::testing::Values(Link::kTcp, Link::kGateway, Link::kSerial,
                                           Link::kAddressedSerial),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             // Each instance is named by SimLineName. Googletest accepts only
                             // letters, digits and underscores in these names, so it must return
                             // such text for every link.
                             return std::string(SimLineName(info.param));
                         });

TEST(BoardSessionNames, LinksPrintByName) {
    // This checks the printed form of the link values, which is separate from the instance names
    // above.
    EXPECT_EQ(::testing::PrintToString(Link::kTcp), "Tcp");
    EXPECT_EQ(::testing::PrintToString(Link::kAddressedSerial), "AddressedSerial");
}

TEST(GatewaySession, RefusalReachesTheOperatorWithItsNumberAndText) {
    vs::Scenario scenario;
    vs::Fault refuse = MakeFault(vs::Fault::Kind::GatewayRefuse, 0x68);
    // The refusal's number and text are expected to come back to the caller as ErrorCode 77 and as
    // part of ErrorText.
    refuse.errorNumber = 77;
    refuse.text = "board 3 is not powered";
    refuse.count = 1;
    scenario.faults.push_back(refuse);
    SimServer sim(Link::kGateway, scenario);
    Tester tester(Link::kGateway, sim);
    ASSERT_EQ(tester.port().Open(), 1) << tester.port().ErrorText;
    ASSERT_TRUE(tester.AwaitAnnounce());

    int16_t dac = 0;
    EXPECT_EQ(tester.command().TestDAC(&dac), 0);
    EXPECT_EQ(tester.port().ErrorCode, 77);
    EXPECT_NE(tester.port().ErrorText.find("board 3 is not powered"), std::string::npos)
        << tester.port().ErrorText;
    EXPECT_EQ(tester.command().TestDAC(&dac), 1) << tester.port().ErrorText;
}

TEST(AddressedSerialSession, BoardIgnoresWritesForAnotherAddress) {
    SimServer sim(Link::kAddressedSerial, vs::Scenario());
    Tester tester(Link::kAddressedSerial, sim);
    ASSERT_EQ(tester.port().Open(), 1) << tester.port().ErrorText;
    ASSERT_TRUE(tester.AwaitAnnounce());
    // The port is already open. Only the address in the shared config changes, so the next request
    // goes out with an address that no board answers, and it times out with code 1460.
    tester.config().IDCCB = kBoardAddress + 1;

    int16_t dac = 0;
    EXPECT_EQ(tester.command().TestDAC(&dac), 0);
    EXPECT_EQ(tester.port().ErrorCode, 1460) << tester.port().ErrorText;

    // The address is read afresh at every write.
    tester.config().IDCCB = kBoardAddress;
    EXPECT_EQ(tester.command().TestDAC(&dac), 1) << tester.port().ErrorText;
    EXPECT_EQ(dac, 0x037F);
}

}  // namespace
