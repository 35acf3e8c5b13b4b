/*
 * Drives the simulator server over each of its transports (plain TCP, the gateway protocol over
 * TCP, and a pseudo-terminal) from the client side and checks the exact bytes on the wire. Each
 * test starts a ServerThread, or a bare Server that is never run, with a scenario whose faults
 * shape the replies, then writes frames built by the shared helpers and reads back with
 * time-limited reads, so a silent server fails the test instead of hanging it. The server's
 * counters (badFrames, clientsServed, clientsGone) and its endpoint text are checked alongside the
 * bytes. The last two tests call FaultWarnings and ParseHostPort directly, with no server.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/server.h"
#include "sim_test_util.h"

namespace veltro::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AddressFrame;
using test::Be32;
using test::ClosedWithin;
using test::Concat;
using test::ConnectTcp;
using test::FromJson;
using test::GatewayRequest;
using test::Hex;
using test::Quiet;
using test::ReadN;
using test::SerialFrame;
using test::ServerThread;
using test::TcpFrame;
using test::WriteAll;

// Default options with only the transport chosen; the pseudo-terminal tests layer their own
// settings on top of this in PtyOptions.
ServerOptions Options(TransportKind kind) {
    ServerOptions o;
    o.kind = kind;
    return o;
}

// One whole TCP frame: header checked, payload returned.
Bytes ReadTcpFrame(int fd) {
    // A TCP header is twelve bytes: two 0x55 sync bytes, two bytes left unchecked here, a
    // big-endian total length that counts the header itself, and the fixed word 00 00 07 D0.
    const Bytes head = ReadN(fd, 12);
    if (head.size() != 12) {
        ADD_FAILURE() << "no frame header; got " << Hex(head);
        return {};
    }
    EXPECT_EQ(head[0], 0x55);
    EXPECT_EQ(head[1], 0x55);
    EXPECT_EQ(Hex({head.begin() + 8, head.end()}), Hex({0x00, 0x00, 0x07, 0xD0}));
    // The length counts the header, so a one-byte payload gives 13 and leaves 13 - 12 = 1 byte to
    // read.
    const uint32_t total = Be32(head, 4);
    EXPECT_GE(total, 12u);
    return ReadN(fd, total - 12);
}

// ---- plain TCP ----

TEST(TcpTransport, AnnouncesThenAnswersInTwelveByteFrames) {
    // A default Scenario has no faults, so every reply here is the board's plain answer.
    ServerThread sim(Scenario(), Options(TransportKind::Tcp));
    ASSERT_NE(sim.server().port(), 0);
    EXPECT_EQ(sim.server().endpoint(),
              "listening tcp 127.0.0.1:" + std::to_string(sim.server().port()));
    UniqueFd c = ConnectTcp(sim.server().port());
    // The announce arrives unasked on connect: length 0x0D = 12 header bytes + the one payload
    // byte 0xFA.
    EXPECT_EQ(Hex(ReadN(c.get(), 13)),
              Hex({0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x07, 0xD0, 0xFA}));

    // Written out by hand rather than with TcpFrame, so the test checks the header layout
    // independently of the helper.
    WriteAll(c.get(),
             {0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x07, 0xD0, 0xEA});
    const Bytes status = ReadTcpFrame(c.get());
    // The status reply has an 80-byte payload, whose first byte is checked next.
    ASSERT_EQ(status.size(), 80u);
    EXPECT_EQ(status[0], 0xE9);

    // Reset: its acknowledgement, then the announce on its own.
    WriteAll(c.get(), TcpFrame({0xF8}));
    // The two reads must come in this order: the acknowledgement first, then the announce as a
    // separate frame, not merged into one payload.
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFC, 0xF8}));
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFA}));
}

TEST(TcpTransport, FrameSentInPiecesIsReassembled) {
    ServerThread sim(Scenario(), Options(TransportKind::Tcp));
    UniqueFd c = ConnectTcp(sim.server().port());
    // Consumes the announce so the next frame read is the reply.
    ReadTcpFrame(c.get());
    // The way the tester sends it: sync, word, length, word, payload.
    const Bytes frame = TcpFrame({0x68});
    // Cut points split the 13-byte frame into sync, word, length, word and payload pieces; each
    // piece goes out after a 20 ms pause, so the server has to keep partial headers between reads.
    const size_t cuts[] = {0, 2, 4, 8, 12, frame.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        WriteAll(c.get(), Bytes(frame.begin() + static_cast<long>(cuts[i]),
                                frame.begin() + static_cast<long>(cuts[i + 1])));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFC, 0x68, 0x03, 0x7F}));
}

TEST(TcpTransport, BadFramesAreCountedAndTheNextFrameIsServed) {
    ServerThread sim(Scenario(), Options(TransportKind::Tcp));
    UniqueFd c = ConnectTcp(sim.server().port());
    ReadTcpFrame(c.get());
    // Junk before a frame, then a header whose length field is absurd.
    Bytes bad = {0x01, 0x55, 0x02};
    // A well-formed sync and trailing word around a length of 0xFFFFFFFF, which no real frame can
    // have, placed after three stray bytes.
    bad = Concat(bad, {0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xD0});
    // All three parts go in one write, so the server must discard the junk and the bad header from
    // a single buffer and still find the good frame behind them.
    WriteAll(c.get(), Concat(bad, TcpFrame({0x82})));
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFC, 0x82, 0x07}));
    // At least two rejections are expected (the junk and the bad header); the count is a lower
    // bound because how junk is split into rejections is up to the server.
    EXPECT_GE(sim.server().badFrames(), 2u);
    // Neither bad input may produce any reply of its own.
    EXPECT_TRUE(Quiet(c.get(), 200)) << "nothing but the one reply";
}

// A client that holds the connection and says nothing, or waits for a slow
// reply, must never keep the next one out: the newcomer takes the board over.
TEST(TcpTransport, NewClientTakesTheBoardOverAndTheOldOneIsClosed) {
    // One row per way a first client can hold the board: idle, never reading, or stuck on a
    // request.
    struct Case {
        const char* name;
        TransportKind kind;
        Bytes announce;
        bool readAnnounce;
        Bytes request;  // sent by the first client, if not empty
    } cases[] = {
        {"tcp, idle after the announce", TransportKind::Tcp, TcpFrame({0xFA}), true, {}},
        {"tcp, never reads at all", TransportKind::Tcp, TcpFrame({0xFA}), false, {}},
        {"tcp, waiting for a delayed reply", TransportKind::Tcp, TcpFrame({0xFA}), true,
         TcpFrame({0x82})},
        {"gateway, idle after the announce", TransportKind::Gateway, {0x01, 0xFA}, true, {}},
        {"gateway, waiting for a delayed reply",
         TransportKind::Gateway,
         {0x01, 0xFA},
         true,
         GatewayRequest({0x82})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 60-second delay on the first TestFineDly keeps any such request unanswered for the
        // whole test, so a client stuck on it would block forever unless the newcomer takes over.
        ServerThread sim(FromJson(R"({"faults": [{"kind": "delay", "ms": 60000, "nth": 1,
                                                  "command": "TestFineDly"}]})"),
                         Options(c.kind));
        // A fresh ServerThread per row, so clientsServed below counts only this row's two clients.
        UniqueFd first = ConnectTcp(sim.server().port());
        if (c.readAnnounce) {
            // In the "never reads" row the announce is left unread in the socket, which must not
            // stop the takeover either.
            EXPECT_EQ(Hex(ReadN(first.get(), c.announce.size())), Hex(c.announce));
        }
        if (!c.request.empty()) {
            WriteAll(first.get(), c.request);
        }
        UniqueFd second = ConnectTcp(sim.server().port());
        // The newcomer gets its own announce before the old connection is checked, so the takeover
        // does not depend on the old client doing anything.
        EXPECT_EQ(Hex(ReadN(second.get(), c.announce.size())), Hex(c.announce));
        // ClosedWithin polls in 50 ms steps and counts end of stream or a read error as closed.
        EXPECT_TRUE(ClosedWithin(first.get(), 3000)) << "the old connection should be closed";
        // The newcomer is served at once (the delay holds only TestFineDly).
        if (c.kind == TransportKind::Tcp) {
            WriteAll(second.get(), TcpFrame({0x68}));
            // Over TCP the reply is one frame; the bytes here must not be the old client's delayed
            // reply.
            EXPECT_EQ(ReadTcpFrame(second.get()), (Bytes{0xFC, 0x68, 0x03, 0x7F}));
        } else {
            WriteAll(second.get(), GatewayRequest({0x68}));
            // A gateway reply starts with nine zero bytes, the same layout as the refusal record
            // checked further down but with status, error number and text length all zero.
            EXPECT_EQ(ReadN(second.get(), 9), Bytes(9, 0x00));
            // Then a one-byte length (4) and that many reply bytes.
            EXPECT_EQ(ReadN(second.get(), 5), (Bytes{4, 0xFC, 0x68, 0x03, 0x7F}));
        }
        // Two clients accepted in this row: the first, then the one that took over.
        EXPECT_EQ(sim.server().clientsServed(), 2u);
    }
}

TEST(TcpTransport, ABurstOfConnectionsIsQueuedNotRefused) {
    Board board;
    StopSource stop;
    // The Server is built but Run is never called, so nothing accepts; every connection below can
    // only wait in the listener's queue.
    Server server(board, Options(TransportKind::Tcp), stop);  // listening, not yet serving
    // The listener's queue must hold at least this many pending handshakes for the test to pass.
    constexpr int kBurst = 32;
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kBurst; ++i) {
        // Non-blocking, so connect returns at once and all 32 attempts are in flight together
        // instead of each waiting on the last.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // EINPROGRESS just means the handshake is still under way; it is judged below.
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
        clients.push_back(std::move(fd));
    }
    // A connection the listener's queue could not take stays half-open
    // (its handshake is dropped) or is refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // One shared three-second deadline for all sockets, not three seconds each.
    int connected = 0;
    for (const UniqueFd& fd : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLOUT, 0};
        int error = -1;
        socklen_t size = sizeof error;
        // The remaining time is clamped to zero, so once the deadline passes the later sockets are
        // only checked, not waited on; writability with SO_ERROR == 0 means the handshake
        // completed.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1 &&
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            ++connected;
        }
    }
    // A refused or half-open connection fails the poll or the SO_ERROR check and is left out of
    // the count.
    EXPECT_EQ(connected, kBurst);
}

TEST(TcpTransport, WireFaults) {
    // Faults keyed by reply number: the first reply gets a damaged frame, the second a damaged
    // check byte, the third a junk prefix, the fourth a delay; the fifth is followed by a hang-up.
    ServerThread sim(FromJson(R"({"faults": [
        {"kind": "corrupt_frame", "nth": 1},
        {"kind": "corrupt_crc", "nth": 2},
        {"kind": "junk", "bytes": [170, 187], "nth": 3},
        {"kind": "delay", "ms": 300, "nth": 4},
        {"kind": "close", "after": 5}]})"),
                     Options(TransportKind::Tcp));
    UniqueFd c = ConnectTcp(sim.server().port());
    ReadTcpFrame(c.get());

    WriteAll(c.get(), TcpFrame({0x82}));
    // The corrupted first sync byte reads 0x5A, while the length (15 = 12 + 3) and the payload are
    // unchanged; raw bytes are read because ReadTcpFrame would reject this header.
    EXPECT_EQ(Hex(ReadN(c.get(), 15)),
              Hex({0x5A, 0x55, 0xFF, 0xFF, 0, 0, 0, 15, 0, 0, 0x07, 0xD0, 0xFC, 0x82, 0x07}));
    WriteAll(c.get(), TcpFrame({0x82}));
    // The damaged check leaves the frame well-formed: only the last payload byte differs from the
    // normal reply.
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFC, 0x82, 0x06}));
    WriteAll(c.get(), TcpFrame({0x82}));
    // The junk bytes 170 and 187 (0xAA 0xBB) come ahead of an intact frame.
    EXPECT_EQ(ReadN(c.get(), 2), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFC, 0x82, 0x07}));

    const auto start = std::chrono::steady_clock::now();
    WriteAll(c.get(), TcpFrame({0x82}));
    // Nothing may arrive during the first 150 ms of the 300 ms delay.
    EXPECT_TRUE(Quiet(c.get(), 150)) << "the delayed reply came early";
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFC, 0x82, 0x07}));
    // The whole exchange, measured from before the write, must take at least the configured 300
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    WriteAll(c.get(), TcpFrame({0x82}));
    EXPECT_EQ(ReadTcpFrame(c.get()), (Bytes{0xFC, 0x82, 0x07}));
    // The close fault comes after the fifth reply has been sent, so the reply is still read in
    // full before the hang-up.
    EXPECT_TRUE(ClosedWithin(c.get(), 2000)) << "the board should hang up after the fifth";

    // And it takes the next client.
    UniqueFd next = ConnectTcp(sim.server().port());
    // Closing one client does not stop the server; the next connection gets the announce as a
    // normal TCP frame.
    EXPECT_EQ(ReadTcpFrame(next.get()), (Bytes{0xFA}));
}

// ---- gateway ----

TEST(GatewayTransport, StatusRecordThenLengthPrefixedReply) {
    // Same server code in gateway mode; the endpoint text names the transport.
    ServerThread sim(Scenario(), Options(TransportKind::Gateway));
    EXPECT_EQ(sim.server().endpoint(),
              "listening gateway 127.0.0.1:" + std::to_string(sim.server().port()));
    UniqueFd c = ConnectTcp(sim.server().port());
    // The gateway announce is a one-byte length (1) followed by 0xFA, with no TCP header.
    EXPECT_EQ(ReadN(c.get(), 2), (Bytes{0x01, 0xFA}));

    // Request layout: timeout 0x1388 (5000 ms, the GatewayRequest default), length 3 (the two
    // bytes EC 00 plus a one-byte payload), then EC 00 and the payload.
    WriteAll(c.get(), {0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0xEC, 0x00, 0xEA});
    EXPECT_EQ(ReadN(c.get(), 9), Bytes(9, 0x00));
    // The length prefix (80) matches the status size in the TCP test.
    EXPECT_EQ(ReadN(c.get(), 1), (Bytes{80}));
    const Bytes status = ReadN(c.get(), 80);
    ASSERT_EQ(status.size(), 80u);
    EXPECT_EQ(status[0], 0xE9);

    WriteAll(c.get(), GatewayRequest({0xF8}));
    EXPECT_EQ(ReadN(c.get(), 9), Bytes(9, 0x00));
    // After the nine-byte record: length 2, then the two-byte acknowledgement.
    EXPECT_EQ(ReadN(c.get(), 3), (Bytes{0x02, 0xFC, 0xF8}));
    // The announce repeats on its own, as over TCP, in the gateway's length-prefixed form.
    EXPECT_EQ(ReadN(c.get(), 2), (Bytes{0x01, 0xFA}));
}

TEST(GatewayTransport, RefusalCarriesNumberAndTextAndNoReply) {
    // Only the first request is refused (nth 1), with error 5 and the text "busy".
    ServerThread sim(
        FromJson(
            R"({"faults": [{"kind": "gateway_refuse", "nth": 1, "error": 5, "text": "busy"}]})"),
        Options(TransportKind::Gateway));
    UniqueFd c = ConnectTcp(sim.server().port());
    ReadN(c.get(), 2);
    WriteAll(c.get(), GatewayRequest({0x68}));
    // Refusal record: 0x01, then the error number 5 and the text length 4, each as four big-endian
    // bytes, then the text: 1 + 4 + 4 + 4 = 13 bytes.
    EXPECT_EQ(Hex(ReadN(c.get(), 13)), Hex({0x01, 0, 0, 0, 5, 0, 0, 0, 4, 'b', 'u', 's', 'y'}));
    // A refusal takes the place of the reply; the request is not answered later either.
    EXPECT_TRUE(Quiet(c.get(), 300)) << "a refused request has no reply";
    // The second request is outside the fault and gets a normal success record and reply.
    WriteAll(c.get(), GatewayRequest({0x68}));
    EXPECT_EQ(ReadN(c.get(), 9), Bytes(9, 0x00));
    EXPECT_EQ(ReadN(c.get(), 5), (Bytes{4, 0xFC, 0x68, 0x03, 0x7F}));
}

TEST(GatewayTransport, DamagedReplyLengthPromisesAByteThatNeverComes) {
    // With no nth the fault carries no number.
    ServerThread sim(FromJson(R"({"faults": [{"kind": "corrupt_frame"}]})"),
                     Options(TransportKind::Gateway));
    UniqueFd c = ConnectTcp(sim.server().port());
    ReadN(c.get(), 2);
    WriteAll(c.get(), GatewayRequest({0x82}));
    ReadN(c.get(), 9);
    // The prefix says 4 but only the three reply bytes follow; the 500 ms limit makes ReadN give
    // up on the missing fifth byte instead of waiting three seconds.
    EXPECT_EQ(ReadN(c.get(), 5, 500), (Bytes{4, 0xFC, 0x82, 0x07}));
}

TEST(GatewayTransport, UnframeableRequestIsCountedAndTheClientDropped) {
    ServerThread sim(Scenario(), Options(TransportKind::Gateway));
    UniqueFd c = ConnectTcp(sim.server().port());
    ReadN(c.get(), 2);
    // Same as a valid request except ED 00 in place of EC 00; the server cannot frame it, so it
    // drops the connection instead of replying.
    WriteAll(c.get(), {0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x03, 0xED, 0x00, 0xEA});
    EXPECT_TRUE(ClosedWithin(c.get(), 2000));
    // Exactly one bad frame is counted for the one request, and the server keeps listening.
    EXPECT_EQ(sim.server().badFrames(), 1u);
    UniqueFd next = ConnectTcp(sim.server().port());
    EXPECT_EQ(ReadN(next.get(), 2), (Bytes{0x01, 0xFA}));
}

// ---- pseudo-terminal ----

UniqueFd OpenTerminal(const std::string& path) {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << "cannot open " << path;
    return fd;
}

// One whole serial data frame: CRC checked, payload returned.
Bytes ReadSerialFrame(int fd) {
    // A serial frame is 0x55, a length byte counting the payload plus the two CRC bytes, the
    // payload, then a big-endian CRC16 over everything before it.
    const Bytes head = ReadN(fd, 2);
    // A length below 2 cannot even hold the CRC, so the frame is rejected outright.
    if (head.size() != 2 || head[0] != 0x55 || head[1] < 2) {
        ADD_FAILURE() << "no frame start; got " << Hex(head);
        return {};
    }
    // head[1] bytes remain: for 55 03 EA BC 09 that is three bytes, EA BC 09.
    const Bytes rest = ReadN(fd, head[1]);
    const Bytes frame = Concat(head, rest);
    // The CRC is run over the whole frame, appended CRC included, and a frame with an intact CRC
    // gives zero.
    EXPECT_EQ(platform::Crc16(frame.data(), frame.size()), 0) << "bad CRC: " << Hex(frame);
    // Drops the two CRC bytes and returns only the payload.
    return Bytes(rest.begin(), rest.end() - 2);
}

// No address by default, so the line answers every data frame; the short settle time keeps the
// tests quick.
ServerOptions PtyOptions(std::optional<uint16_t> address = std::nullopt) {
    ServerOptions o = Options(TransportKind::Pty);
    o.address = address;
    // Tests that wait out a settle period rely on this being small; one test raises it on purpose.
    o.settleMs = 20;
    return o;
}

TEST(PtyTransport, RawLineCarriesCrcFrames) {
    // No TCP port here; the server creates the terminal and reports its path.
    ServerThread sim(Scenario(), PtyOptions());
    const std::string path = sim.server().ptyPath();
    EXPECT_EQ(sim.server().endpoint(), "pty " + path);
    UniqueFd line = OpenTerminal(path);

    termios tio{};
    ASSERT_EQ(::tcgetattr(line.get(), &tio), 0);
    // The line must arrive raw: no line editing, echo or signal characters.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // No CR/LF translation, flow control or stripping of the eighth bit on input.
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP | INLCR | IGNCR), 0u);
    // No output processing, so the board's bytes reach the client unchanged.
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    // The announce over serial is SerialFrame({0xFA}), five bytes.
    EXPECT_EQ(Hex(ReadN(line.get(), 5)), Hex(SerialFrame({0xFA})));
    // Hand-built equivalent of SerialFrame({0xEA}), with its CRC bytes BC 09.
    WriteAll(line.get(), {0x55, 0x03, 0xEA, 0xBC, 0x09});
    const Bytes status = ReadSerialFrame(line.get());
    ASSERT_EQ(status.size(), 80u);
    EXPECT_EQ(status[0], 0xE9);
}

TEST(PtyTransport, ControlCharactersPassUntouched) {
    // Bytes a cooked terminal would eat or translate, both ways.
    const Bytes awkward = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x04, 0xFF, 0x1A};
    // The reply fault for command 0x0D makes the board answer with the awkward bytes, so both
    // directions carry characters a cooked terminal would act on.
    nlohmann::json doc = {
        {"faults", {{{"kind", "reply"}, {"command", "0x0D"}, {"bytes", awkward}}}}};
    ServerThread sim(ParseScenario(doc), PtyOptions());
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    ReadSerialFrame(line.get());
    // The request itself carries CR, LF, Ctrl-C and the XON/XOFF bytes after its first payload
    // byte 0x0D.
    WriteAll(line.get(), SerialFrame({0x0D, 0x0A, 0x03, 0x11, 0x13}));
    EXPECT_EQ(Hex(ReadSerialFrame(line.get())), Hex(awkward));
}

TEST(PtyTransport, BadCrcIsCountedAndTheLineRecovers) {
    ServerThread sim(Scenario(), PtyOptions());
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    ReadSerialFrame(line.get());
    // The frame from the previous test with its last CRC byte changed (0x0A for 0x09), so the CRC
    // check fails.
    WriteAll(line.get(), {0x55, 0x03, 0xEA, 0xBC, 0x0A});
    // A bad frame gets no reply.
    EXPECT_TRUE(Quiet(line.get(), 200));
    EXPECT_EQ(sim.server().badFrames(), 1u);
    // The stray bytes are not a frame start, so they are discarded; that makes the second
    // bad-frame count.
    WriteAll(line.get(), {0x00, 0x13});  // stray bytes, then a good frame
    WriteAll(line.get(), SerialFrame({0x82}));
    EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFC, 0x82, 0x07}));
    // One count for the bad CRC, one for the stray bytes.
    EXPECT_EQ(sim.server().badFrames(), 2u);
}

TEST(PtyTransport, HalfAFrameIsDroppedAfterAPause) {
    ServerThread sim(Scenario(), PtyOptions());
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    ReadSerialFrame(line.get());
    // The length byte 0x10 promises 16 more bytes but only one follows.
    WriteAll(line.get(), {0x55, 0x10, 0x01});  // promises 16 bytes, sends one
    // The 700 ms pause lets the server give up on the partial frame; without that, the next
    // frame's bytes would be taken as its missing 15.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    WriteAll(line.get(), SerialFrame({0x82}));
    EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFC, 0x82, 0x07}));
    // The abandoned partial frame counts as one bad frame.
    EXPECT_EQ(sim.server().badFrames(), 1u);
}

TEST(PtyTransport, WireFaultsBreakStartByteAndCrc) {
    ServerThread sim(FromJson(R"({"faults": [
        {"kind": "corrupt_frame", "nth": 1}, {"kind": "corrupt_crc", "nth": 2}]})"),
                     PtyOptions());
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    ReadSerialFrame(line.get());
    // The normal reply as a whole serial frame, used to compare the damaged ones byte for byte.
    const Bytes good = SerialFrame({0xFC, 0x82, 0x07});
    WriteAll(line.get(), SerialFrame({0x82}));
    Bytes got = ReadN(line.get(), good.size());
    ASSERT_EQ(got.size(), good.size());
    // The first damaged reply only has its start byte changed, to 0x54; length, payload and CRC
    // are intact.
    EXPECT_EQ(got[0], 0x54);
    EXPECT_EQ(Hex(Bytes(got.begin() + 1, got.end())), Hex(Bytes(good.begin() + 1, good.end())));
    WriteAll(line.get(), SerialFrame({0x82}));
    got = ReadN(line.get(), good.size());
    ASSERT_EQ(got.size(), good.size());
    // The second damaged reply matches in everything but the last byte.
    EXPECT_EQ(Hex(Bytes(got.begin(), got.end() - 1)), Hex(Bytes(good.begin(), good.end() - 1)));
    // The final CRC byte has all its bits flipped.
    EXPECT_EQ(got.back(), good.back() ^ 0xFF);
}

TEST(PtyTransport, AddressedLineAnswersOnlyItsOwnAddress) {
    // The line answers only data frames that follow an address frame for address 5.
    ServerThread sim(Scenario(), PtyOptions(uint16_t{5}));
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    ReadSerialFrame(line.get());

    // For another board: ignored.
    WriteAll(line.get(), Concat(AddressFrame(1), SerialFrame({0xEA})));
    // A data frame after another board's address gets no reply and is not counted as bad.
    EXPECT_TRUE(Quiet(line.get(), 300));
    // For us.
    WriteAll(line.get(), Concat(AddressFrame(5), SerialFrame({0x82})));
    EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFC, 0x82, 0x07}));
    // Both in one burst: exactly one reply. The first data frame (55 03 EA BC 09)
    // would also pass as an address frame; order alone tells them apart.
    WriteAll(line.get(), Concat(Concat(AddressFrame(0x03EA), SerialFrame({0xEA})),
                                Concat(AddressFrame(5), SerialFrame({0x68}))));
    // Only the request addressed to 5 is answered.
    EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFC, 0x68, 0x03, 0x7F}));
    EXPECT_TRUE(Quiet(line.get(), 300));
    // Nothing in the burst may be taken as a framing error.
    EXPECT_EQ(sim.server().badFrames(), 0u);
}

TEST(PtyTransport, DefaultAddressFrameOfTheTester) {
    // With address 0xFFFF the address frame is 55 FF FF followed by its CRC A8 31.
    ServerThread sim(Scenario(), PtyOptions(uint16_t{0xFFFF}));
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    ReadSerialFrame(line.get());
    // An address frame and a status request in one write.
    WriteAll(line.get(), {0x55, 0xFF, 0xFF, 0xA8, 0x31, 0x55, 0x03, 0xEA, 0xBC, 0x09});
    // The 80-byte status payload confirms the address frame was accepted.
    EXPECT_EQ(ReadSerialFrame(line.get()).size(), 80u);
}

TEST(PtyTransport, NextClientIsAnnouncedTo) {
    ServerThread sim(Scenario(), PtyOptions());
    const std::string path = sim.server().ptyPath();
    {
        UniqueFd line = OpenTerminal(path);
        // The first client reads the announce, then leaves a request written but its reply unread.
        EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFA}));
        WriteAll(line.get(), SerialFrame({0xEA}));  // left unread
    }
    // A client that came before the board saw this one go would be taken
    // for it; a busy machine may take a while.
    for (int i = 0; i < 250 && sim.server().clientsGone() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Without this, the next open could be taken as the same client and miss its announce.
    ASSERT_EQ(sim.server().clientsGone(), 1u);
    UniqueFd again = OpenTerminal(path);
    EXPECT_EQ(ReadSerialFrame(again.get()), (Bytes{0xFA}));
    // The previous client's request and its reply must not reach the new client.
    EXPECT_TRUE(Quiet(again.get(), 200)) << "nothing of the previous client's exchange";
}

// Checks the flags the test below deliberately turns on; a line with any of them set is not raw.
bool IsRaw(const termios& tio) {
    return (tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
           (tio.c_iflag & (ICRNL | IXON)) == 0 && (tio.c_oflag & OPOST) == 0;
}

TEST(PtyTransport, EveryClientFindsTheLineRaw) {
    struct Case {
        const char* name;
        // When false, the cooked client opens and leaves before reading the announce.
        bool waitForTheBoard;  // else it comes and goes before the board notices it
    } cases[] = {{"after a session", true}, {"after a client the board never saw", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerThread sim(Scenario(), PtyOptions());
        const std::string path = sim.server().ptyPath();
        {
            // A client that leaves the line cooked: echo, line editing, CR/LF.
            UniqueFd line = OpenTerminal(path);
            if (c.waitForTheBoard) {
                EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFA}));
            }
            termios tio{};
            ASSERT_EQ(::tcgetattr(line.get(), &tio), 0);
            tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
            tio.c_iflag |= ICRNL | IXON;
            tio.c_oflag |= OPOST | ONLCR;
            // The cooked settings are applied to the shared terminal and left there when the
            // client closes its descriptor at the end of this block.
            ASSERT_EQ(::tcsetattr(line.get(), TCSANOW, &tio), 0);
        }
        // The board sets the line raw while nobody holds it; until then a
        // client may come too early.
        UniqueFd line;
        termios tio{};
        // Up to 50 tries 100 ms apart, 5 s in all; a client opening before the board has reset the
        // line sees the cooked settings and closes again.
        for (int i = 0; i < 50; ++i) {
            line = OpenTerminal(path);
            ASSERT_EQ(::tcgetattr(line.get(), &tio), 0);
            if (IsRaw(tio)) {
                break;
            }
            // Closes the descriptor so the server can notice nobody holds the line and reset it.
            line.Reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(line.valid() && IsRaw(tio)) << "no client found the line raw in 5 s";
        // The raw line must also carry the announce and a normal exchange.
        EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFA}));
        WriteAll(line.get(), SerialFrame({0x82}));
        EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFC, 0x82, 0x07}));
    }
}

// A client purges its input while it sets up the line, possibly after the
// announce has come: the announce must still be there for it to read.
TEST(PtyTransport, AnnounceOutlivesAPurgeOfTheClientsInput) {
    struct Case {
        const char* name;
        bool setSettings;
        // Which queues tcflush purges: input only, or input and output.
        int flush;
    } cases[] = {
        {"input purged", false, TCIFLUSH},
        {"settings, then both queues purged", true, TCIOFLUSH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerThread sim(Scenario(), PtyOptions());
        UniqueFd line = OpenTerminal(sim.server().ptyPath());
        // Well past the settling time, as a tester on a busy machine may be.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (c.setSettings) {
            termios tio{};
            ASSERT_EQ(::tcgetattr(line.get(), &tio), 0);
            ::cfmakeraw(&tio);
            ASSERT_EQ(::tcsetattr(line.get(), TCSANOW, &tio), 0);
        }
        ASSERT_EQ(::tcflush(line.get(), c.flush), 0);
        // The board sends the announce again after the purge, so a frame is still there to read.
        EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFA}));
        // And the first request ends the announcing: its reply is what comes.
        WriteAll(line.get(), SerialFrame({0x82}));
        Bytes reply = ReadSerialFrame(line.get());
        // Up to three extra announces that crossed the purge are skipped; the request's reply must
        // follow them.
        for (int extra = 0; extra < 3 && reply == Bytes{0xFA}; ++extra) {
            reply = ReadSerialFrame(line.get());  // one that crossed the purge
        }
        EXPECT_EQ(reply, (Bytes{0xFC, 0x82, 0x07}));
        // After the reply, no more announces arrive.
        EXPECT_TRUE(Quiet(line.get(), 300));
    }
}

// A client that purges after it has read the announce and then asks at
// once gets its reply first: the repeat the purge called for is dropped.
TEST(PtyTransport, RequestRightAfterAPurgeGetsItsReplyFirst) {
    ServerOptions o = PtyOptions();
    // A 1000 ms settle puts any repeat of the announce well after the request is answered.
    o.settleMs = 1000;  // the repeat would be due long after the request
    ServerThread sim(Scenario(), o);
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    // The announce has been read before the purge, so the purge empties an already drained queue.
    EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFA}));
    ASSERT_EQ(::tcflush(line.get(), TCIFLUSH), 0);
    WriteAll(line.get(), SerialFrame({0x82}));
    EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFC, 0x82, 0x07}));
    // 1500 ms exceeds the 1000 ms settle time, so a repeat that was merely late would show up
    // here.
    EXPECT_TRUE(Quiet(line.get(), 1500)) << "no announce after the request";
}

// A client that stops reading is still there: the board waits for it,
// and loses nothing.
TEST(PtyTransport, SlowReaderGetsBackPressureNotAFreshStart) {
    // 253 payload bytes give a length byte of 253 + 2 = 255, the largest one byte can hold.
    const Bytes big(253, 0xA5);
    // The reply fault answers every 0x82 request with the 253-byte payload.
    nlohmann::json doc = {{"faults", {{{"kind", "reply"}, {"command", "0x82"}, {"bytes", big}}}}};
    ServerThread sim(ParseScenario(doc), PtyOptions());
    UniqueFd line = OpenTerminal(sim.server().ptyPath());
    EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFA}));
    // Far more replies than the terminal holds.
    constexpr int kRequests = 400;
    Bytes requests;
    for (int i = 0; i < kRequests; ++i) {
        requests = Concat(requests, SerialFrame({0x82}));
    }
    // All 400 requests in one write; with unread replies filling the terminal, the server's writes
    // must block instead of dropping data.
    WriteAll(line.get(), requests);
    // Six seconds for the server to fill the terminal and stall before the test starts reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    for (int i = 0; i < kRequests; ++i) {
        const Bytes reply = ReadSerialFrame(line.get());
        // Stops at the first wrong reply so one lost byte does not report hundreds of failures.
        if (reply != big) {
            ADD_FAILURE() << "reply " << i << " is " << Hex(reply);
            break;
        }
    }
    EXPECT_TRUE(Quiet(line.get(), 300)) << "nothing more, and no announce";
    // The stall must not have been taken as the client leaving and a new one arriving.
    EXPECT_EQ(sim.server().clientsServed(), 1u);
}

TEST(PtyTransport, LinkFollowsTheTerminalAndHangUpReplacesIt) {
    // mkdtemp replaces the XXXXXX in place, so the array must stay writable.
    char dir[] = "/tmp/zar-sim-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/zar";
    // The endpoint callback runs on the server's thread, so its list of lines is guarded by this
    // mutex.
    std::mutex mutex;
    std::vector<std::string> lines;
    {
        ServerOptions o = PtyOptions();
        o.ptyLink = link;
        o.onEndpoint = [&](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
        // The server hangs up after the first reply, which forces a new terminal.
        ServerThread sim(FromJson(R"({"faults": [{"kind": "close", "after": 1}]})"), o);
        const std::string first = sim.server().ptyPath();
        char target[256] = {};
        // readlink does not terminate the string; the zeroed buffer and the size - 1 keep a
        // terminator.
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), first);

        // Opened through the link, not the path, to show the link leads to the live terminal.
        UniqueFd line = OpenTerminal(link);
        ReadSerialFrame(line.get());
        WriteAll(line.get(), SerialFrame({0x82}));
        EXPECT_EQ(ReadSerialFrame(line.get()), (Bytes{0xFC, 0x82, 0x07}));
        // The close fault hangs up the terminal after the first reply.
        EXPECT_TRUE(ClosedWithin(line.get(), 2000)) << "the old terminal should hang up";

        // The link now leads to the new terminal, which serves as before. The
        // new terminal may reuse the old one's number, so wait for the
        // announcement of the new endpoint rather than for a new path.
        for (int i = 0; i < 100; ++i) {
            {
                // Up to 100 x 20 ms = 2 s for the server to announce the new terminal.
                std::lock_guard<std::mutex> lock(mutex);
                if (!lines.empty()) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Clears the buffer so a shorter new path does not keep the old one's tail.
        std::memset(target, 0, sizeof target);
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), sim.server().ptyPath());
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Exactly one endpoint line is expected, naming the new terminal; the first terminal
            // was not reported through this callback.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "pty " + sim.server().ptyPath());
        }
        UniqueFd next = OpenTerminal(link);
        // The new terminal opens with the announce, as the first did.
        EXPECT_EQ(ReadSerialFrame(next.get()), (Bytes{0xFA}));
    }
    struct stat st {};
    // The ServerThread has been destroyed by this point, so the link must already be gone.
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is removed on the way out";
    ::rmdir(dir);
}

TEST(PtyTransport, RefusesToReplaceARegularFileWithItsLink) {
    char dir[] = "/tmp/zar-sim-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/precious";
    { UniqueFd fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }
    Board board;
    StopSource stop;
    ServerOptions o = PtyOptions();
    o.ptyLink = file;
    // The Server constructor throws rather than replace the file with its link.
    EXPECT_THROW(Server(board, o, stop), std::runtime_error);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // The file must still be there as a regular file, not replaced by a symlink.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::unlink(file.c_str());
    ::rmdir(dir);
}

TEST(FaultWarnings, NameTheFaultsTheTransportCannotApply) {
    const Scenario scenario = FromJson(R"({"faults": [
        {"kind": "busy"}, {"kind": "gateway_refuse", "error": 5}, {"kind": "close"}]})");
    struct Case {
        TransportKind kind;
        size_t warnings;
    } cases[] = {
        {TransportKind::Tcp, 1},
        {TransportKind::Gateway, 0},
        {TransportKind::Pty, 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> warnings = FaultWarnings(scenario, c.kind);
        ASSERT_EQ(warnings.size(), c.warnings) << static_cast<int>(c.kind);
        for (const std::string& w : warnings) {
            // rfind at position 0 returns 0 only when the warning starts with that text, so every
            // warning must name faults[1] and its kind.
            EXPECT_EQ(w.rfind("faults[1] (gateway_refuse)", 0), 0u) << w;
        }
    }
}

TEST(HostPort, ParsesTheForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        // Host and port are compared only when ok is true.
        uint16_t port;
    } cases[] = {
        {"5000", true, "127.0.0.1", 5000},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:6000", true, "0.0.0.0", 6000},
        {"localhost:1", true, "localhost", 1},
        {"[::1]:7000", true, "::1", 7000},
        {"65536", false, "", 0},
        {"host:", false, "", 0},
        {":5000", false, "", 0},
        {"50a0", false, "", 0},
        {"[::1]7000", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starting at 1, not 0, shows that the "0" case really writes the port.
        uint16_t port = 1;
        // An empty message means success; otherwise it says why the text was rejected.
        const std::string why = ParseHostPort(c.text, host, port);
        EXPECT_EQ(why.empty(), c.ok) << c.text << ": " << why;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

}  // namespace
}  // namespace veltro::sim
