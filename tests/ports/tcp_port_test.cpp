/*
 * Exercises the TCP ports against LoopbackPeer, a local peer that plays a scripted list of Read,
 * Send, Pause and Close steps. The first part checks CIOPort_TCP alone: the frame it writes, how
 * Read takes a frame apart and where it stops on bad framing, its time limits and a peer hang-up.
 * The rest runs each check on both CIOPort_TCP and CIOPort_TCPM5 through kKinds and the
 * TcpPortCore they share, covering opening and its failures, time-out bounds, draining before a
 * command and stopping a read. A new peer is made for each case, so no connection carries over
 * between cases.
 */
#include "ports/tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/system_error.h"
#include "ports/tcpm5_port.h"
#include "support/bounded_call.h"
#include "support/loopback_peer.h"

namespace vp = veltro::platform;
using veltro::test::LoopbackPeer;
using veltro::test::UnusedLoopbackPort;
using Bytes = std::vector<uint8_t>;

namespace {

// Points the configuration at loopback and passes timeoutMs into TcpTimeout as given, so
// out-of-range values can be tested.
PortConfig ConfigFor(uint16_t port, int timeoutMs) {
    PortConfig cfg;
    cfg.RemoteHost = "127.0.0.1";
    cfg.RemotePort = port;
    cfg.TcpTimeout = timeoutMs;
    return cfg;
}

int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Builds the plain-TCP framing: two 0x55 bytes, a two-byte word, a big-endian four-byte total
// counting the 12 header bytes plus the payload, a four-byte word, then the payload. For payload
// {0xEA} the total is 13, written 00 00 00 0D; the default words match what the port writes.
Bytes Frame(const Bytes& payload, Bytes word = {0xFF, 0xFF}, Bytes word2 = {0, 0, 0x07, 0xD0}) {
    const uint32_t total = static_cast<uint32_t>(payload.size()) + 12;
    Bytes f = {0x55, 0x55};
    f.insert(f.end(), word.begin(), word.end());
    // Shifts of 24, 16, 8 and 0 put the most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        f.push_back(static_cast<uint8_t>(total >> shift));
    }
    f.insert(f.end(), word2.begin(), word2.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A plain TCP port connected to a peer that plays `script`.
struct Link {
    // peer, cfg and port must stay in this order, since cfg needs peer.Port(), port needs &cfg,
    // and members are built in declaration order. An Open failure is reported but does not stop
    // the case.
    Link(std::vector<LoopbackPeer::Step> script, int timeoutMs)
        : peer(std::move(script)), cfg(ConfigFor(peer.Port(), timeoutMs)), port(&cfg) {
        EXPECT_EQ(port.Open(), 1) << port.ErrorText;
    }
    LoopbackPeer peer;
    PortConfig cfg;
    CIOPort_TCP port;
};

// Waits until `n` bytes are waiting in the port (bounded).
uint32_t WaitInQueue(CIOPort& port, uint32_t n) {
    uint32_t count = 0;
    for (int i = 0; i < 200 && port.GetInQueue(&count) && count < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count;
}

}  // namespace

TEST(TcpPortWrite, SendsTheFrame) {
    struct Case {
        Bytes command;
        Bytes wire;
    };
    // Counts 0 to 255, so any byte out of place in the copy shows.
    Bytes big(256);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i);
    }
    const Case cases[] = {
        {{0xEA}, {0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x07, 0xD0, 0xEA}},
        // An empty command is a bare header.
        {{}, {0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x07, 0xD0}},
        {big, Frame(big)},
    };
    for (const Case& c : cases) {
        // The peer reads exactly the expected wire size, and WaitDone confirms that it got that
        // many bytes.
        Link link({LoopbackPeer::Read(static_cast<uint32_t>(c.wire.size()))}, 1000);
        EXPECT_EQ(link.port.Write(c.command.data(), static_cast<int32_t>(c.command.size())), 1);
        ASSERT_TRUE(link.peer.WaitDone()) << c.command.size();
        EXPECT_EQ(link.peer.Problem(), "");
        EXPECT_EQ(link.peer.Received(), c.wire) << c.command.size();
    }
}

// With an empty script the peer never reads, so the socket buffers fill and a 16 MiB write must
// give up with kWsaTimedOut well within 10 s.
TEST(TcpPortWrite, ShortSendFailsAtOnce) {
    // The peer never reads: a large frame cannot go out within TcpTimeout.
    Link link({}, 200);
    const Bytes huge(16 << 20, 0xAA);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.port.Write(huge.data(), static_cast<int32_t>(huge.size())), 0);
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_EQ(link.port.ErrorCode, vp::kWsaTimedOut);
    EXPECT_EQ(link.port.ErrorText, vp::FormatErrorText("Send Fail:", vp::kWsaTimedOut));
}

// A length of -1 is refused before anything is sent, with kErrInvalidParameter under the send's
// context.
TEST(TcpPortWrite, RefusesANegativeLength) {
    Link link({}, 200);
    const uint8_t b = 0xEA;
    EXPECT_EQ(link.port.Write(&b, -1), 0);
    EXPECT_EQ(link.port.ErrorCode, vp::kErrInvalidParameter);
    EXPECT_EQ(link.port.ErrorText, vp::FormatErrorText("Send Fail:", vp::kErrInvalidParameter));
}

// The words after the sync and after the length are not checked. The payload length is the total
// minus 12, e.g. 0x0E - 12 = 2. A caller time of 0 leaves TimeoutMs at the configured 1000.
TEST(TcpPortRead, ReturnsThePayloadWhateverTheIgnoredWords) {
    struct Case {
        Bytes wire;
        Bytes payload;
    };
    const Case cases[] = {
        {{0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x07, 0xD0, 0xFC, 0xF8},
         {0xFC, 0xF8}},
        {Frame({0xFC, 0xF8}, {0x12, 0x34}, {0xAB, 0xCD, 0xEF, 0x01}), {0xFC, 0xF8}},
        {Frame({}), {}},
        {Frame(Bytes(256, 0x5A)), Bytes(256, 0x5A)},
    };
    for (const Case& c : cases) {
        Link link({LoopbackPeer::Send(c.wire)}, 1000);
        Bytes buf(256, 0xEE);
        int32_t count = -1;
        EXPECT_EQ(link.port.Read(buf.data(), 256, &count, 0), 1) << link.port.ErrorText;
        ASSERT_EQ(count, static_cast<int32_t>(c.payload.size()));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), c.payload);
        EXPECT_EQ(link.port.TimeoutMs, 1000u);
    }
}

TEST(TcpPortRead, TakesAFrameThatArrivesInPieces) {
    const Bytes f = Frame({0x01, 0x02, 0x03});
    // Pieces of 1, 6, 6 and the remaining bytes with 30 ms gaps split the sync, length and payload
    // across several receives.
    Link link({LoopbackPeer::Send({f[0]}), LoopbackPeer::Pause(30),
               LoopbackPeer::Send({f.begin() + 1, f.begin() + 7}), LoopbackPeer::Pause(30),
               LoopbackPeer::Send({f.begin() + 7, f.begin() + 13}), LoopbackPeer::Pause(30),
               LoopbackPeer::Send({f.begin() + 13, f.end()})},
              1000);
    Bytes buf(256);
    int32_t count = 0;
    ASSERT_EQ(link.port.Read(buf.data(), 256, &count, 0), 1) << link.port.ErrorText;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), (Bytes{0x01, 0x02, 0x03}));
}

// The sync is checked byte by byte and the read stops at the first wrong one. A bad first byte
// consumes one byte, leaving 3; a bad second byte consumes two, leaving 2.
TEST(TcpPortRead, WrongSyncFailsAndLeavesTheRest) {
    struct Case {
        Bytes wire;
        uint32_t left;  // bytes still in the socket afterwards
    };
    const Case cases[] = {
        {{0x54, 0x55, 0xFF, 0xFF}, 3},
        {{0x55, 0xAA, 0xFF, 0xFF}, 2},
    };
    for (const Case& c : cases) {
        Link link({LoopbackPeer::Send(c.wire)}, 500);
        // All four bytes must be waiting before the read, or the count left over would depend on
        // timing.
        ASSERT_EQ(WaitInQueue(link.port, 4), 4u);
        Bytes buf(256);
        EXPECT_EQ(link.port.Read(buf.data(), 256, nullptr, 0), 0);
        EXPECT_EQ(link.port.ErrorCode, vp::kErrInvalidData);
        EXPECT_EQ(link.port.ErrorText, vp::FormatErrorText("Receive - Fail:", vp::kErrInvalidData));
        uint32_t waiting = 0;
        EXPECT_EQ(link.port.GetInQueue(&waiting), 1);
        EXPECT_EQ(waiting, c.left);
    }
}

// Payload 300 gives a total of 312. The read fills exactly 256, reports kErrMoreData with count
// 256, and leaves 300 - 256 = 44 bytes in the socket.
TEST(TcpPortRead, PayloadOverMaxLengthReadsMaxLengthThenFails) {
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    Link link({LoopbackPeer::Send(Frame(payload))}, 500);
    Bytes buf(256);  // exactly maxLength: any overrun is caught by the sanitizer
    int32_t count = 0;
    EXPECT_EQ(link.port.Read(buf.data(), 256, &count, 0), 0);
    EXPECT_EQ(link.port.ErrorCode, vp::kErrMoreData);
    EXPECT_EQ(link.port.ErrorText, vp::FormatErrorText("Receive - Fail:", vp::kErrMoreData));
    EXPECT_EQ(count, 256);
    EXPECT_EQ(buf, Bytes(payload.begin(), payload.begin() + 256));
    EXPECT_EQ(WaitInQueue(link.port, 44), 44u);
}

// A total of 5 is below the 12-byte header, yet it is not rejected at once. With only 10 bytes
// after the header the read times out waiting for 64 and reports count 0; with 100 bytes it reads
// 64 first and then fails with kErrMoreData.
TEST(TcpPortRead, TotalLengthBelowTwelveFailsWithMoreData) {
    Bytes header = {0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x07, 0xD0};
    struct Case {
        Bytes after;  // what follows the header
        int32_t count;
    };
    const Case cases[] = {
        {Bytes(10, 0x11), 0},    // too few for maxLength: times out, still 234
        {Bytes(100, 0x22), 64},  // maxLength bytes there: read, then 234
    };
    for (const Case& c : cases) {
        Bytes wire = header;
        wire.insert(wire.end(), c.after.begin(), c.after.end());
        Link link({LoopbackPeer::Send(wire)}, 150);
        Bytes buf(64);
        int32_t count = -1;
        EXPECT_EQ(link.port.Read(buf.data(), 64, &count, 0), 0);
        EXPECT_EQ(link.port.ErrorCode, vp::kErrMoreData);
        EXPECT_EQ(count, c.count);
    }
}

TEST(TcpPortRead, TimeLimitsOfTheFirstByteAndOfLaterFields) {
    // TcpTimeout 1000 and the caller's 1000: the first byte has 2000 ms,
    // every later field 1000 ms. Each time is 300 ms or more away from the
    // limit it tests, room for a busy machine. The peer's clock starts when
    // it has the client's first byte, sent just before the read begins.
    const Bytes f = Frame({0xFC, 0xF8});
    struct Case {
        const char* name;
        uint32_t firstAfterMs;
        uint32_t restAfterMs;
        bool ok;
    };
    const Case cases[] = {
        {"first byte after TcpTimeout but within both", 1300, 0, true},
        {"first byte after both", 2600, 0, false},
        {"later field after TcpTimeout", 0, 1600, false},
    };
    for (const Case& c : cases) {
        // The peer first reads the 13-byte command, so its pauses are timed from the write.
        Link link({LoopbackPeer::Read(13), LoopbackPeer::Pause(c.firstAfterMs),
                   LoopbackPeer::Send({f[0]}), LoopbackPeer::Pause(c.restAfterMs),
                   LoopbackPeer::Send({f.begin() + 1, f.end()})},
                  1000);
        const uint8_t command = 0xEA;
        ASSERT_EQ(link.port.Write(&command, 1), 1) << link.port.ErrorText;
        Bytes buf(256);
        int32_t count = 0;
        EXPECT_EQ(link.port.Read(buf.data(), 256, &count, 1000), c.ok ? 1 : 0) << c.name;
        if (!c.ok) {
            EXPECT_EQ(link.port.ErrorCode, vp::kErrTimeout) << c.name;
            EXPECT_EQ(link.port.ErrorText,
                      vp::FormatErrorText("CIOPort_TCP::Read Fail", vp::kErrTimeout));
        }
        // The caller's time only lengthens the first wait; TimeoutMs keeps the configured 1000
        // afterwards.
        EXPECT_EQ(link.port.TimeoutMs, 1000u) << c.name;
    }
}

TEST(TcpPortRead, TimeOutIsNotEarlyAndLeavesPartialFieldsInTheSocket) {
    // Sync, word and half of the length field.
    Link link({LoopbackPeer::Send({0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00})}, 200);
    Bytes buf(256);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.port.Read(buf.data(), 256, nullptr, 100), 0);
    // The first byte came at once; the length field had 200 ms.
    EXPECT_GE(MsSince(start), 195);
    EXPECT_EQ(link.port.ErrorCode, vp::kErrTimeout);
    uint32_t waiting = 0;
    ASSERT_EQ(link.port.GetInQueue(&waiting), 1);
    // Fields are read whole: the sync and word are taken, but the two length bytes stay in the
    // socket when that field times out.
    EXPECT_EQ(waiting, 2u);
}

TEST(TcpPortRead, PeerCloseEndsTheReadAtOnce) {
    const Bytes f = Frame({0xFC, 0xF8});
    struct Case {
        const char* name;
        Bytes sent;
    };
    const Case cases[] = {
        {"nothing sent", {}},
        {"mid header", {f.begin(), f.begin() + 5}},
        {"mid payload", {f.begin(), f.end() - 1}},
    };
    // A close before any byte, in the header, or one byte short of the payload must end the read
    // with kErrBrokenPipe long before the 30 s limit.
    for (const Case& c : cases) {
        // A time limit far above what the test may take.
        Link link({LoopbackPeer::Send(c.sent), LoopbackPeer::Pause(20), LoopbackPeer::Close()},
                  30000);
        Bytes buf(256);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link.port.Read(buf.data(), 256, nullptr, 1000), 0) << c.name;
        EXPECT_LT(MsSince(start), 10000) << c.name;
        EXPECT_EQ(link.port.ErrorCode, vp::kErrBrokenPipe) << c.name;
        EXPECT_EQ(link.port.ErrorText,
                  vp::FormatErrorText("CIOPort_TCP::Read Receive Fail", vp::kErrBrokenPipe));
    }
}

TEST(TcpPortRead, CompleteFrameBeforeCloseIsStillRead) {
    Link link({LoopbackPeer::Send(Frame({0xFC, 0xF8})), LoopbackPeer::Close()}, 1000);
    // WaitDone makes sure the peer has sent the frame and closed before the read, so the read
    // meets the whole frame and then the close.
    ASSERT_TRUE(link.peer.WaitDone());
    Bytes buf(256);
    int32_t count = 0;
    EXPECT_EQ(link.port.Read(buf.data(), 256, &count, 0), 1) << link.port.ErrorText;
    EXPECT_EQ(count, 2);
}

// An installed virtual clock must not hold the read. It still ends with kErrTimeout within 10 s
// whether that clock stands still or is moved back an hour mid-read.
TEST(TcpPortRead, StoppedOrSetBackClockCannotHoldTheRead) {
    // Case 1: a clock that never moves; case 2: one set back an hour mid-read.
    for (const bool setBack : {false, true}) {
        Link link({}, 300);
        vp::VirtualClock clock;
        vp::ScopedClock installed(clock);
        std::thread mover;
        if (setBack) {
            mover = std::thread([&clock] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                clock.Advance(-3600000);
            });
        }
        Bytes buf(256);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link.port.Read(buf.data(), 256, nullptr, 0), 0);
        EXPECT_LT(MsSince(start), 10000);
        EXPECT_EQ(link.port.ErrorCode, vp::kErrTimeout) << setBack;
        // The mover is joined on each pass, before the clock it captured goes out of scope.
        if (mover.joinable()) {
            mover.join();
        }
    }
}

// 14 bytes means the 12-byte header plus the two payload bytes, since the queue counts the framing
// too.
TEST(TcpPortQueue, CountsWaitingBytesFramingIncluded) {
    Link link({LoopbackPeer::Send(Frame({0xFC, 0xF8}))}, 1000);
    EXPECT_EQ(WaitInQueue(link.port, 14), 14u);
}

// What both TCP ports share: opening, closing and reading while closed.
namespace {

// name labels failures and also begins each port's error context, through Ctx; make builds a port
// on the given configuration.
struct PortKind {
    const char* name;
    std::function<std::unique_ptr<veltro::ports::TcpPortCore>(PortConfig*)> make;
};

const PortKind kKinds[] = {
    {"CIOPort_TCP", [](PortConfig* c) { return std::make_unique<CIOPort_TCP>(c); }},
    {"CIOPort_TCPM5", [](PortConfig* c) { return std::make_unique<CIOPort_TCPM5>(c); }},
};

// Prefixes the port's name to a context, e.g. "CIOPort_TCP" + "::Read Fail".
std::string Ctx(const PortKind& k, const char* what) {
    return std::string(k.name) + what;
}

}  // namespace

// With a null configuration, Open fails with kErrInvalidData and a fixed text, and Handle stays
// -1.
TEST(TcpPorts, OpenWithoutConfigurationFails) {
    for (const PortKind& k : kKinds) {
        auto port = k.make(nullptr);
        EXPECT_EQ(port->Open(), 0);
        EXPECT_EQ(port->ErrorCode, vp::kErrInvalidData);
        EXPECT_EQ(port->ErrorText, "Invalid port configuration");
        EXPECT_EQ(port->Handle, -1);
    }
}

TEST(TcpPorts, OpenFailuresCarryTheSystemNumber) {
    struct Case {
        std::string host;
        int port;
        int32_t code;
    };
    // An unused loopback port is refused and an empty host is not found; ports 0 and 70000 both
    // give kWsaAddressNotAvailable.
    const Case cases[] = {
        {"127.0.0.1", UnusedLoopbackPort(), vp::kWsaConnectionRefused},
        {"", 18888, vp::kWsaHostNotFound},
        {"127.0.0.1", 0, vp::kWsaAddressNotAvailable},
        {"127.0.0.1", 70000, vp::kWsaAddressNotAvailable},
    };
    for (const PortKind& k : kKinds) {
        for (const Case& c : cases) {
            // ConfigFor(0, 100) only supplies the rest of the record; host and port are
            // overwritten for each case.
            PortConfig cfg = ConfigFor(0, 100);
            cfg.RemoteHost = c.host;
            cfg.RemotePort = c.port;
            auto port = k.make(&cfg);
            EXPECT_EQ(port->Open(), 0);
            EXPECT_EQ(port->ErrorCode, c.code) << k.name << " " << c.host << ":" << c.port;
            EXPECT_EQ(port->ErrorText,
                      vp::FormatErrorText(Ctx(k, "::Open Connect").c_str(), c.code));
            EXPECT_EQ(port->Handle, -1);
        }
    }
}

// After a failed Open, Read, Write and GetInQueue each fail under their own context. Write's
// context carries no port name, and GetInQueue returns 0.
TEST(TcpPorts, ReadAndWriteWhileNotConnectedFail) {
    for (const PortKind& k : kKinds) {
        PortConfig cfg = ConfigFor(UnusedLoopbackPort(), 100);
        auto port = k.make(&cfg);
        ASSERT_EQ(port->Open(), 0);
        Bytes buf(256);
        EXPECT_EQ(port->Read(buf.data(), 256, nullptr, 100), 0);
        EXPECT_EQ(port->ErrorCode, vp::kWsaNotConnected) << k.name;
        EXPECT_EQ(port->ErrorText,
                  vp::FormatErrorText(Ctx(k, "::Read Fail").c_str(), vp::kWsaNotConnected));
        const uint8_t b = 0xEA;
        EXPECT_EQ(port->Write(&b, 1), 0);
        EXPECT_EQ(port->ErrorText, vp::FormatErrorText("Send Fail:", vp::kWsaNotConnected));
        uint32_t waiting = 0;
        EXPECT_EQ(port->GetInQueue(&waiting), 0);
        EXPECT_EQ(port->ErrorText.rfind(Ctx(k, "::Read IOCtl Fail ->"), 0), 0u) << port->ErrorText;
    }
}

TEST(TcpPorts, NegativeCallerTimeShortensTheFirstLimitWithoutWrapping) {
    // TcpTimeout 100 and the caller's -1000: the sum must not wrap round to
    // weeks. The peer closes after 3 s, so a read still waiting then ends
    // with 109 instead of the time-out.
    for (const PortKind& k : kKinds) {
        LoopbackPeer peer({LoopbackPeer::Pause(3000), LoopbackPeer::Close()});
        PortConfig cfg = ConfigFor(peer.Port(), 100);
        auto port = k.make(&cfg);
        ASSERT_EQ(port->Open(), 1) << port->ErrorText;
        Bytes buf(256);
        EXPECT_EQ(port->Read(buf.data(), 256, nullptr, -1000), 0);
        EXPECT_EQ(port->ErrorCode, vp::kErrTimeout) << k.name;
        EXPECT_EQ(port->ErrorText,
                  vp::FormatErrorText(Ctx(k, "::Read Fail").c_str(), vp::kErrTimeout));
        // The negative caller time affects only that one read; TimeoutMs stays at the configured
        // 100.
        EXPECT_EQ(port->TimeoutMs, 100u) << k.name;
    }
}

TEST(TcpPorts, TimeOutOutsideItsBoundsGivesTheDefault) {
    // The window takes the profile's TCP/IP_Timeout as it is; 4294967295 there
    // reads as 2147483647 ms, which would let a silent peer hold a read for 24.8 days.
    const struct {
        int configured;
        uint32_t used;
    } cases[] = {{-1, 5000},         {0, 0},          {1, 1},
                 {3600000, 3600000}, {3600001, 5000}, {2147483647, 5000}};
    for (const PortKind& k : kKinds) {
        for (const auto& c : cases) {
            LoopbackPeer peer({});
            PortConfig cfg = ConfigFor(peer.Port(), c.configured);
            auto port = k.make(&cfg);
            ASSERT_EQ(port->Open(), 1) << port->ErrorText;
            EXPECT_EQ(port->TimeoutMs, c.used) << k.name << " " << c.configured;
            EXPECT_EQ(cfg.TcpTimeout, c.configured);  // the record keeps what the profile said
        }
    }
}

TEST(TcpPorts, OpenCloseLifecycle) {
    for (const PortKind& k : kKinds) {
        LoopbackPeer peer({});
        PortConfig cfg = ConfigFor(peer.Port(), -1);
        auto port = k.make(&cfg);
        ASSERT_EQ(port->Open(), 1) << port->ErrorText;
        // Handle is the connection to the peer itself.
        sockaddr_in peerAddress{};
        socklen_t length = sizeof peerAddress;
        // getpeername on Handle must report the peer's port, which shows that Handle is the
        // connected socket.
        ASSERT_EQ(::getpeername(port->Handle, reinterpret_cast<sockaddr*>(&peerAddress), &length),
                  0)
            << k.name;
        EXPECT_EQ(ntohs(peerAddress.sin_port), peer.Port()) << k.name;
        // A negative configured time-out would wrap to weeks.
        EXPECT_EQ(port->TimeoutMs, 5000u);
        port->Close();
        EXPECT_EQ(port->Handle, -1);
        port->Close();
        EXPECT_EQ(port->Handle, -1);
        Bytes buf(16);
        // After Close, Read fails with kWsaNotConnected.
        EXPECT_EQ(port->Read(buf.data(), 16, nullptr, 0), 0);
        EXPECT_EQ(port->ErrorCode, vp::kWsaNotConnected);
    }
}

// Staying in step and stopping, on both TCP ports. What each port sends for
// the command EA and what its peer answers.
namespace {

// requestSize tells the peer how many bytes of the command to read before it answers.
struct Exchange {
    size_t requestSize;  // bytes the command takes on the wire
    Bytes ack;           // the gateway's status record; none on plain TCP
    Bytes reply;         // the reply FC F8 in the port's framing
};

// Plain TCP sends Frame({0xEA}), 13 bytes, and replies in the same framing. CIOPort_TCPM5 uses the
// fixed 11-byte request, a nine-byte status record of zeros, and the reply bytes as written here.
Exchange ExchangeFor(const PortKind& k) {
    if (std::string(k.name) == "CIOPort_TCP") {
        return {Frame({0xEA}).size(), {}, Frame({0xFC, 0xF8})};
    }
    return {11, Bytes(9, 0x00), {0x02, 0xFC, 0xF8}};
}

}  // namespace

TEST(TcpPorts, InStepWhatWaitsBeforeACommandIsDroppedAtOnce) {
    for (const PortKind& k : kKinds) {
        // Five stray bytes wait before a command. With the port in step, PrepareCommand drops them
        // in under 250 ms without waiting for quiet, and leaves the error fields as they were set.
        const Bytes stray = {0x02, 0x6A, 0x01, 0x55, 0x55};
        LoopbackPeer peer({LoopbackPeer::Send(stray)});
        PortConfig cfg = ConfigFor(peer.Port(), 1000);
        auto port = k.make(&cfg);
        ASSERT_EQ(port->Open(), 1) << port->ErrorText;
        ASSERT_EQ(WaitInQueue(*port, 5), 5u) << k.name;
        port->ErrorCode = 13;
        port->ErrorText = "RdADC: Invalid data";

        const auto start = std::chrono::steady_clock::now();
        port->PrepareCommand();
        EXPECT_LT(MsSince(start), 250) << k.name << ": nothing to wait for";
        uint32_t waiting = 1;
        ASSERT_EQ(port->GetInQueue(&waiting), 1);
        EXPECT_EQ(waiting, 0u) << k.name;
        EXPECT_EQ(port->ErrorCode, 13) << k.name;
        EXPECT_EQ(port->ErrorText, "RdADC: Invalid data") << k.name;
    }
}

TEST(TcpPorts, AfterALostStepTheRestOfALateReplyIsDrainedAndTheNextReplyRead) {
    for (const PortKind& k : kKinds) {
        const Exchange x = ExchangeFor(k);
        // A late reply in three pieces 50 ms apart, then the answer to the
        // next command once it has come.
        std::vector<LoopbackPeer::Step> script = {
            LoopbackPeer::Pause(100),
            LoopbackPeer::Send({0x55, 0x55, 0xFF}),
            LoopbackPeer::Pause(50),
            LoopbackPeer::Send({0xFF, 0x00, 0x00}),
            LoopbackPeer::Pause(50),
            LoopbackPeer::Send({0x00, 0x0E, 0x6A}),
            LoopbackPeer::Read(static_cast<uint32_t>(x.requestSize))};
        // Only the gateway sends a status record before the reply; on plain TCP the reply follows
        // the command directly.
        if (!x.ack.empty()) {
            script.push_back(LoopbackPeer::Send(x.ack));
        }
        script.push_back(LoopbackPeer::Send(x.reply));
        LoopbackPeer peer(script);
        PortConfig cfg = ConfigFor(peer.Port(), 1000);
        auto port = k.make(&cfg);
        ASSERT_EQ(port->Open(), 1) << port->ErrorText;

        // Out of step, PrepareCommand must keep draining until the line has been quiet for 300 ms,
        // taking every late piece.
        port->MarkOutOfStep();  // as a read that timed out leaves it
        port->PrepareCommand();
        const auto returned = std::chrono::steady_clock::now();

        // sends[2] is when the last piece went out; returning 290 ms or more after it allows some
        // slack in when the peer stamps the time.
        const auto sends = peer.SendTimes();
        ASSERT_EQ(sends.size(), 3u) << k.name << ": the drain ended before the last piece";
        EXPECT_GE(
            std::chrono::duration_cast<std::chrono::milliseconds>(returned - sends[2]).count(), 290)
            << k.name << ": the line was quiet for less than 300 ms";
        EXPECT_FALSE(port->OutOfStep());
        const uint8_t command = 0xEA;
        ASSERT_EQ(port->Write(&command, 1), 1) << port->ErrorText;
        Bytes buf(256);
        int32_t count = 0;
        ASSERT_EQ(port->Read(buf.data(), 256, &count, 1000), 1) << k.name << port->ErrorText;
        // The new reply comes back whole, so nothing of the late reply was left to mix into it.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + count), (Bytes{0xFC, 0xF8})) << k.name;
    }
}

TEST(TcpPorts, AStopEndsAReadThatWouldWaitAnHourAndLeavesThePortOutOfStep) {
    for (const PortKind& k : kKinds) {
        auto peer = std::make_unique<LoopbackPeer>(std::vector<LoopbackPeer::Step>{});
        // A 3600000 ms time-out means only the stop, or the fallback hang-up, can end the read
        // within the test.
        PortConfig cfg = ConfigFor(peer->Port(), 3600000);
        auto port = k.make(&cfg);
        ASSERT_EQ(port->Open(), 1) << port->ErrorText;
        std::atomic<bool> stop{false};
        port->SetStopFlag(&stop);
        // Should the stop not reach the read, the peer's hang-up ends it.
        veltro::test::BoundedCall<int32_t> read(
            [&port] {
                Bytes buf(256);
                return port->Read(buf.data(), 256, nullptr, 1000);
            },
            [&peer] { peer.reset(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << k.name << ": the read ended before the stop";

        const auto asked = std::chrono::steady_clock::now();
        stop = true;
        EXPECT_EQ(read.get(std::chrono::seconds(10)), 0) << k.name;
        EXPECT_LT(MsSince(asked), 5000) << k.name;
        EXPECT_EQ(port->ErrorCode, vp::kErrOperationAborted) << k.name;
        EXPECT_EQ(port->ErrorText,
                  vp::FormatErrorText(Ctx(k, "::Read Fail").c_str(), vp::kErrOperationAborted));
        // A stopped read leaves the port out of step, so the next PrepareCommand drains before a
        // command.
        EXPECT_TRUE(port->OutOfStep()) << k.name;
    }
}
