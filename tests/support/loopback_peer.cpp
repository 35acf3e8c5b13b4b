#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace veltro::test {

namespace {

// Each poll lasts this long, so a stop request is noticed within about one step while accepting or
// reading.
constexpr int kPollStepMs = 10;
// This caps the polling for a client to connect. A Read step has its own cap, which counts only
// the polls that found no data.
constexpr int kAcceptBoundMs = 10000;
constexpr int kReadBoundMs = 10000;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Asks the system which port a bound socket got, turning an ephemeral bind into a number a test
// can dial. It returns 0 when getsockname fails.
uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

}  // namespace

LoopbackPeer::LoopbackPeer(std::vector<Step> script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the address be reused while older connections on it are still closing.
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = Loopback(0);
    // A backlog of 1 is enough because only one client is accepted. On any failure done_ is set so
    // WaitDone returns at once, and no thread is started, so the destructor skips the join.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 1) != 0) {
        SetProblem("cannot listen on loopback");
        done_ = true;
        return;
    }
    // port_ is written before the thread starts, so Port() reads it without the lock.
    port_ = BoundPort(listenFd_);
    // The script is moved into the thread, and Run owns it from here. The destructor joins the
    // thread before the object goes, so the captured this stays valid.
    thread_ = std::thread([this, s = std::move(script)]() mutable { Run(std::move(s)); });
}

LoopbackPeer::~LoopbackPeer() {
    {
        // stop_ is set under the mutex so that a PauseFor that has just checked its predicate
        // cannot miss the wake-up that follows.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    // The thread is joined before the listening socket is closed, since the worker may still be
    // polling that socket.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

bool LoopbackPeer::WaitDone(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns done_ as it stands when the wait ends. True means the script finished, or the
    // constructor failed, within timeoutMs.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

std::vector<uint8_t> LoopbackPeer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::chrono::steady_clock::time_point> LoopbackPeer::SendTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendTimes_;
}

std::string LoopbackPeer::Problem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

void LoopbackPeer::SetProblem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first problem is kept, so the report names the point where the script first went
    // wrong.
    if (problem_.empty()) {
        problem_ = text;
    }
}

bool LoopbackPeer::PauseFor(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the whole pause passed; false as soon as the destructor requests a stop, which
    // ends the script.
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

bool LoopbackPeer::ReadExactly(int fd, uint32_t count) {
    // Bytes gather in a local buffer and reach received_ only once all count bytes have come, so
    // Received() never shows a partial step. A count of 0 reads nothing and succeeds.
    std::vector<uint8_t> buf(count);
    uint32_t got = 0;
    int waited = 0;
    while (got < count) {
        if (stop_) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollStepMs);
        // Only idle polls count toward the 10 s bound, so a client that trickles bytes is not cut
        // off while data keeps arriving.
        if (r == 0) {
            waited += kPollStepMs;
            if (waited > kReadBoundMs) {
                SetProblem("client sent too few bytes");
                return false;
            }
            continue;
        }
        const ssize_t n = ::recv(fd, buf.data() + got, count - got, 0);
        // recv returns 0 when the client has closed; that is treated as a failure, the same as an
        // error.
        if (n <= 0) {
            SetProblem("client closed or failed while the peer was reading");
            return false;
        }
        got += static_cast<uint32_t>(n);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    received_.insert(received_.end(), buf.begin(), buf.end());
    return true;
}

void LoopbackPeer::Run(std::vector<Step> script) {
    int fd = -1;
    // Polls the listening socket in 10 ms steps, at most 1000 of them, and stops early on a
    // connection or a stop request. If no client came, ok is false and no step is played.
    for (int waited = 0; fd < 0 && !stop_ && waited < kAcceptBoundMs; waited += kPollStepMs) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollStepMs) > 0) {
            fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    bool ok = fd >= 0;
    for (const Step& step : script) {
        if (!ok || stop_) {
            break;
        }
        switch (step.kind) {
            case Step::kSend: {
                size_t sent = 0;
                // send may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
                // turns a closed client into an error return instead of a SIGPIPE that would end
                // the test process.
                while (ok && sent < step.bytes.size()) {
                    const ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent,
                                             MSG_NOSIGNAL);
                    if (n <= 0) {
                        SetProblem("peer could not send");
                        ok = false;
                    } else {
                        sent += static_cast<size_t>(n);
                    }
                }
                // The time is taken after the last byte was handed over, so tests can measure the
                // gaps between Send steps.
                if (ok) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sendTimes_.push_back(std::chrono::steady_clock::now());
                }
                break;
            }
            case Step::kPause:
                ok = PauseFor(step.value);
                break;
            case Step::kRead:
                ok = ReadExactly(fd, step.value);
                break;
            case Step::kClose:
                ::close(fd);
                // fd is cleared so the linger loop and the final close below skip it.
                fd = -1;
                ok = false;  // nothing more can be played
                break;
        }
    }
    {
        // done_ is signalled before lingering, so WaitDone returns while the connection is still
        // open.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    // Stay connected and silent until the test is over.
    while (fd >= 0 && !stop_) {
        // The destructor's notify wakes this wait at once, so lingering adds no delay at shutdown.
        PauseFor(1000);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// Binds an ephemeral port without listening, then closes it again, so the number returned had
// nothing listening on it. It returns 0 when the socket or the bind fails.
uint16_t UnusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(0);
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        port = BoundPort(fd);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

LoopbackSocket::LoopbackSocket(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(0);
    // A negative backlog skips listen and leaves the socket bound only. Any failure leaves port_
    // at 0, which ok() reports; an fd_ that was already made is still closed by the destructor.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        (backlog >= 0 && ::listen(fd_, backlog) != 0)) {
        return;
    }
    port_ = BoundPort(fd_);
}

LoopbackSocket::~LoopbackSocket() {
    for (int client : clients_) {
        ::close(client);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool LoopbackSocket::ConnectClient() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        return false;
    }
    // The client is recorded before connecting, so the destructor closes it even when the connect
    // fails.
    clients_.push_back(client);
    const sockaddr_in a = Loopback(port_);
    return ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace veltro::test
