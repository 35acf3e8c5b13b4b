#include "sim/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace veltro::sim {

namespace {

constexpr int kPollStepMs = 100;
// A client that takes no bytes for this long is treated as gone.
constexpr int kSendLimitMs = 5000;
constexpr uint32_t kHangUpLingerMs = 200;

std::runtime_error SystemFailure(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

// "1.2.3.4" or "[::1]", as endpoint and log lines show a host.
std::string HostText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host,
                    sizeof host);
        return host;
    }
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]";
}

uint16_t PortOf(const sockaddr* sa) {
    return ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

std::string AddressText(const sockaddr* sa) {
    return HostText(sa) + ":" + std::to_string(PortOf(sa));
}

}  // namespace

std::string ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    std::string portText = text;
    host = "127.0.0.1";
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return "expected [HOST]:PORT, got \"" + text + "\"";
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty()) {
        return "empty host in \"" + text + "\"";
    }
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portText) > 65535) {
        return "expected a port 0-65535, got \"" + portText + "\"";
    }
    port = static_cast<uint16_t>(std::stoul(portText));
    return "";
}

Server::Server(Board& board, ServerOptions options, const StopSource& stop)
    : board_(board), options_(std::move(options)), stop_(stop) {
    switch (options_.kind) {
        case TransportKind::Tcp:
            codec_ = std::make_unique<TcpCodec>();
            Listen();
            break;
        case TransportKind::Gateway:
            codec_ = std::make_unique<GatewayCodec>();
            board_.SetBehindGateway(true);
            Listen();
            break;
        case TransportKind::Pty:
            codec_ = std::make_unique<SerialCodec>(options_.address);
            OpenPty();
            break;
    }
}

void Server::Listen() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(options_.port);
    const int rc = ::getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        throw std::runtime_error("cannot resolve " + options_.host + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    int lastError = 0;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd.valid()) {
            lastError = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 4) != 0) {
            lastError = errno;
            continue;
        }
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
        boundHost_ = HostText(reinterpret_cast<const sockaddr*>(&bound));
        port_ = PortOf(reinterpret_cast<const sockaddr*>(&bound));
        listener_ = std::move(fd);
        return;
    }
    throw SystemFailure("cannot listen on " + options_.host + ":" + service, lastError);
}

Server::~Server() {
    if (!options_.ptyLink.empty()) {
        // Remove the link only if it is still ours.
        char target[256] = {};
        const ssize_t n = ::readlink(options_.ptyLink.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == ptyPath()) {
            ::unlink(options_.ptyLink.c_str());
        }
    }
}

std::string Server::endpoint() const {
    switch (options_.kind) {
        case TransportKind::Tcp:
            return "listening tcp " + boundHost_ + ":" + std::to_string(port_);
        case TransportKind::Gateway:
            return "listening gateway " + boundHost_ + ":" + std::to_string(port_);
        case TransportKind::Pty:
            break;
    }
    return "pty " + ptyPath();
}

std::string Server::ptyPath() const {
    std::lock_guard<std::mutex> lock(ptyMutex_);
    return ptyPath_;
}

void Server::OpenPty() {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) {
        throw SystemFailure("cannot create a pseudo-terminal", errno);
    }
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throw SystemFailure("cannot unlock the pseudo-terminal", errno);
    }
    // Raw on both sides from the start: no echo, no line editing, no CR/LF
    // translation, all 8 bits, whatever the client does or does not set up.
    termios tio{};
    if (::tcgetattr(master.get(), &tio) != 0) {
        throw SystemFailure("cannot read the terminal settings", errno);
    }
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(master.get(), TCSANOW, &tio) != 0) {
        throw SystemFailure("cannot make the terminal raw", errno);
    }
    char name[128] = {};
    if (::ptsname_r(master.get(), name, sizeof name) != 0) {
        throw SystemFailure("cannot name the pseudo-terminal", errno);
    }
    // Open and close the terminal once: from then on the master reports a
    // hang-up whenever no client holds it open, which is how clients are seen.
    {
        UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave.valid()) {
            throw SystemFailure(std::string("cannot open ") + name, errno);
        }
    }
    const int flags = ::fcntl(master.get(), F_GETFL);
    ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);

    if (!options_.ptyLink.empty()) {
        struct stat st {};
        if (::lstat(options_.ptyLink.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                throw std::runtime_error(options_.ptyLink +
                                         " exists and is not a symbolic link; not replaced");
            }
            ::unlink(options_.ptyLink.c_str());
        }
        if (::symlink(name, options_.ptyLink.c_str()) != 0) {
            throw SystemFailure("cannot create the link " + options_.ptyLink, errno);
        }
    }
    master_ = std::move(master);
    std::lock_guard<std::mutex> lock(ptyMutex_);
    ptyPath_ = name;
}

void Server::Run() {
    if (options_.kind == TransportKind::Pty) {
        RunPty();
    } else {
        RunListener();
    }
}

void Server::RunListener() {
    while (!stop_.stopped()) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || (fds[1].revents & POLLIN) != 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        UniqueFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &size,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid()) {
            continue;
        }
        const int one = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string who = AddressText(reinterpret_cast<const sockaddr*>(&peer));
        std::cerr << "zar-sim: client " << who << " connected" << std::endl;
        const End end = Serve(client.get());
        // Let the last reply reach the client before the connection closes.
        ::shutdown(client.get(), SHUT_WR);
        std::cerr << "zar-sim: client " << who
                  << (end == End::HungUp        ? " hung up on by the board"
                      : end == End::FramingLost ? " dropped: request framing lost"
                                                : " gone")
                  << std::endl;
    }
}

void Server::RunPty() {
    while (!stop_.stopped()) {
        pollfd p{master_.get(), POLLIN, 0};
        ::poll(&p, 1, 0);
        if ((p.revents & POLLHUP) != 0) {
            // Nobody holds the terminal open.
            stop_.Sleep(50);
            continue;
        }
        std::cerr << "zar-sim: client opened " << ptyPath() << std::endl;
        const End end = Serve(master_.get());
        if (end == End::HungUp) {
            // The board hangs up the way an unplugged adapter does: the
            // terminal goes away and a new one takes its place. Closing the
            // master discards what the client has not read yet, so give it
            // a moment to take the last reply first.
            stop_.Sleep(kHangUpLingerMs);
            master_.Reset();
            OpenPty();
            std::cerr << "zar-sim: hung up; new terminal " << ptyPath() << std::endl;
            if (options_.onEndpoint) {
                options_.onEndpoint(endpoint());
            }
            continue;
        }
        // Whatever the last client left unread, in either direction, is not
        // for the next one. The terminal keeps its input queue across opens,
        // so flush it from the terminal's side (which also puts the master
        // back into its hang-up state).
        uint8_t scratch[256];
        while (::read(master_.get(), scratch, sizeof scratch) > 0) {
        }
        {
            UniqueFd slave(::open(ptyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (slave.valid()) {
                ::tcflush(slave.get(), TCIOFLUSH);
            }
        }
        ::tcflush(master_.get(), TCIOFLUSH);
        std::cerr << "zar-sim: client closed " << ptyPath() << std::endl;
    }
}

bool Server::Send(int fd, const std::vector<uint8_t>& bytes) {
    const bool pty = options_.kind == TransportKind::Pty;
    size_t sent = 0;
    int waited = 0;
    while (sent < bytes.size()) {
        const ssize_t n = pty ? ::write(fd, bytes.data() + sent, bytes.size() - sent)
                              : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (stop_.stopped() || waited >= kSendLimitMs) {
            return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(fds, 2, kPollStepMs);
        waited += kPollStepMs;
    }
    return true;
}

Server::End Server::Serve(int fd) {
    Codec& codec = *codec_;
    ++clients_;
    codec.Reset();
    const std::vector<uint8_t> announce = board_.Connect();
    if (options_.kind == TransportKind::Pty && !stop_.Sleep(options_.settleMs)) {
        return End::Stopped;
    }
    if (!Send(fd, codec.Frame(announce, Damage::None))) {
        return End::ClientGone;
    }
    uint8_t chunk[4096];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(fds, 2, kPollStepMs);
        if (stop_.stopped()) {
            return End::Stopped;
        }
        codec.Tick(std::chrono::steady_clock::now());
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n == 0) {
                return End::ClientGone;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    continue;
                }
                return End::ClientGone;  // EIO on a terminal nobody holds any more
            }
            codec.Feed(chunk, static_cast<size_t>(n), std::chrono::steady_clock::now());
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            return End::ClientGone;
        }
        while (std::optional<std::vector<uint8_t>> request = codec.Next()) {
            const Response r = board_.Handle(*request);
            const std::vector<uint8_t> ack = codec.Acknowledge(r);
            if (!ack.empty() && !Send(fd, ack)) {
                return End::ClientGone;
            }
            if (!r.refusal) {
                if (r.delayMs > 0 && !stop_.Sleep(r.delayMs)) {
                    return End::Stopped;
                }
                if (!r.junk.empty() && !Send(fd, r.junk)) {
                    return End::ClientGone;
                }
                if (r.reply && !Send(fd, codec.Frame(*r.reply, r.damage))) {
                    return End::ClientGone;
                }
                if (r.announce) {
                    if (!stop_.Sleep(r.announceDelayMs)) {
                        return End::Stopped;
                    }
                    if (!Send(fd, codec.Frame({kAnnounce}, Damage::None))) {
                        return End::ClientGone;
                    }
                }
            }
            if (r.close) {
                return End::HungUp;
            }
        }
        if (codec.lost()) {
            return End::FramingLost;
        }
    }
}

}  // namespace veltro::sim
