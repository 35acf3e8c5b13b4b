// Feeds a TCP port from a loopback listener: the port connects with its own
// Open, the feed accepts, sends the fuzz bytes and shuts its sending side, so
// a read that wants more bytes than were sent ends at once instead of waiting
// out a time-out. The listener is made once per process (127.0.0.1, a free
// port); every wait here is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "ports/port_config.h"

namespace veltro::fuzz {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

class LoopbackFeed {
  public:
    static LoopbackFeed& Instance() {
        static LoopbackFeed feed;
        return feed;
    }

    uint16_t Port() const { return port_; }

    // Accepts the connection a port has just opened, sends `bytes` and shuts
    // the sending side. Returns once the client's socket `clientFd` holds all
    // of them and has seen the end, so what the port reads does not depend on
    // how fast loopback delivers.
    Fd Feed(int clientFd, const Bytes& bytes) {
        pollfd lp{listen_.Get(), POLLIN, 0};
        FUZZ_CHECK(::poll(&lp, 1, 5000) == 1, "no connection to accept");
        Fd server(::accept(listen_.Get(), nullptr, nullptr));
        FUZZ_CHECK(server.Get() >= 0, std::to_string(errno));
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(server.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            FUZZ_CHECK(n > 0, std::to_string(errno));
            sent += static_cast<size_t>(n);
        }
        FUZZ_CHECK(::shutdown(server.Get(), SHUT_WR) == 0, std::to_string(errno));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            int waiting = 0;
            pollfd cp{clientFd, POLLRDHUP, 0};
            const bool ended = ::poll(&cp, 1, 0) == 1 && (cp.revents & POLLRDHUP);
            if (ended && ::ioctl(clientFd, FIONREAD, &waiting) == 0 &&
                static_cast<size_t>(waiting) == bytes.size()) {
                break;
            }
            FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "loopback did not deliver");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return server;
    }

  private:
    LoopbackFeed() : listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        FUZZ_CHECK(listen_.Get() >= 0, std::to_string(errno));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        FUZZ_CHECK(::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
                   std::to_string(errno));
        FUZZ_CHECK(::listen(listen_.Get(), 16) == 0, std::to_string(errno));
        socklen_t len = sizeof addr;
        FUZZ_CHECK(::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
                   std::to_string(errno));
        port_ = ntohs(addr.sin_port);
    }

    Fd listen_;
    uint16_t port_ = 0;
};

// The settings of a TCP port that reaches the feed. With `tight`, a limit
// of 0 or 1 ms (bit 1 of `flags`); otherwise, as the feed shuts its side, a
// missing byte ends a read at once, and the long limit only keeps a loaded
// machine from turning a present byte into a time-out.
inline PortConfig FeedConfig(bool tight, uint8_t flags) {
    PortConfig cfg;
    cfg.RemoteHost = "127.0.0.1";
    cfg.RemotePort = LoopbackFeed::Instance().Port();
    cfg.TcpTimeout = tight ? (flags >> 1 & 1) : 1000;
    return cfg;
}

}  // namespace veltro::fuzz
