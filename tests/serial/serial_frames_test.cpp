// Frames on the wire: WrPkt8, the synchronous Receive, and the notification
// receivers RxPkt and RxAddr.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "serial/serial_port.h"
#include "serial_test_util.h"

namespace {

using namespace serial_test;

// Pairs a payload with the exact bytes WrPkt8 must put on the wire for it, which Receive must turn
// back into the same payload. Each wire form is a start byte, a length byte, the payload and two
// check bytes, so the length byte is the payload size plus 2.
struct KnownFrame {
    Bytes payload;
    Bytes wire;
};

// The frames every implementation of the board's line must agree on.
const KnownFrame kKnownFrames[] = {
    {{}, {0x55, 0x02, 0xD1, 0x08}},
    {{0xEA}, {0x55, 0x03, 0xEA, 0xBC, 0x09}},
    {{0x01, 0x02, 0x03}, {0x55, 0x05, 0x01, 0x02, 0x03, 0xEB, 0x11}},
};

// Each test gets a fresh line and a driver opened with 1 as OpenOn's third argument, the
// synchronous mode, where Receive and SyncRead block.
class SyncFrames : public testing::Test {
  protected:
    void SetUp() override {
        // An assertion in SetUp ends the test before its body runs, so no test runs on a
        // half-opened port.
        ASSERT_EQ(OpenOn(port, line, 1), 1) << port.ErrorText;
        // In synchronous mode SetTimeOut changes only the constant part of the read time-out. That
        // gives each read 200 ms plus the per-byte time.
        ASSERT_EQ(port.SetTimeOut(200, 0), 1);
    }
    // Receive into a 256-byte buffer.
    int Receive(uint32_t maxLen = 256) {
        // Sets a sentinel length and clears the flags, so a stale value from an earlier call
        // cannot pass as this call's result.
        len = 12345;
        errors = 0;
        return port.Receive(buf, maxLen, &len, &errors);
    }
    uint32_t Queued() {
        uint32_t n = 0;
        // The return value of GetInQueue is ignored, so a failing query reads as an empty queue.
        port.GetInQueue(&n);
        return n;
    }

    // Declared before port, so it is destroyed after it: members are destroyed in reverse order,
    // and the driver closes while its line still exists.
    LinePair line;
    CSerialPort port;
    // 256 bytes hold the largest payload, 253 bytes.
    uint8_t buf[256] = {};
    uint32_t len = 0;
    uint32_t errors = 0;
};

TEST_F(SyncFrames, WrPkt8SendsTheKnownFrames) {
    for (const auto& f : kKnownFrames) {
        // WrPkt8 returns 1 on success and 0 on refusal.
        ASSERT_EQ(port.WrPkt8(f.payload.data(), static_cast<uint32_t>(f.payload.size())), 1);
        EXPECT_EQ(Values(line.Sent(f.wire.size())), f.wire);
    }
    // Send frames in packet mode and writes raw bytes otherwise.
    ASSERT_EQ(port.Send(kKnownFrames[1].payload.data(), 1), 1);
    // The port was opened in packet mode, so one payload byte became the five-byte frame.
    EXPECT_EQ(Values(line.Sent(5)), kKnownFrames[1].wire);
    port.PktMode = 2;
    // With PktMode set to 2, the same call puts out the lone payload byte and nothing else.
    ASSERT_EQ(port.Send(kKnownFrames[1].payload.data(), 1), 1);
    EXPECT_EQ(Values(line.Sent(1)), kKnownFrames[1].payload);
}

// The length byte counts the payload plus two check bytes and must fit in one byte. So 253 is the
// largest payload: 253 + 2 = 255.
TEST_F(SyncFrames, WrPkt8TakesAtMost253Bytes) {
    Bytes payload(254);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(0x55 + i);  // 0x55 inside a frame needs no escape
    }
    ASSERT_EQ(port.WrPkt8(payload.data(), 253), 1) << port.ErrorText;
    // 1 start + 1 length + 253 payload + 2 check bytes = 257 bytes on the wire.
    const Bytes wire = Values(line.Sent(257));
    ASSERT_EQ(wire.size(), 257u);
    // The length byte of the largest frame: 253 + 2 = 0xFF.
    EXPECT_EQ(wire[1], 0xFF);
    EXPECT_EQ(wire, Frame(Bytes(payload.begin(), payload.begin() + 253)));

    // 254 would need a length of 256, which no byte holds, so the frame is refused before any byte
    // goes out.
    EXPECT_EQ(port.WrPkt8(payload.data(), 254), 0);
    EXPECT_EQ(port.ErrorCode, 1784);
    EXPECT_EQ(port.ErrorText, Text("WrPkt8 - Fail:", 1784));
    EXPECT_TRUE(line.Sent(0, 20).empty()) << "nothing of a refused frame is sent";
}

TEST_F(SyncFrames, ReceiveAcceptsTheKnownFrames) {
    for (const auto& f : kKnownFrames) {
        line.Send(f.wire);
        ASSERT_EQ(Receive(), 1) << port.ErrorText;
        EXPECT_EQ(Bytes(buf, buf + len), f.payload);
        // A successful Receive leaves no error behind from its internal reads.
        EXPECT_EQ(vp::GetLastError(), 0);
    }
    // Every byte equals the start value, so a receiver that restarted on a 0x55 inside the data
    // would lose this frame.
    Bytes big(253, 0x55);
    line.Send(Frame(big));
    ASSERT_EQ(Receive(), 1) << port.ErrorText;
    EXPECT_EQ(len, 253u);
}

TEST_F(SyncFrames, ReceiveTakesExactlyMaxLen) {
    line.Send(Frame({1, 2, 3}));
    ASSERT_EQ(Receive(3), 1);
    EXPECT_EQ(len, 3u);

    line.Send(Frame({1, 2, 3}));
    // The 3-byte payload does not fit in 2, so the call fails with 122 and returns nothing.
    EXPECT_EQ(Receive(2), 0);
    EXPECT_EQ(port.ErrorCode, 122);
    EXPECT_EQ(port.ErrorText, Text("Receive - Fail:", 122));
    EXPECT_EQ(errors, 0u) << "a too long frame sets no frame flag";
    // The frame is 7 bytes. 2 were read, so the payload and check bytes (5) are still queued, and
    // the caller has to drain them.
    EXPECT_EQ(Queued(), 5u) << "start and length consumed, the rest left queued";
}

TEST_F(SyncFrames, LengthBytesBelowTwoAreRefused) {
    for (uint8_t l : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(l));
        line.Send({0x55, l, 0xAA, 0xBB});
        // Even a caller that takes any length must not get a wrapped size.
        len = 0;
        // With length byte 0 the payload size would be 0 - 2, which wraps to 0xFFFFFFFE as an
        // unsigned value and passes this maxLen. The test shows the call refuses instead.
        EXPECT_EQ(port.Receive(buf, 0xFFFFFFFFu, &len, &errors), 0);
        EXPECT_EQ(port.ErrorCode, 122);
        EXPECT_EQ(len, 0u);
        // Only the start and length bytes were taken, so 0xAA and 0xBB remain.
        EXPECT_EQ(Queued(), 2u);
        uint8_t rest[2];
        // Drains the two leftover bytes so the next iteration starts on an empty queue.
        port.SyncRead(rest, 2, nullptr, nullptr, nullptr);
    }
}

TEST_F(SyncFrames, FlippedBitFailsTheCrc) {
    Bytes frame = Frame({0x10, 0x20, 0x30});
    // Index 3 is the second payload byte: start, length, 0x10, then 0x20, which becomes 0x24.
    frame[3] ^= 0x04;
    line.Send(frame);
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(port.ErrorCode, 23);
    EXPECT_EQ(port.ErrorText, Text("Receive - Fail:", 23));
    EXPECT_EQ(errors, SER_ERR_CRC);
    // Unlike a frame that is too long, a frame that fails the check is read to its end.
    EXPECT_EQ(Queued(), 0u) << "the whole frame is consumed";
}

TEST_F(SyncFrames, StrayByteBeforeAFrame) {
    line.Send(Concat({0x00}, Frame({0x42})));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(port.ErrorCode, 13);
    EXPECT_EQ(port.ErrorText, Text("Receive - Fail:", 13));
    // The stray byte sets the missing-start flag and fails the call on its own, before the frame
    // is looked at.
    EXPECT_EQ(errors, SER_ERR_NOSTART);
    // The stray byte alone was consumed; the frame behind it is intact.
    ASSERT_EQ(Receive(), 1) << port.ErrorText;
    EXPECT_EQ(Bytes(buf, buf + len), Bytes{0x42});
}

TEST_F(SyncFrames, NothingComingTimesOutAndKeepsTheCallersTimeOut) {
    ASSERT_EQ(port.SetTimeOut(40, 0), 1);
    const auto start = Clock::now();
    // With nothing queued, the call fails once the caller's 40 ms time-out has passed.
    EXPECT_EQ(Receive(), 0);
    EXPECT_GE(MsSince(start), 40);
    EXPECT_EQ(port.ErrorCode, 1460);
    // The failure reaches the caller with SyncRead's text, so Receive passes its inner read's
    // error through.
    EXPECT_EQ(port.ErrorText, Text("SyncRead Error:", 1460));
    uint32_t ms = 0;
    // Receive changes the read time-out while it reads a frame. Reading it back checks that the
    // caller's constant is restored.
    ASSERT_EQ(port.GetTimeOut(&ms), 1);
    EXPECT_EQ(ms, 40u);
}

TEST_F(SyncFrames, FrameStoppingMidwayTimesOutAfterTheFrameBudget) {
    ASSERT_EQ(port.SetTimeOut(40, 0), 1);
    // The length promises 5 more bytes after the length byte, but only one payload byte arrives.
    line.Send({0x55, 0x05, 0x01});
    const auto start = Clock::now();
    EXPECT_EQ(Receive(), 0);
    // 100 ms + 5 character times (1 ms each at 38400 baud).
    EXPECT_GE(MsSince(start), 100);
    // The upper bound shows the half frame ends the call instead of leaving it waiting.
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(port.ErrorText, Text("SyncRead Error:", 1460));
    uint32_t ms = 0;
    ASSERT_EQ(port.GetTimeOut(&ms), 1);
    EXPECT_EQ(ms, 40u) << "the caller's time-out is back";
}

TEST_F(SyncFrames, PacedBytesCountAgainstTheFrameBudget) {
    struct Case {
        int perByteMs;
        bool received;
    };
    // The 6 bytes after the start byte get 100 ms + 5 character times: 105
    // ms. At 8 ms a byte they need 48 ms; at 80 ms a byte 480 ms, so even a
    // read that begins 300 ms late, with some bytes already there, misses.
    for (const Case c : {Case{8, true}, Case{80, false}}) {
        SCOPED_TRACE(c.perByteMs);
        // Pacing on the board's end delays each byte it sends by perByteMs.
        line.pair.SetPacing(vp::LineEnd::kB, std::chrono::milliseconds(c.perByteMs));
        line.Send(Frame({1, 2, 3}));
        // With 80 ms per byte, at least some of the 6 bytes still have to arrive after the 105 ms
        // budget starts.
        EXPECT_EQ(Receive(), c.received ? 1 : 0) << port.ErrorText;
        if (!c.received) {
            EXPECT_EQ(port.ErrorCode, 1460);
        }
        // Let the rest of a failed frame arrive and drop it.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * c.perByteMs));
        uint8_t drain[8];
        // At most the whole 7-byte frame can be left, which fits the 8-byte drain buffer.
        port.SyncRead(drain, Queued(), nullptr, nullptr, nullptr);
    }
}

TEST_F(SyncFrames, LineErrorFailsOnceThenTheFrameIsRead) {
    line.Send(Frame({9}));
    // The error is put on the driver's end of the line after the frame is queued, so it is seen
    // before the frame.
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeFrame);
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(port.ErrorText, Text("Rx Error:", 1117));
    // The flags from the line error are handed back in errors as they were injected.
    EXPECT_EQ(errors, vp::kCeFrame);
    // The error is reported once and then cleared. The queued frame was not touched and is read
    // whole.
    ASSERT_EQ(Receive(), 1) << port.ErrorText;
    EXPECT_EQ(Bytes(buf, buf + len), Bytes{9});
}

// The notification receivers, called directly with the queued count (the
// sink's notifications are left in the queue, never dispatched).
class AsyncFrames : public testing::Test {
  protected:
    // 0 as the mode opens the asynchronous driver, whose frames come out through RxPkt and RxAddr
    // rather than Receive.
    void SetUp() override { ASSERT_EQ(OpenOn(port, line, 0), 1) << port.ErrorText; }
    // Sends the bytes and waits until the driver's line has them all.
    uint32_t Deliver(const Bytes& bytes) {
        line.Send(bytes);
        uint32_t n = 0;
        // Polls for about 200 ms at most. If bytes are still missing it returns the smaller count,
        // so the receiver is called with what is actually queued.
        for (int i = 0; i < 200; ++i) {
            port.GetInQueue(&n);
            if (n >= bytes.size()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return n;
    }

    LinePair line;
    // Records every notification (CommError, Dump, Packet and the error and time-out calls) with
    // its arguments.
    RecordingPort port;
};

TEST_F(AsyncFrames, JunkThenAFrame) {
    port.RxPkt(Deliver(Concat({0x01, 0x02, 0x03}, Frame({0xEA}))));
    // The junk is reported once as a missing start, then dumped whole, before the frame that
    // follows it is handed on.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"CommError", "Dump", "Packet"}));
    EXPECT_EQ(port.commErrors, std::vector<uint32_t>{SER_ERR_NOSTART});
    EXPECT_EQ(port.dumps, std::vector<Bytes>{Bytes({0x01, 0x02, 0x03})});
    EXPECT_EQ(port.packets, std::vector<Bytes>{Bytes{0xEA}});
    // After a whole frame the receiver is waiting for a start byte again.
    EXPECT_EQ(port.RxState, RXSTART);
}

TEST_F(AsyncFrames, LongJunkIsDumpedInFullBuffers) {
    const Bytes junk(300, 0xAA);
    port.RxPkt(Deliver(Concat(junk, Frame({7}))));
    EXPECT_EQ(port.commErrors, std::vector<uint32_t>{SER_ERR_NOSTART});
    ASSERT_EQ(port.dumps.size(), 2u);
    // Junk is dumped in pieces of RxBufSize, 260 bytes: 300 bytes come out as 260 and then 40,
    // with a single error for the whole run.
    EXPECT_EQ(port.dumps[0], Bytes(260, 0xAA));
    EXPECT_EQ(port.dumps[1], Bytes(40, 0xAA));
    EXPECT_EQ(port.packets, std::vector<Bytes>{Bytes{7}});
}

TEST_F(AsyncFrames, TwoFramesInOneCall) {
    port.RxPkt(Deliver(Concat(Frame({}), Frame({1, 2, 3}))));
    // An empty payload is still a frame, and both frames come out of one call.
    EXPECT_EQ(port.packets, (std::vector<Bytes>{Bytes{}, Bytes{1, 2, 3}}));
    EXPECT_TRUE(port.commErrors.empty());
}

TEST_F(AsyncFrames, FrameSplitOverNotifications) {
    const Bytes frame = Frame({5, 6, 7, 8});
    // The first 4 bytes are the start, the length and two payload bytes, not enough for a packet.
    port.RxPkt(Deliver(Bytes(frame.begin(), frame.begin() + 4)));
    EXPECT_TRUE(port.packets.empty());
    // The half-read frame's state is kept in the port between calls, so the next notification can
    // finish it.
    EXPECT_EQ(port.RxState, RXDATA);
    port.RxPkt(Deliver(Bytes(frame.begin() + 4, frame.end())));
    EXPECT_EQ(port.packets, std::vector<Bytes>{Bytes({5, 6, 7, 8})});
}

TEST_F(AsyncFrames, BadCrcDumpsTheWholeFrame) {
    Bytes frame = Frame({1, 2});
    // Changes the last check byte, so only the check fails.
    frame.back() ^= 1;
    port.RxPkt(Deliver(frame));
    EXPECT_EQ(port.calls, (std::vector<std::string>{"CommError", "Dump"}));
    EXPECT_EQ(port.commErrors, std::vector<uint32_t>{SER_ERR_CRC});
    // The whole frame is dumped as it arrived, start byte included, and no Packet is sent.
    EXPECT_EQ(port.dumps, std::vector<Bytes>{frame});
}

TEST_F(AsyncFrames, LengthBelowTwoIsAFramingError) {
    for (uint8_t l : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(l));
        // The port persists across iterations, so each pass starts its records empty.
        port.calls.clear();
        port.dumps.clear();
        port.packets.clear();
        // Enough bytes after the bad length to run far past the buffer if
        // the length were taken as a count.
        const Bytes tail(300, 0x11);
        // Sends 0x55, the bad length, 300 bytes of 0x11, then a valid frame.
        port.RxPkt(Deliver(Concat(Concat({0x55, l}, tail), Frame({0x33}))));
        EXPECT_EQ(port.calls.front(), "CommError");
        ASSERT_FALSE(port.dumps.empty());
        EXPECT_EQ(port.dumps[0][0], 0x55);
        EXPECT_EQ(port.dumps[0][1], l);
        size_t dumped = 0;
        for (const auto& d : port.dumps) {
            EXPECT_LE(d.size(), 260u);
            dumped += d.size();
        }
        // 2 header bytes + 300 tail bytes = 302, all of it dumped in pieces no larger than the
        // 260-byte buffer. The valid frame after it still comes through.
        EXPECT_EQ(dumped, 302u);
        EXPECT_EQ(port.packets, std::vector<Bytes>{Bytes{0x33}});
    }
}

// On an addressed line (the driver on space parity) the board's side sends
// address frames with mark parity: their bytes arrive marked.
struct Piece {
    Bytes bytes;
    // Whether the board sends these bytes with mark parity rather than space parity.
    bool marked;
};

struct MixedCase {
    const char* name;
    // Parity is set per piece, and all pieces are queued before the receiver runs once.
    std::vector<Piece> pieces;  // sent in order, then received in one call
    std::vector<Bytes> packets;
    std::vector<Bytes> dumps;
};

TEST(AsyncMixedFrames, EachFrameIsHandedOnAndAMarkedByteResynchronises) {
    const Bytes data = Frame({0xEA});
    const Bytes address = AddressFrame(0xFFFF);
    // The length byte promises 6 payload bytes, but only 2 follow.
    const Bytes cut = {0x55, 0x08, 0x01, 0x02};  // a data frame that stops
    const MixedCase cases[] = {
        {"two address frames",
         {{address, true}, {AddressFrame(0x0001), true}},
         {{0xFF, 0xFF}, {0x00, 0x01}},
         {}},
        {"address then data", {{address, true}, {data, false}}, {{0xFF, 0xFF}, {0xEA}}, {}},
        {"data then address", {{data, false}, {address, true}}, {{0xEA}, {0xFF, 0xFF}}, {}},
        {"a cut data frame, then address and data",
         {{cut, false}, {address, true}, {data, false}},
         {{0xFF, 0xFF}, {0xEA}},
         {cut}},
        {"a cut address frame, then data",
         {{Bytes(address.begin(), address.begin() + 3), true}, {data, false}},
         {{0xEA}},
         {Bytes(address.begin(), address.begin() + 3)}},
    };
    for (const MixedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new line and port for each case, so no receive state carries over from the case
        // before.
        LinePair line;
        RecordingPort port;
        // Asynchronous, in packet mode, with parity given as 'd'.
        ASSERT_EQ(OpenOn(port, line, 0, 1, 'd'), 1) << port.ErrorText;
        size_t total = 0;
        for (const Piece& p : c.pieces) {
            // Parity is part of the line settings, so the board's settings are read, changed and
            // written back before each piece.
            vp::LineSettings s;
            ASSERT_TRUE(line.board->GetSettings(&s));
            s.parity = p.marked ? vp::Parity::kMark : vp::Parity::kSpace;
            ASSERT_TRUE(line.board->SetSettings(s));
            line.Send(p.bytes);
            total += p.bytes.size();
        }
        uint32_t n = 0;
        // Waits up to about 800 ms for every byte sent to be queued at the driver.
        for (int i = 0; i < 400 && n < total; ++i) {
            ASSERT_EQ(port.GetInQueue(&n), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(n, total);
        // The sink calls RxAddr for a notification whose only error is parity.
        port.RxAddr(n);
        EXPECT_EQ(port.packets, c.packets);
        EXPECT_EQ(port.dumps, c.dumps);
        // A sentinel, so a failing query cannot pass as an empty queue.
        uint32_t left = 99;
        ASSERT_EQ(port.GetInQueue(&left), 1);
        EXPECT_EQ(left, 0u) << "a frame was left for a later notification";
        // Every case must consume all its bytes in the one call and end waiting for a start byte.
        EXPECT_EQ(port.RxState, RXSTART);
    }
}

// Fixes the helper's output so that the mixed-frame cases rest on known bytes.
TEST(AddressFrameTest, KnownAddressFrames) {
    EXPECT_EQ(AddressFrame(0xFFFF), (Bytes{0x55, 0xFF, 0xFF, 0xA8, 0x31}));
    EXPECT_EQ(AddressFrame(0x0001), (Bytes{0x55, 0x00, 0x01, 0xA5, 0x1F}));
}

}  // namespace
