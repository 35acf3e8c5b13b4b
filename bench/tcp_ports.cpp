// Command exchange round trip (Write of one command, Read of its reply) over
// loopback, for the plain TCP port and the gateway port, against a peer that
// answers at once. Reports the median and the 99th percentile per exchange,
// and at the end one line for each figure against its goal.
//
// Goal: median <= 1 ms and p99 <= 5 ms per exchange: a port notices a reply
// as soon as it is complete, so a run's ~250 exchanges cost next to nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ports/tcp_port.h"
#include "ports/tcpm5_port.h"

namespace {

// Kind chooses which header the responder reads and which canned reply it sends back.
enum class Kind { kPlain, kGateway };

// recv may return fewer bytes than asked for, so it is called until n bytes are in. A return of 0
// (peer closed) or an error gives false, and bytes already read are dropped.
bool RecvAll(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// MSG_NOSIGNAL makes a send to a connection the port has closed fail with an error instead of
// raising SIGPIPE, which would end the benchmark process.
bool SendAll(int fd, const uint8_t* buf, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        const ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

// The bytes are read most significant first. For example, 00 00 00 0E gives 14.
uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Answers every command at once, until the port closes the connection.
class Responder {
  public:
    // Binding loopback port 0 lets the kernel pick a free port, and getsockname reads it back into
    // a. If any call fails, port_ stays 0 and no thread starts.
    explicit Responder(Kind kind) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listenFd_, 1) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, kind] { Serve(kind); });
    }
    ~Responder() {
        // Unblocks accept() if the port never connected.
        ::shutdown(listenFd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listenFd_);
    }
    uint16_t Port() const { return port_; }

  private:
    void Serve(Kind kind) {
        // Only one connection is accepted, and it is served until the port closes it. The thread
        // then ends, which lets the destructor's join return.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A declared length larger than this buffer ends the session rather than overrunning it.
        std::vector<uint8_t> payload(70000);
        for (;;) {
            uint32_t n = 0;
            if (kind == Kind::kPlain) {
                uint8_t head[12];
                if (!RecvAll(fd, head, sizeof head)) {
                    break;
                }
                // The value at offset 4 minus the header size is the number of bytes still to
                // read. A value below 12 wraps the unsigned result past payload.size(), so the
                // check below ends the session.
                n = BigEndian32(head + 4) - 12;
            } else {
                uint8_t head[10];
                if (!RecvAll(fd, head, sizeof head)) {
                    break;
                }
                n = BigEndian32(head + 4) - 2;
            }
            if (n > payload.size() || !RecvAll(fd, payload.data(), n)) {
                break;
            }
            // The same fixed bytes go back whatever the command was. The gateway answer is sent as
            // two writes: nine zero bytes, then three more.
            static const uint8_t kPlainReply[] = {0x55, 0x55, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                                                  0x0E, 0x00, 0x00, 0x07, 0xD0, 0xFC, 0xF8};
            static const uint8_t kStatus[9] = {};
            static const uint8_t kGatewayReply[] = {0x02, 0xFC, 0xF8};
            const bool ok = kind == Kind::kPlain
                                ? SendAll(fd, kPlainReply, sizeof kPlainReply)
                                : SendAll(fd, kStatus, sizeof kStatus) &&
                                      SendAll(fd, kGatewayReply, sizeof kGatewayReply);
            if (!ok) {
                break;
            }
        }
        ::close(fd);
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Both goals are in microseconds because Exchange records its times in microseconds.
constexpr double kMedianGoalUs = 1000;
constexpr double kP99GoalUs = 5000;

// The figures of each port, for the lines against the goals.
struct Figures {
    std::string port;
    double medianUs = -1;
    double p99Us = -1;
    size_t exchanges = 0;
};
// Exchange appends one entry per completed run that recorded any times. main reads the entries
// after RunSpecifiedBenchmarks returns.
std::vector<Figures> g_figures;

// Port must be constructible from a PortConfig* and provide Open, Write, Read, Close and
// ErrorText.
template <class Port>
void Exchange(benchmark::State& state, Kind kind, const char* name) {
    // The responder is made first, because its kernel-chosen port goes into the config. It is
    // destroyed after port.Close(), so its thread has already seen the connection close.
    Responder responder(kind);
    PortConfig cfg;
    cfg.RemoteHost = "127.0.0.1";
    cfg.RemotePort = responder.Port();
    cfg.TcpTimeout = 5000;
    Port port(&cfg);
    if (!port.Open()) {
        state.SkipWithError(port.ErrorText.c_str());
        return;
    }
    std::vector<double> us;
    // The reserve uses max_iterations, the fixed 5000 set at registration, so push_back does not
    // reallocate inside the timed loop.
    us.reserve(static_cast<size_t>(state.max_iterations));
    const uint8_t command = 0xEA;
    uint8_t reply[256];
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        int32_t count = 0;
        // Any failed write, failed read, or reply count other than 2 ends the loop. The times
        // gathered before that still produce figures.
        if (!port.Write(&command, 1) || !port.Read(reply, sizeof reply, &count, 1000) ||
            count != 2) {
            state.SkipWithError(port.ErrorText.c_str());
            break;
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    port.Close();
    if (us.empty()) {
        return;
    }
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    // The p99 index is size * 99 / 100, capped at the last element. For example, 5000 samples give
    // index 4950, leaving 49 slower values, and 50 samples give index 49, the maximum.
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    g_figures.push_back({name, median, p99, us.size()});
}

const char* Verdict(bool met) {
    return met ? "goal met" : "GOAL MISSED";
}

}  // namespace

// Both cases are registered before Initialize so its flags can filter them. A fixed 5000
// iterations keeps the sample count the same for both ports.
int main(int argc, char** argv) {
    // Case names say which port they measure.
    benchmark::RegisterBenchmark(
        "Exchange/plain_TCP",
        [](benchmark::State& state) { Exchange<CIOPort_TCP>(state, Kind::kPlain, "CIOPort_TCP"); })
        ->Iterations(5000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Exchange/gateway_TCP-M5",
                                 [](benchmark::State& state) {
                                     Exchange<CIOPort_TCPM5>(state, Kind::kGateway,
                                                             "CIOPort_TCPM5");
                                 })
        ->Iterations(5000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nAgainst the goals (one exchange over loopback):\n");
    // A skipped case adds no entry, so it prints no lines.
    for (const Figures& f : g_figures) {
        std::printf("  %-14s median %8.1f us  (goal <= %.0f us)  %s\n", f.port.c_str(), f.medianUs,
                    kMedianGoalUs, Verdict(f.medianUs <= kMedianGoalUs));
        std::printf("  %-14s p99    %8.1f us  (goal <= %.0f us)  %s\n", f.port.c_str(), f.p99Us,
                    kP99GoalUs, Verdict(f.p99Us <= kP99GoalUs));
    }
    return 0;
}
