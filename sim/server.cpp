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

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "sim/log.h"

namespace veltro::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPollStepMs = 100;
constexpr uint32_t kHangUpLingerMs = 200;
// A client that keeps purging its input still gets the announce this long
// after it opened the terminal.
constexpr milliseconds kMaxSettle{2000};
// Announces after a purge of the client's input, before its first request.
constexpr int kMaxRepeats = 3;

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

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Raw: no echo, no line editing, no CR/LF translation, all 8 bits, whatever
// a client did or did not set up.
void SetRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        throw SystemFailure("cannot read the terminal settings", errno);
    }
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        throw SystemFailure("cannot make the terminal raw", errno);
    }
}

// SetRaw when the settings are not raw already; a failure is logged once,
// when `failed` is not yet set.
void KeepRaw(int fd, bool& failed) {
    termios now{};
    if (::tcgetattr(fd, &now) == 0) {
        termios raw = now;
        ::cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (raw.c_iflag == now.c_iflag && raw.c_oflag == now.c_oflag &&
            raw.c_lflag == now.c_lflag && raw.c_cflag == now.c_cflag &&
            raw.c_cc[VMIN] == now.c_cc[VMIN] && raw.c_cc[VTIME] == now.c_cc[VTIME]) {
            return;
        }
    }
    try {
        SetRaw(fd);
    } catch (const std::runtime_error& e) {
        if (!failed) {
            failed = true;
            Log(e.what());
        }
    }
}

// When the board announces itself to a new client. On a pseudo-terminal the
// client sets up its line after it has opened it, and a purge of its input
// then throws away whatever has come; packet mode shows each purge. So the
// announce waits until the client has not purged for `settle`, and a purge
// after it (before the client's first request) brings it once more.
class AnnounceSchedule {
  public:
    AnnounceSchedule(Clock::time_point opened, milliseconds settle)
        : opened_(opened), settle_(settle), due_(opened + settle) {}

    bool due(Clock::time_point now) const { return pending_ && now >= due_; }
    // Milliseconds to wait at most before the announce is due.
    int WaitMs(Clock::time_point now, int limit) const {
        if (!pending_) {
            return limit;
        }
        const auto left = std::chrono::ceil<milliseconds>(due_ - now).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, limit));
    }

    void Purged(Clock::time_point now) {
        if (!announced_) {
            due_ = std::max(due_, std::min(now + settle_, opened_ + kMaxSettle));
        } else if (!requested_ && !pending_ && repeats_ < kMaxRepeats) {
            ++repeats_;
            pending_ = true;
            due_ = now + settle_;
        }
    }
    // The client has sent something. True when the first announce is still
    // owed: it goes before any reply. A repeat is dropped instead, as the
    // client is past its setup and a reply must not come after an announce
    // it does not expect.
    bool Requested() {
        requested_ = true;
        if (announced_) {
            pending_ = false;
        }
        return pending_;
    }
    void Sent() {
        announced_ = true;
        pending_ = false;
    }
    bool announced() const { return announced_; }

  private:
    Clock::time_point opened_;
    milliseconds settle_;
    Clock::time_point due_;
    bool pending_ = true;
    bool announced_ = false;
    bool requested_ = false;
    int repeats_ = 0;
};

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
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

std::vector<std::string> FaultWarnings(const Scenario& scenario, TransportKind kind) {
    std::vector<std::string> out;
    for (size_t i = 0; i < scenario.faults.size(); ++i) {
        if (scenario.faults[i].kind == Fault::Kind::GatewayRefuse &&
            kind != TransportKind::Gateway) {
            out.push_back("faults[" + std::to_string(i) +
                          "] (gateway_refuse) applies only with --gateway; ignored here");
        }
    }
    return out;
}

Server::Server(Board& board, ServerOptions options, const StopSource& stop)
    // The caller owns the board: an owner-less pointer to it.
    : options_(std::move(options)),
      wanted_{std::shared_ptr<Board>(std::shared_ptr<Board>(), &board)},
      stop_(stop) {
    Start();
}

Server::Server(std::vector<std::shared_ptr<Board>> boards, ServerOptions options,
               const StopSource& stop)
    : options_(std::move(options)), wanted_(std::move(boards)), stop_(stop) {
    const size_t want = options_.kind == TransportKind::Pty && !options_.addresses.empty()
                            ? options_.addresses.size()
                            : 1;
    if (wanted_.size() != want) {
        throw std::invalid_argument("a server of " + std::to_string(want) + " boards was given " +
                                    std::to_string(wanted_.size()));
    }
    Start();
}

void Server::Start() {
    seats_ = wanted_.size();
    boards_ = wanted_;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw SystemFailure("cannot make a pipe", errno);
    }
    wakeRead_.Reset(wake[0]);
    wakeWrite_.Reset(wake[1]);
    for (const auto& board : boards_) {
        if (!board) {
            continue;
        }
        for (const std::string& warning : FaultWarnings(board->scenario(), options_.kind)) {
            Say("warning: " + warning);
        }
        if (options_.kind == TransportKind::Gateway) {
            board->SetBehindGateway(true);
        }
    }
    switch (options_.kind) {
        case TransportKind::Tcp:
            codec_ = std::make_unique<TcpCodec>();
            Listen();
            break;
        case TransportKind::Gateway:
            codec_ = std::make_unique<GatewayCodec>();
            Listen();
            break;
        case TransportKind::Pty:
            codec_ = options_.addresses.empty() ? std::make_unique<SerialCodec>(options_.address)
                                                : std::make_unique<SerialCodec>(options_.addresses);
            OpenPty();
            break;
    }
    if (!options_.logPrefix.empty()) {
        codec_->SetLog(
            [prefix = options_.logPrefix](const std::string& line) { Log(prefix + line); });
    }
}

void Server::SetBoard(size_t seat, std::shared_ptr<Board> board) {
    if (board && options_.kind == TransportKind::Gateway) {
        board->SetBehindGateway(true);
    }
    {
        std::lock_guard<std::mutex> lock(boardsMutex_);
        wanted_.at(seat) = std::move(board);
    }
    const uint8_t one = 1;
    // A full pipe already wakes the serving thread.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &one, 1);
}

std::vector<size_t> Server::TakeChanges() {
    std::vector<size_t> changed;
    std::lock_guard<std::mutex> lock(boardsMutex_);
    for (size_t seat = 0; seat < seats_; ++seat) {
        if (boards_[seat] != wanted_[seat]) {
            boards_[seat] = wanted_[seat];
            changed.push_back(seat);
        }
    }
    return changed;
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
        // A burst of connections waits in the queue; each one in turn takes
        // the board over.
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0) {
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
    SetRaw(master.get());
    // Packet mode: every read says whether data or a change of the
    // terminal's state follows, which shows the client purging its input.
    const int one = 1;
    if (::ioctl(master.get(), TIOCPKT, &one) != 0) {
        throw SystemFailure("cannot put the pseudo-terminal into packet mode", errno);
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

bool Server::Accept() {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    UniqueFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &size,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) {
        return false;
    }
    const int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    newcomer_ = std::move(client);
    newcomerName_ = AddressText(reinterpret_cast<const sockaddr*>(&peer));
    return true;
}

void Server::RunListener() {
    while (!stop_.stopped()) {
        if (!newcomer_.valid()) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, 1000) <= 0 || stop_.stopped() || (fds[0].revents & POLLIN) == 0 ||
                !Accept()) {
                continue;
            }
        }
        TakeChanges();
        UniqueFd client = std::move(newcomer_);
        const std::string who = newcomerName_;
        if (!boards_[0]) {
            // No board behind the socket: the client sees it closed at once.
            Say("client " + who + " closed: no board in");
            continue;
        }
        Say("client " + who + " connected");
        const End end = Serve(client.get());
        // Let the last reply reach the client before the connection closes.
        ::shutdown(client.get(), SHUT_WR);
        client.Reset();
        switch (end) {
            case End::TakenOver:
                Say("client " + who + " closed: client " + newcomerName_ + " takes the board over");
                break;
            case End::HungUp:
                Say("client " + who + " hung up on by the board");
                break;
            case End::FramingLost:
                Say("client " + who + " dropped: request framing lost");
                break;
            case End::Stopped:
                Say("client " + who + " closed: stopping");
                break;
            case End::ClientGone:
                Say("client " + who + " gone");
                break;
            case End::BoardOut:
                Say("client " + who + " closed: the board was taken out");
                break;
        }
        ++gone_;
    }
}

void Server::RunPty() {
    while (!stop_.stopped()) {
        pollfd p{master_.get(), POLLIN, 0};
        ::poll(&p, 1, 0);
        if ((p.revents & POLLHUP) != 0) {
            // Nobody holds the terminal open. Its settings outlive a client,
            // so one that left echo or line editing on (even one that came
            // and went unseen) would break the next: set it raw again now,
            // while that undoes no client's own setup.
            KeepRaw(master_.get(), rawFailed_);
            stop_.Sleep(50);
            continue;
        }
        Say("client opened " + ptyPath());
        const End end = Serve(master_.get());
        if (end == End::Stopped) {
            return;
        }
        if (end == End::HungUp) {
            // The board hangs up the way an unplugged adapter does: the
            // terminal goes away and a new one takes its place. Closing the
            // master discards what the client has not read yet, so give it
            // a moment to take the last reply first.
            stop_.Sleep(kHangUpLingerMs);
            master_.Reset();
            OpenPty();
            Say("hung up; new terminal " + ptyPath());
            if (options_.onEndpoint) {
                options_.onEndpoint(endpoint());
            }
            ++gone_;
            continue;
        }
        CleanUpAfterClient();
        Say("client closed " + ptyPath());
        ++gone_;
    }
}

void Server::CleanUpAfterClient() {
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
    // The purge above left a note for packet mode; it is not the next client's.
    while (::read(master_.get(), scratch, sizeof scratch) > 0) {
    }
}

Server::Wake Server::Wait(int fd, short events, int timeoutMs, short& revents) {
    // poll skips negative descriptors: no listener on a terminal, no fd in a pause.
    pollfd fds[4] = {{stop_.fd(), POLLIN, 0},
                     {listener_.get(), POLLIN, 0},
                     {wakeRead_.get(), POLLIN, 0},
                     {fd, events, 0}};
    revents = 0;
    const int n = ::poll(fds, 4, timeoutMs);
    if (stop_.stopped()) {
        return Wake::Stopped;
    }
    if (n <= 0) {
        return Wake::TimedOut;
    }
    if ((fds[1].revents & POLLIN) != 0 && Accept()) {
        return Wake::Newcomer;
    }
    if ((fds[2].revents & POLLIN) != 0) {
        uint8_t scratch[64];
        while (::read(wakeRead_.get(), scratch, sizeof scratch) > 0) {
        }
        return Wake::Changed;
    }
    revents = fds[3].revents;
    return revents != 0 ? Wake::Ready : Wake::TimedOut;
}

bool Server::BoardWentOut() {
    // A line applies its changes between requests; a socket drops its client.
    if (options_.kind == TransportKind::Pty) {
        return false;
    }
    std::lock_guard<std::mutex> lock(boardsMutex_);
    return wanted_[0] != boards_[0];
}

bool Server::Pause(uint32_t ms, End& end) {
    const auto until = Clock::now() + milliseconds(ms);
    while (true) {
        const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return true;
        }
        short revents = 0;
        switch (Wait(-1, 0, static_cast<int>(std::min<int64_t>(left, kPollStepMs)), revents)) {
            case Wake::Stopped:
                end = End::Stopped;
                return false;
            case Wake::Newcomer:
                end = End::TakenOver;
                return false;
            case Wake::Changed:
                if (BoardWentOut()) {
                    end = End::BoardOut;
                    return false;
                }
                break;
            case Wake::Ready:
            case Wake::TimedOut:
                break;
        }
    }
}

bool Server::Send(int fd, const std::vector<uint8_t>& bytes, End& end) {
    const bool pty = options_.kind == TransportKind::Pty;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = pty ? ::write(fd, bytes.data() + sent, bytes.size() - sent)
                              : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && !WouldBlock(errno)) {
            end = End::ClientGone;
            return false;
        }
        // A client that does not read is waited for as long as it is there:
        // it ends only by closing, a newcomer, or the stop.
        short revents = 0;
        switch (Wait(fd, POLLOUT, kPollStepMs, revents)) {
            case Wake::Stopped:
                end = End::Stopped;
                return false;
            case Wake::Newcomer:
                end = End::TakenOver;
                return false;
            case Wake::Changed:
                if (BoardWentOut()) {
                    end = End::BoardOut;
                    return false;
                }
                break;
            case Wake::Ready:
                if ((revents & (POLLHUP | POLLERR)) != 0) {
                    end = End::ClientGone;
                    return false;
                }
                break;
            case Wake::TimedOut:
                break;
        }
    }
    return true;
}

Server::End Server::Serve(int fd) {
    Codec& codec = *codec_;
    ++clients_;
    codec.Reset();
    const bool pty = options_.kind == TransportKind::Pty;
    if (!TakeChanges().empty() && !pty) {
        return End::BoardOut;  // taken out since the client was let in
    }
    // Every board on the line greets the client.
    std::vector<uint8_t> announce;
    for (const auto& board : boards_) {
        if (board) {
            Append(announce, codec.Frame(board->Connect(), Damage::None));
        }
    }
    AnnounceSchedule schedule(Clock::now(), milliseconds(pty ? options_.settleMs : 0));
    End end = End::ClientGone;
    uint8_t chunk[4096];
    while (true) {
        for (const size_t seat : TakeChanges()) {
            if (!pty) {
                return End::BoardOut;
            }
            if (!boards_[seat]) {
                continue;  // its address answers nothing from now on
            }
            // A board put in greets the line as it powers up.
            const std::vector<uint8_t> hello = codec.Frame(boards_[seat]->Connect(), Damage::None);
            if (!schedule.announced()) {
                Append(announce, hello);
            } else if (!Send(fd, hello, end)) {
                return end;
            }
        }
        short revents = 0;
        switch (Wait(fd, POLLIN, schedule.WaitMs(Clock::now(), kPollStepMs), revents)) {
            case Wake::Stopped:
                return End::Stopped;
            case Wake::Newcomer:
                return End::TakenOver;
            case Wake::Changed:
                continue;
            case Wake::Ready:
            case Wake::TimedOut:
                break;
        }
        const auto now = Clock::now();
        codec.Tick(now);
        if ((revents & POLLIN) != 0) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n == 0) {
                return End::ClientGone;
            }
            if (n < 0) {
                if (WouldBlock(errno)) {
                    continue;
                }
                return End::ClientGone;  // EIO on a terminal nobody holds any more
            }
            const uint8_t* bytes = chunk;
            size_t count = static_cast<size_t>(n);
            if (pty) {
                // Packet mode: a zero byte, then data; or one byte of status.
                if (chunk[0] != TIOCPKT_DATA) {
                    if ((chunk[0] & TIOCPKT_FLUSHREAD) != 0) {
                        schedule.Purged(now);
                    }
                    continue;
                }
                ++bytes;
                --count;
            }
            if (count > 0) {
                // A client that did not wait for the announce still gets it first.
                if (schedule.Requested()) {
                    if (!Send(fd, announce, end)) {
                        return end;
                    }
                    schedule.Sent();
                }
                codec.Feed(bytes, count, now);
            }
        } else if ((revents & (POLLHUP | POLLERR)) != 0) {
            return End::ClientGone;
        }
        if (schedule.due(Clock::now())) {
            if (!Send(fd, announce, end)) {
                return end;
            }
            schedule.Sent();
        }
        while (std::optional<std::vector<uint8_t>> request = codec.Next()) {
            Board* const board = boards_.at(codec.seat()).get();
            if (board == nullptr) {
                continue;  // taken out: nobody answers
            }
            const Response r = board->Handle(*request);
            const std::vector<uint8_t> ack = codec.Acknowledge(r);
            if (!ack.empty() && !Send(fd, ack, end)) {
                return end;
            }
            if (!r.refusal) {
                if (r.delayMs > 0 && !Pause(r.delayMs, end)) {
                    return end;
                }
                if (!r.junk.empty() && !Send(fd, r.junk, end)) {
                    return end;
                }
                if (r.reply && !Send(fd, codec.Frame(*r.reply, r.damage), end)) {
                    return end;
                }
                if (r.announce) {
                    if (!Pause(r.announceDelayMs, end) ||
                        !Send(fd, codec.Frame({kAnnounce}, Damage::None), end)) {
                        return end;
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
