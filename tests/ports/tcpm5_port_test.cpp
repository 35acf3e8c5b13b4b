#include "ports/tcpm5_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "support/loopback_peer.h"

namespace vp = veltro::platform;
using veltro::test::LoopbackPeer;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kAccepted(9, 0x00);

// A status record: status, number, text length and text.
// `announced` < 0: the text's own length.
Bytes Status(uint8_t status, uint32_t number, const std::string& text, int64_t announced = -1) {
    const auto length = static_cast<uint32_t>(announced < 0 ? text.size() : announced);
    Bytes r = {status};
    for (uint32_t v : {number, length}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            r.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    r.insert(r.end(), text.begin(), text.end());
    return r;
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A gateway port connected to a peer that plays `script`.
struct Gateway {
    Gateway(std::vector<LoopbackPeer::Step> script, int timeoutMs) : peer(std::move(script)) {
        cfg.RemoteHost = "127.0.0.1";
        cfg.RemotePort = peer.Port();
        cfg.TcpTimeout = timeoutMs;
        EXPECT_EQ(port.Open(), 1) << port.ErrorText;
    }
    LoopbackPeer peer;
    PortConfig cfg;
    CIOPort_TCPM5 port{&cfg};
};

}  // namespace

TEST(TcpM5Write, SendsTheRequestAndTakesTheGatewayAnswer) {
    Gateway gw({LoopbackPeer::Read(11), LoopbackPeer::Send(kAccepted)}, 5000);
    gw.port.ErrorCode = 77;
    gw.port.ErrorText = "an earlier failure";
    const uint8_t command = 0xEA;
    EXPECT_EQ(gw.port.Write(&command, 1), 1) << gw.port.ErrorText;
    ASSERT_TRUE(gw.peer.WaitDone());
    EXPECT_EQ(gw.peer.Received(),
              (Bytes{0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0xEC, 0x00, 0xEA}));
    EXPECT_EQ(gw.port.ErrorCode, 0);
    EXPECT_EQ(gw.port.ErrorText, "");
}

TEST(TcpM5Write, EmptyCommandIsNotHeldBack) {
    Gateway gw({LoopbackPeer::Read(10), LoopbackPeer::Send(kAccepted)}, 1000);
    EXPECT_EQ(gw.port.Write(nullptr, 0), 1) << gw.port.ErrorText;
    EXPECT_EQ(gw.peer.Received(),
              (Bytes{0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x02, 0xEC, 0x00}));
}

TEST(TcpM5Write, GatewayAnswers) {
    struct Case {
        const char* name;
        Bytes record;
        int32_t result;
        int32_t code;
        std::string text;
    };
    const std::string longest(2047, 'x');
    const Case cases[] = {
        {"refused", Status(0x01, 5, "busy"), 0, 5, "busy"},
        {"accepted with a note", Status(0x00, 7, "note"), 1, 7, "note"},
        {"text cut at its first NUL", Status(0x02, 9, std::string("ab\0cd", 5)), 0, 9, "ab"},
        {"longest text", Status(0x00, 0, longest), 1, 0, longest},
        {"text length 2048", Status(0x01, 5, "", 2048), 0, 13,
         vp::FormatErrorText("CIOPort_TCPM5::Read SIZE Fail", 13)},
        {"text length 0xFFFFFFFF", Status(0x01, 5, "", 0xFFFFFFFF), 0, 13,
         vp::FormatErrorText("CIOPort_TCPM5::Read SIZE Fail", 13)},
        {"text incomplete", Status(0x01, 5, "abcd", 10), 0, 13,
         vp::FormatErrorText("CIOPort_TCPM5::Read Fail", 13)},
        {"status record cut short",
         {0x00, 0x00, 0x00},
         0,
         vp::kErrTimeout,
         vp::FormatErrorText("CIOPort_TCPM5::Read Fail", vp::kErrTimeout)},
        {"no answer",
         {},
         0,
         vp::kErrTimeout,
         vp::FormatErrorText("CIOPort_TCPM5::Read Fail", vp::kErrTimeout)},
    };
    for (const Case& c : cases) {
        Gateway gw({LoopbackPeer::Read(11), LoopbackPeer::Send(c.record)}, 150);
        const uint8_t command = 0xEA;
        EXPECT_EQ(gw.port.Write(&command, 1), c.result) << c.name;
        EXPECT_EQ(gw.port.ErrorCode, c.code) << c.name;
        EXPECT_EQ(gw.port.ErrorText, c.text) << c.name;
    }
}

TEST(TcpM5Write, BadGatewayTextIsLeftInTheSocket) {
    // A failed status record is not drained: what follows its header stays.
    struct Case {
        const char* name;
        Bytes record;
        uint32_t left;
    };
    const Case cases[] = {
        {"text length 2048", Status(0x00, 5, "abcd", 2048), 4},
        {"text incomplete", Status(0x00, 5, "abcd", 10), 4},
    };
    for (const Case& c : cases) {
        Gateway gw({LoopbackPeer::Read(11), LoopbackPeer::Send(c.record)}, 150);
        const uint8_t command = 0xEA;
        EXPECT_EQ(gw.port.Write(&command, 1), 0) << c.name;
        EXPECT_EQ(gw.port.ErrorCode, vp::kErrInvalidData) << c.name;
        uint32_t waiting = 0;
        ASSERT_EQ(gw.port.GetInQueue(&waiting), 1) << gw.port.ErrorText;
        EXPECT_EQ(waiting, c.left) << c.name;
    }
}

TEST(TcpM5Write, RefusesLengthsTheRequestCannotCarry) {
    Gateway gw({}, 150);
    const Bytes big(70000, 0x11);
    for (const int32_t length : {-1, 65536, 70000}) {
        EXPECT_EQ(gw.port.Write(big.data(), length), 0) << length;
        EXPECT_EQ(gw.port.ErrorCode, vp::kErrInvalidParameter);
        EXPECT_EQ(gw.port.ErrorText, vp::FormatErrorText("Send Fail:", vp::kErrInvalidParameter));
    }
}

TEST(TcpM5Read, ReturnsThePayload) {
    struct Case {
        Bytes wire;
        Bytes payload;
    };
    const Case cases[] = {
        {{0x02, 0xFC, 0xF8}, {0xFC, 0xF8}},
        {{0x00}, {}},
    };
    for (const Case& c : cases) {
        Gateway gw({LoopbackPeer::Send(c.wire)}, 1000);
        Bytes buf(256, 0xEE);
        int32_t count = -1;
        EXPECT_EQ(gw.port.Read(buf.data(), 256, &count, 0), 1) << gw.port.ErrorText;
        ASSERT_EQ(count, static_cast<int32_t>(c.payload.size()));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), c.payload);
    }
}

TEST(TcpM5Read, ReplyOverMaxLengthReadsMaxLengthThenDrainsOneChunk) {
    // Length byte 200 with 200 payload bytes, and 300 bytes more behind it.
    Bytes wire = {200};
    for (int i = 0; i < 200 + 300; ++i) {
        wire.push_back(static_cast<uint8_t>(i));
    }
    Gateway gw({LoopbackPeer::Send(wire)}, 500);
    Bytes buf(100);  // exactly maxLength: any overrun is caught by the sanitizer
    int32_t count = 0;
    EXPECT_EQ(gw.port.Read(buf.data(), 100, &count, 0), 0);
    EXPECT_EQ(gw.port.ErrorCode, vp::kErrMoreData);
    EXPECT_EQ(gw.port.ErrorText, vp::FormatErrorText("Receive - Fail:", vp::kErrMoreData));
    EXPECT_EQ(count, 100);
    EXPECT_EQ(buf, Bytes(wire.begin() + 1, wire.begin() + 101));
    // 400 bytes were left after the 100 read; the drain took one chunk of 256.
    uint32_t waiting = 0;
    ASSERT_EQ(gw.port.GetInQueue(&waiting), 1);
    EXPECT_EQ(waiting, 144u);
}

TEST(TcpM5Read, FailedReadDrainsALateReply) {
    // The reply comes after the time limit, while the failed read drains:
    // it is thrown away, so the next reply is read cleanly. The peer's
    // clock starts when it has the request, just before the read begins.
    // The read fails at 1000 ms and the drain looks until 2000 ms: the
    // reply at 1400 ms leaves 400 ms either way for a busy machine.
    Gateway gw({LoopbackPeer::Read(11), LoopbackPeer::Send(kAccepted), LoopbackPeer::Pause(1400),
                LoopbackPeer::Send({0x02, 0xFC, 0xF8}), LoopbackPeer::Pause(1000),
                LoopbackPeer::Send({0x01, 0xAA})},
               1000);
    const uint8_t command = 0xEA;
    ASSERT_EQ(gw.port.Write(&command, 1), 1) << gw.port.ErrorText;
    Bytes buf(256);
    int32_t count = 0;
    EXPECT_EQ(gw.port.Read(buf.data(), 256, &count, 0), 0);
    EXPECT_EQ(gw.port.ErrorCode, vp::kErrTimeout);
    EXPECT_EQ(gw.port.ErrorText, vp::FormatErrorText("CIOPort_TCPM5::Read Fail", vp::kErrTimeout));
    EXPECT_EQ(gw.port.Read(buf.data(), 256, &count, 5000), 1) << gw.port.ErrorText;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), Bytes{0xAA});
}

// The drain looks one 100 ms step after it starts: a late reply whose pieces
// all come within that step is thrown away whole. A run in which the peer
// (delayed by a busy machine) sent its last piece too late to say anything
// is played again.
constexpr int kDrainAttempts = 5;
constexpr auto kWithinFirstStep = std::chrono::milliseconds(85);

// The times of the peer's first `n` sends, waiting (bounded) for them.
std::vector<std::chrono::steady_clock::time_point> SendTimes(const LoopbackPeer& peer, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto sent = peer.SendTimes();
    while (sent.size() < n && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sent = peer.SendTimes();
    }
    return sent;
}

TEST(TcpM5Drain, ALateReplyInPiecesIsDrainedWhole) {
    for (int attempt = 0; attempt < kDrainAttempts; ++attempt) {
        // The peer takes the request, accepts it, and the reply comes late
        // as 02, then FC F8 20 ms later; a clean reply follows much later.
        Gateway gw(
            {LoopbackPeer::Read(11), LoopbackPeer::Send(kAccepted), LoopbackPeer::Pause(10),
             LoopbackPeer::Send({0x02}), LoopbackPeer::Pause(20), LoopbackPeer::Send({0xFC, 0xF8}),
             LoopbackPeer::Pause(600), LoopbackPeer::Send({0x01, 0xAA})},
            300);
        const uint8_t command = 0xEA;
        ASSERT_EQ(gw.port.Write(&command, 1), 1) << gw.port.ErrorText;
        const auto drainStart = std::chrono::steady_clock::now();
        gw.port.DrainInput();
        const auto sent = SendTimes(gw.peer, 3);
        ASSERT_GE(sent.size(), 3u) << gw.peer.Problem();
        if (sent[2] - drainStart > kWithinFirstStep) {
            continue;
        }
        uint32_t left = 99;
        ASSERT_EQ(gw.port.GetInQueue(&left), 1);
        EXPECT_EQ(left, 0u) << "a piece of the late reply was left";
        Bytes buf(256);
        int32_t count = 0;
        EXPECT_EQ(gw.port.Read(buf.data(), 256, &count, 2000), 1) << gw.port.ErrorText;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), Bytes{0xAA});
        return;
    }
    ADD_FAILURE() << "the peer never sent its pieces in time in " << kDrainAttempts << " runs";
}

TEST(TcpM5Drain, TheTailOfAnOversizedReplyIsDrainedWhole) {
    for (int attempt = 0; attempt < kDrainAttempts; ++attempt) {
        // A 200-byte reply read with maxLength 100: its tail comes in two
        // pieces of 50, 20 ms apart.
        Bytes head = {200};
        head.resize(101, 0x11);
        Gateway gw(
            {LoopbackPeer::Send(head), LoopbackPeer::Pause(20), LoopbackPeer::Send(Bytes(50, 0x22)),
             LoopbackPeer::Pause(20), LoopbackPeer::Send(Bytes(50, 0x33)), LoopbackPeer::Pause(600),
             LoopbackPeer::Send({0x01, 0xAA})},
            300);
        Bytes buf(100);
        int32_t count = 0;
        EXPECT_EQ(gw.port.Read(buf.data(), 100, &count, 0), 0);
        EXPECT_EQ(gw.port.ErrorCode, vp::kErrMoreData);
        EXPECT_EQ(count, 100);
        const auto sent = SendTimes(gw.peer, 3);
        ASSERT_GE(sent.size(), 3u) << gw.peer.Problem();
        // The drain began after the head had come, so before sent[0] + this.
        if (sent[2] - sent[0] > kWithinFirstStep) {
            continue;
        }
        uint32_t left = 99;
        ASSERT_EQ(gw.port.GetInQueue(&left), 1);
        EXPECT_EQ(left, 0u) << "the tail of the reply was left in the socket";
        Bytes next(256);
        EXPECT_EQ(gw.port.Read(next.data(), 256, &count, 2000), 1) << gw.port.ErrorText;
        EXPECT_EQ(Bytes(next.begin(), next.begin() + count), Bytes{0xAA});
        return;
    }
    ADD_FAILURE() << "the peer never sent its pieces in time in " << kDrainAttempts << " runs";
}

TEST(TcpM5Drain, LooksOnlyAfterAWholeStepAndGivesUpAfterTimeoutMs) {
    struct Case {
        int timeoutMs;
        long long atLeastMs;
    };
    // At least one step even with no time limit at all.
    for (const Case c : {Case{0, 100}, Case{250, 250}}) {
        Gateway gw({}, c.timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        gw.port.DrainInput();
        EXPECT_GE(MsSince(start), c.atLeastMs) << c.timeoutMs;
        EXPECT_LT(MsSince(start), 10000) << c.timeoutMs;
    }
}

TEST(TcpM5Read, NoReplyFailsAfterBothLimitsAndTheDrain) {
    Gateway gw({}, 200);
    Bytes buf(256);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gw.port.Read(buf.data(), 256, nullptr, 100), 0);
    // 300 ms for the length byte, then up to 200 ms of draining.
    EXPECT_GE(MsSince(start), 490);
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_EQ(gw.port.ErrorCode, vp::kErrTimeout);
    EXPECT_EQ(gw.port.ErrorText, vp::FormatErrorText("CIOPort_TCPM5::Read Fail", vp::kErrTimeout));
    EXPECT_EQ(gw.port.TimeoutMs, 200u);
}

TEST(TcpM5Read, PayloadHasOnlyTcpTimeoutAndIsDrainedWhenLate) {
    // The length byte comes at once; the payload after TcpTimeout (600) but
    // well within TcpTimeout + the caller's 1000. It must fail, and the
    // late payload must be thrown away so the next reply is read cleanly.
    // The payload read fails at 600 ms and the drain looks until 1200 ms:
    // the payload at 900 ms leaves 300 ms either way.
    Gateway gw({LoopbackPeer::Read(11), LoopbackPeer::Send(kAccepted), LoopbackPeer::Send({0x02}),
                LoopbackPeer::Pause(900), LoopbackPeer::Send({0xFC, 0xF8}),
                LoopbackPeer::Pause(1000), LoopbackPeer::Send({0x01, 0xAA})},
               600);
    const uint8_t command = 0xEA;
    ASSERT_EQ(gw.port.Write(&command, 1), 1) << gw.port.ErrorText;
    Bytes buf(256);
    int32_t count = -1;
    EXPECT_EQ(gw.port.Read(buf.data(), 256, &count, 1000), 0);
    EXPECT_EQ(gw.port.ErrorCode, vp::kErrTimeout);
    EXPECT_EQ(gw.port.ErrorText, vp::FormatErrorText("CIOPort_TCPM5::Read Fail", vp::kErrTimeout));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(gw.port.Read(buf.data(), 256, &count, 5000), 1) << gw.port.ErrorText;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), Bytes{0xAA});
}

TEST(TcpM5Read, LengthByteMayTakeTheCallersTimeOnTop) {
    Gateway gw({LoopbackPeer::Pause(350), LoopbackPeer::Send({0x01, 0x42})}, 300);
    Bytes buf(256);
    int32_t count = 0;
    EXPECT_EQ(gw.port.Read(buf.data(), 256, &count, 200), 1) << gw.port.ErrorText;
    EXPECT_EQ(count, 1);
}

TEST(TcpM5Read, GatewayCloseEndsTheReadAtOnce) {
    for (const Bytes& sent : {Bytes{}, Bytes{0x05, 0x01, 0x02}}) {
        Gateway gw({LoopbackPeer::Send(sent), LoopbackPeer::Pause(20), LoopbackPeer::Close()},
                   30000);
        Bytes buf(256);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(gw.port.Read(buf.data(), 256, nullptr, 1000), 0);
        EXPECT_LT(MsSince(start), 10000);
        EXPECT_EQ(gw.port.ErrorCode, vp::kErrBrokenPipe) << sent.size();
        EXPECT_EQ(gw.port.ErrorText,
                  vp::FormatErrorText("CIOPort_TCPM5::Read Receive Fail", vp::kErrBrokenPipe));
    }
}

TEST(TcpM5Exchange, WriteThenRead) {
    Gateway gw({LoopbackPeer::Read(11), LoopbackPeer::Send(kAccepted), LoopbackPeer::Pause(30),
                LoopbackPeer::Send({0x02, 0xFC, 0xF8})},
               1000);
    const uint8_t command = 0xEA;
    ASSERT_EQ(gw.port.Write(&command, 1), 1) << gw.port.ErrorText;
    Bytes buf(256);
    int32_t count = 0;
    ASSERT_EQ(gw.port.Read(buf.data(), 256, &count, 1000), 1) << gw.port.ErrorText;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), (Bytes{0xFC, 0xF8}));
}
