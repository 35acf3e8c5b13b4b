/*
 * Tests StreamSocket over loopback connections. LoopbackPeer plays a scripted far end that sends,
 * pauses and closes. Listener is a plain listening socket on a port the kernel picks, used for a
 * full accept queue and for IPv6. Results are checked through return values and through
 * GetLastError, whose codes are the vp::kWsa* constants. MsSince bounds how long calls that must
 * time out actually take.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/system_error.h"
#include "support/loopback_peer.h"

namespace vp = veltro::platform;
using veltro::test::LoopbackPeer;
using Bytes = std::vector<uint8_t>;

namespace {

// Milliseconds since start on the steady clock, which clock changes do not affect.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A listening socket of our own for cases the scripted peer cannot play.
struct Listener {
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. On any
    // failure fd stays -1, so callers can assert on it or skip.
    Listener(int family, int backlog) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        // Short-circuit order: a failed bind skips listen, and a failed listen skips getsockname.
        // len goes in as the address size and comes back from getsockname.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        // The port arrives in network byte order and is stored in host order for Connect.
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd = -1;
    uint16_t port = 0;
};

}  // namespace

// The peer sends 3 bytes, pauses 100 ms, then sends 2. A 50 ms wait for 5 bytes times out with the
// 3 queued. A long wait becomes ready once all 5 are there, and an 8-byte Receive returns only
// those 5.
TEST(StreamSocket, WaitsForTheWholeFieldThenReceives) {
    LoopbackPeer peer(
        {LoopbackPeer::Send({1, 2, 3}), LoopbackPeer::Pause(100), LoopbackPeer::Send({4, 5})});
    vp::StreamSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port(), 2000));
    // Three bytes come at once; five are wanted.
    EXPECT_EQ(s.WaitForBytes(5, 50), vp::WaitResult::kTimedOut);
    uint32_t waiting = 0;
    ASSERT_TRUE(s.BytesWaiting(&waiting));
    EXPECT_EQ(waiting, 3u);
    EXPECT_EQ(s.WaitForBytes(5, 5000), vp::WaitResult::kReady);
    Bytes buf(8);
    EXPECT_EQ(s.Receive(buf.data(), buf.size(), 0), 5);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
}

// Once the peer has closed with one byte unread, a wait for two can never be met and reports
// kClosed, while a wait for one is ready. Receive then returns the byte, and 0 at end of stream.
TEST(StreamSocket, PeerCloseIsTold) {
    LoopbackPeer peer({LoopbackPeer::Send({9}), LoopbackPeer::Close()});
    vp::StreamSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port(), 2000));
    // WaitDone makes sure the close has happened before the waits below.
    ASSERT_TRUE(peer.WaitDone());
    // One byte left: two can never come.
    EXPECT_EQ(s.WaitForBytes(2, 5000), vp::WaitResult::kClosed);
    EXPECT_EQ(s.WaitForBytes(1, 5000), vp::WaitResult::kReady);
    uint8_t b = 0;
    EXPECT_EQ(s.Receive(&b, 1, 1000), 1);
    EXPECT_EQ(s.Receive(&b, 1, 1000), 0);
}

// The peer never sends, so a 50 ms Receive fails with -1 and kWsaTimedOut. SetLastError(0) first,
// so a stale code cannot pass. The 16 MiB send fills the socket buffers of a peer that never
// reads, so Send must return short, with kWsaTimedOut, well within 10 s.
TEST(StreamSocket, ReceiveAndSendAreBounded) {
    LoopbackPeer peer({});  // never reads, never sends
    vp::StreamSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", peer.Port(), 2000));
    uint8_t b = 0;
    vp::SetLastError(0);
    EXPECT_EQ(s.Receive(&b, 1, 50), -1);
    EXPECT_EQ(vp::GetLastError(), vp::kWsaTimedOut);

    const Bytes huge(16 << 20, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(s.Send(huge.data(), huge.size(), 100), huge.size());
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_EQ(vp::GetLastError(), vp::kWsaTimedOut);
}

// A closed port gives "refused", an empty host "host not found", and ports 0 and 65536 (outside
// 1…65535) "address not available". After every failure the socket is closed, although Create had
// opened it.
TEST(StreamSocket, ConnectFailures) {
    struct Case {
        std::string host;
        int port;
        int32_t code;
    };
    const Case cases[] = {
        {"127.0.0.1", veltro::test::UnusedLoopbackPort(), vp::kWsaConnectionRefused},
        {"", 80, vp::kWsaHostNotFound},
        {"127.0.0.1", 0, vp::kWsaAddressNotAvailable},
        {"127.0.0.1", 65536, vp::kWsaAddressNotAvailable},
    };
    for (const Case& c : cases) {
        vp::StreamSocket s;
        ASSERT_TRUE(s.Create());
        EXPECT_FALSE(s.Connect(c.host, c.port, 2000));
        EXPECT_EQ(vp::GetLastError(), c.code) << c.host << ":" << c.port;
        EXPECT_FALSE(s.IsOpen());
    }
}

// Backlog 0 and connections never accepted: after a few connects the queue is full. If all four
// were taken anyway the system never drops requests, and the test is skipped.
TEST(StreamSocket, ConnectToAnUnansweringHostIsBounded) {
    // A listener whose queue is full drops further connection requests.
    Listener full(AF_INET, 0);
    ASSERT_GE(full.fd, 0);
    std::vector<vp::StreamSocket> queued(4);
    size_t accepted = 0;
    for (auto& q : queued) {
        accepted += q.Connect("127.0.0.1", full.port, 200) ? 1 : 0;
    }
    if (accepted == queued.size()) {
        GTEST_SKIP() << "this system queues every connection request";
    }
    vp::StreamSocket s;
    const auto start = std::chrono::steady_clock::now();
    // The request is dropped, so only the 200 ms bound ends this connect, with kWsaTimedOut.
    EXPECT_FALSE(s.Connect("127.0.0.1", full.port, 200));
    EXPECT_EQ(vp::GetLastError(), vp::kWsaTimedOut);
    EXPECT_LT(MsSince(start), 5000);
}

// "localhost" goes through name lookup. A socket already created for IPv4 must still reach "::1",
// so Connect replaces it for the other address family.
TEST(StreamSocket, ConnectsByNameAndOverIpv6) {
    Listener v4(AF_INET, 4);
    ASSERT_GE(v4.fd, 0);
    vp::StreamSocket byName;
    EXPECT_TRUE(byName.Connect("localhost", v4.port, 2000)) << vp::GetLastError();

    Listener v6(AF_INET6, 4);
    if (v6.fd < 0) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    vp::StreamSocket s;
    ASSERT_TRUE(s.Create());  // an IPv4 socket, replaced for the IPv6 address
    EXPECT_TRUE(s.Connect("::1", v6.port, 2000)) << vp::GetLastError();
}

// Moving hands the descriptor over and leaves the source closed. Destroying the new owner closes
// it, which fcntl(F_GETFD) shows by returning -1.
TEST(StreamSocket, ClosesItsDescriptor) {
    int fd = -1;
    {
        vp::StreamSocket s;
        ASSERT_TRUE(s.Create());
        fd = s.Handle();
        vp::StreamSocket moved(std::move(s));
        EXPECT_FALSE(s.IsOpen());
        EXPECT_EQ(moved.Handle(), fd);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}
