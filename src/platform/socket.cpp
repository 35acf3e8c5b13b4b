/*
 * Wraps a non-blocking TCP client descriptor and builds every blocking step (connect, send,
 * receive, wait) from poll() against a deadline fixed when the call starts. Connect resolves the
 * host, then walks the resolver's list, calling ConnectOne for each address until one accepts, the
 * shared deadline passes or the thread's cancel flag is raised. WaitForBytes sets SO_RCVLOWAT
 * through SetLowWater, and Receive uses it to sleep until data or a close arrives. Failures are
 * stored as the thread's last error in the socket numbering.
 */
#include "platform/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/system_error.h"

namespace veltro::platform {

namespace {

// A connect may wait up to 20 s; the owner of the thread may want it back
// sooner (an operator closing the program), so the wait looks at this flag.
thread_local const std::atomic<bool>* connectCancel = nullptr;
// Connect polls in slices of this length, so a raised cancel flag is noticed within about 50 ms.
constexpr int kCancelStepMs = 50;

bool ConnectCancelled() {
    return connectCancel != nullptr && connectCancel->load();
}

// Clamps to [0, 2^30] so the result fits poll()'s int. A deadline already past gives 0: with
// deadline 1000 and now 1300, left is -300 and the result is 0, a poll that returns at once.
int RemainingMs(int64_t deadlineMs) {
    const int64_t left = deadlineMs - SteadyMs();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Socket flavour of the mapping, so ECONNREFUSED becomes 10061 and ETIMEDOUT becomes 10060.
void FailFromErrno(int err) {
    SetLastError(SocketErrorFromErrno(err));
}

}  // namespace

// The pointer is thread_local, so it affects only connects made later on the thread that sets it.
void SetConnectCancelFlag(const std::atomic<bool>* flag) {
    connectCancel = flag;
}

StreamSocket::~StreamSocket() {
    Close();
}

// The source is left with the same values Close sets (-1, 0, 1), so its destructor closes nothing.
StreamSocket::StreamSocket(StreamSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      family_(std::exchange(other.family_, 0)),
      lowWater_(std::exchange(other.lowWater_, 1)) {}

// Without the self-check, Close would shut the descriptor that is about to be kept.
StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        family_ = std::exchange(other.family_, 0);
        lowWater_ = std::exchange(other.lowWater_, 1);
    }
    return *this;
}

bool StreamSocket::Create() {
    return CreateFor(AF_INET);
}

// Records the family so that Connect can keep this socket when the next address has the same
// family.
bool StreamSocket::CreateFor(int family) {
    Close();
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        FailFromErrno(errno);
        return false;
    }
    fd_ = fd;
    family_ = family;
    // Commands and replies are a few hundred bytes; holding them back for an
    // acknowledgement would cost a delayed-ACK period per exchange.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

// The host and port checks close the socket too, so every failure leaves it closed, as on a failed
// connect.
bool StreamSocket::Connect(const std::string& host, int port, uint32_t timeoutMs) {
    if (host.empty()) {
        Close();
        SetLastError(kWsaHostNotFound);
        return false;
    }
    if (port < 1 || port > 65535) {
        Close();
        SetLastError(kWsaAddressNotAvailable);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port string is always numeric, so no service-name lookup is done.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // For EAI_SYSTEM the cause is in errno. Clearing it first and capturing it before Close keeps
    // a stale or overwritten value out of the mapping.
    errno = 0;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        const int err = errno;
        Close();
        SetLastError(ErrorFromResolver(rc, err));
        return false;
    }
    // Frees the address list on every return path below.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    // With timeoutMs 0, the first poll waits 0 ms and fails with 10060, unless connect() completes
    // at once.
    const int64_t deadline = SteadyMs() + timeoutMs;
    // Reported if the list yields no address that even gets tried.
    int32_t lastError = kWsaHostNotFound;
    if (ConnectCancelled()) {
        Close();
        SetLastError(kErrOperationAborted);
        return false;
    }
    // A socket made earlier by Create is kept only for the first address. After that each address
    // gets a fresh socket.
    bool reuse = fd_ >= 0;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        // A socket whose connect failed is not used again.
        if (!reuse || family_ != a->ai_family) {
            // A family the host cannot create (for example no IPv6) only skips that address.
            if (!CreateFor(a->ai_family)) {
                lastError = GetLastError();
                continue;
            }
        }
        reuse = false;
        if (ConnectOne(a->ai_addr, a->ai_addrlen, deadline)) {
            return true;
        }
        lastError = GetLastError();
        if (lastError == kWsaTimedOut || lastError == kErrOperationAborted) {
            break;  // the bound covers the whole connect, not each address
        }
    }
    Close();
    SetLastError(lastError);
    return false;
}

// connect() on a non-blocking socket normally returns EINPROGRESS. Writability then ends the wait,
// and SO_ERROR tells success from failure.
bool StreamSocket::ConnectOne(const void* address, uint32_t addressLength, int64_t deadlineMs) {
    if (::connect(fd_, static_cast<const sockaddr*>(address), addressLength) == 0) {
        return true;
    }
    // After EINTR the connect goes on in the kernel, so it is awaited like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
        FailFromErrno(errno);
        return false;
    }
    for (;;) {
        if (ConnectCancelled()) {
            SetLastError(kErrOperationAborted);
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        const int remaining = RemainingMs(deadlineMs);
        const int r = ::poll(&p, 1, std::min(remaining, kCancelStepMs));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            FailFromErrno(errno);
            return false;
        }
        if (r == 0) {
            // With 120 ms left, poll waits 50 ms, times out and loops. With 30 ms left, it waits
            // 30 ms and then fails with ETIMEDOUT, which Connect sees as 10060 and stops on.
            if (remaining > kCancelStepMs) {
                continue;
            }
            FailFromErrno(ETIMEDOUT);
            return false;
        }
        break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket may also be one whose connect failed; SO_ERROR holds that failure.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err != 0) {
        FailFromErrno(err);
        return false;
    }
    return true;
}

// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. A length of 0 skips the loop and
// returns 0 without touching the last error.
size_t StreamSocket::Send(const void* data, size_t length, uint32_t timeoutMs, bool more) {
    if (fd_ < 0) {
        FailFromErrno(ENOTCONN);
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    const int64_t deadline = SteadyMs() + timeoutMs;
    size_t sent = 0;
    while (sent < length) {
        const ssize_t r = ::send(fd_, bytes + sent, length - sent, flags);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            const int remaining = RemainingMs(deadline);
            // Once the deadline has passed, poll is skipped and the send counts as timed out.
            const int w = remaining > 0 ? ::poll(&p, 1, remaining) : 0;
            // A poll interrupted by EINTR falls through to the continue below and retries the
            // send.
            if (w < 0 && errno != EINTR) {
                FailFromErrno(errno);
                return sent;
            }
            if (w == 0) {
                // The peer has not taken the bytes in time.
                FailFromErrno(ETIMEDOUT);
                return sent;
            }
            continue;
        }
        // A send that returns 0 with bytes still to go is reported as a reset.
        FailFromErrno(r < 0 ? errno : ECONNRESET);
        return sent;
    }
    return sent;
}

// A length of 0 returns 0 without reading, the same value that means the peer closed.
int64_t StreamSocket::Receive(void* buffer, size_t length, uint32_t timeoutMs) {
    if (fd_ < 0) {
        FailFromErrno(ENOTCONN);
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    const int64_t deadline = SteadyMs() + timeoutMs;
    for (;;) {
        const ssize_t r = ::recv(fd_, buffer, length, MSG_DONTWAIT);
        if (r >= 0) {
            return r;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            FailFromErrno(errno);
            return -1;
        }
        const int remaining = RemainingMs(deadline);
        if (remaining <= 0) {
            FailFromErrno(ETIMEDOUT);
            return -1;
        }
        // Asking for one byte also lowers SO_RCVLOWAT to 1. Otherwise a larger mark left by an
        // earlier WaitForBytes would keep the wait asleep.
        switch (WaitForBytes(1, static_cast<uint32_t>(remaining))) {
            case WaitResult::kReady:
            case WaitResult::kClosed:
                break;  // the next recv tells which
            case WaitResult::kTimedOut:
                FailFromErrno(ETIMEDOUT);
                return -1;
            case WaitResult::kFailed:
                return -1;
        }
    }
}

// A negative count from the ioctl is reported as 0.
bool StreamSocket::BytesWaiting(uint32_t* count) {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) {
        FailFromErrno(errno);
        return false;
    }
    *count = n > 0 ? static_cast<uint32_t>(n) : 0;
    return true;
}

// The cached mark saves a system call per wait. It is updated only when setsockopt succeeds, so a
// refused value is tried again next time.
void StreamSocket::SetLowWater(uint32_t bytes) {
    if (bytes == lowWater_) {
        return;
    }
    // poll() then wakes only when the whole field is there, or the peer
    // closes, instead of at every segment of it.
    const int value = static_cast<int>(std::min<uint32_t>(bytes, 1u << 30));
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
        lowWater_ = bytes;
    }
}

WaitResult StreamSocket::WaitForBytes(uint32_t wanted, uint32_t timeoutMs) {
    if (fd_ < 0) {
        FailFromErrno(ENOTCONN);
        return WaitResult::kFailed;
    }
    wanted = std::max<uint32_t>(wanted, 1);
    SetLowWater(wanted);
    const int64_t deadline = SteadyMs() + timeoutMs;
    for (;;) {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        // POLLRDHUP reports the peer's half-close, which plain POLLIN would show only as
        // readability.
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            FailFromErrno(errno);
            return WaitResult::kFailed;
        }
        uint32_t avail = 0;
        if (!BytesWaiting(&avail)) {
            return WaitResult::kFailed;
        }
        // Bytes are checked before the timeout and the hang-up flags, so data that arrived
        // together with a close is still reported as ready.
        if (avail >= wanted) {
            return WaitResult::kReady;
        }
        if (r == 0) {
            return WaitResult::kTimedOut;
        }
        if (p.revents & POLLERR) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            FailFromErrno(err != 0 ? err : ECONNRESET);
            return WaitResult::kFailed;
        }
        if (p.revents & POLLNVAL) {
            FailFromErrno(EBADF);
            return WaitResult::kFailed;
        }
        if (p.revents & (POLLRDHUP | POLLHUP)) {
            return WaitResult::kClosed;
        }
        // Woken below the low-water mark (the kernel caps the mark, or is
        // short of memory): pause briefly instead of spinning.
        const int remaining = RemainingMs(deadline);
        if (remaining <= 0) {
            return WaitResult::kTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining, 2)));
    }
}

// Resets family and mark to their initial values, so Connect treats the next socket as fresh and
// SetLowWater sets the mark again. Calling it twice does no harm.
void StreamSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    family_ = 0;
    lowWater_ = 1;
}

}  // namespace veltro::platform
