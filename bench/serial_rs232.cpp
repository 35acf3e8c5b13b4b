// The serial port over a pseudo-terminal: the round trip of one exchange
// (write a command frame, read the reply frame) against a peer that answers
// at once, and the CPU an open, idle line costs. At the end, one line for
// each figure against its goal.
//
// Goals: a run makes about 250 exchanges, which should cost next to nothing
// beside the board's own 30 s of pauses: median <= 4 ms per exchange on a
// line to one board (1 s a run), <= 8 ms on an addressed line, which adds
// the address frame, two changes of parity and a pause of 1 ms + CharTime
// to every exchange; an open, idle line <= 1 % of a core.
//
//   bench_serial_rs232 [--idle_seconds=10] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/crc16.h"
#include "ports/rs232_port.h"

namespace {

using Bytes = std::vector<uint8_t>;

int g_idleSeconds = 10;

Bytes Frame(const Bytes& payload) {
    Bytes f{0x55, static_cast<uint8_t>(payload.size() + 2)};
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = veltro::platform::Crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    return f;
}

// The board on the master side of a pseudo-terminal: answers every data
// frame at once with a frame of the same payload; skips address frames.
class PtyPeer {
  public:
    explicit PtyPeer(bool addressed) : addressed_(addressed) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            if (const char* name = ::ptsname(master_)) {
                slave_ = name;
            }
        }
    }
    ~PtyPeer() {
        Stop();
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    bool Ok() const { return !slave_.empty(); }
    const std::string& SlavePath() const { return slave_; }
    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void Run() {
        Bytes in;
        bool expectAddress = true;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            uint8_t chunk[512];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            in.insert(in.end(), chunk, chunk + n);
            for (;;) {
                if (!in.empty() && in[0] != 0x55) {
                    in.erase(in.begin());
                    continue;
                }
                if (addressed_ && expectAddress) {
                    if (in.size() < 5) {
                        break;
                    }
                    in.erase(in.begin(), in.begin() + 5);
                    expectAddress = false;
                    continue;
                }
                if (in.size() < 2 || in.size() < size_t{in[1]} + 2) {
                    break;
                }
                const size_t total = size_t{in[1]} + 2;
                const Bytes reply = Frame(Bytes(in.begin() + 2, in.begin() + total - 2));
                in.erase(in.begin(), in.begin() + total);
                expectAddress = true;
                if (::write(master_, reply.data(), reply.size()) < 0) {
                    return;
                }
            }
        }
    }

    bool addressed_;
    int master_ = -1;
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr double kOneBoardGoalMs = 4;
constexpr double kAddressedGoalMs = 8;
constexpr double kIdleGoalPercent = 1;

// The figures measured, for the lines against the goals (-1: not run).
double g_medianMs[2] = {-1, -1};
double g_idleCpuPercent = -1;

// One exchange: a 4-byte command out, its reply back; with `addressed`
// (parity 'd') an address frame and the 1 ms + CharTime pause go first.
void Rs232RoundTrip(benchmark::State& state, bool addressed) {
    PtyPeer peer(addressed);
    if (!peer.Ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    peer.Start();
    PortConfig cfg;
    cfg.Port = peer.SlavePath();
    cfg.Parity = addressed ? 'd' : 'n';
    CSerialPort driver;
    CIOPort_RS232 port(&cfg, &driver);
    if (!port.Open()) {
        state.SkipWithError(port.ErrorText.c_str());
        return;
    }
    const uint8_t command[4] = {0x10, 0x20, 0x30, 0x40};
    uint8_t reply[256];
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int32_t count = 0;
        if (!port.Write(command, 4) || !port.Read(reply, 256, &count, 1000) || count != 4) {
            state.SkipWithError(port.ErrorText.c_str());
            break;
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    port.Close();
    peer.Stop();
    state.counters["median_ms"] = Median(times);
    if (!times.empty()) {
        state.counters["max_ms"] = *std::max_element(times.begin(), times.end());
        g_medianMs[addressed ? 1 : 0] = Median(times);
    }
}

double ProcessCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The port open and idle (event thread waiting on the line) for
// --idle_seconds: the process's CPU time over that wall time.
void Rs232IdleCpu(benchmark::State& state) {
    PtyPeer peer(false);
    if (!peer.Ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    PortConfig cfg;
    cfg.Port = peer.SlavePath();
    cfg.Parity = 'n';
    CSerialPort driver;
    CIOPort_RS232 port(&cfg, &driver);
    if (!port.Open()) {
        state.SkipWithError(port.ErrorText.c_str());
        return;
    }
    double cpuPercent = 0;
    for (auto _ : state) {
        const double cpuStart = ProcessCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(g_idleSeconds));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        cpuPercent = 100.0 * (ProcessCpuSeconds() - cpuStart) / wall;
    }
    port.Close();
    state.counters["idle_seconds"] = g_idleSeconds;
    state.counters["cpu_percent"] = cpuPercent;
    g_idleCpuPercent = cpuPercent;
}

const char* Verdict(bool met) {
    return met ? "goal met" : "GOAL MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first; the rest is Google Benchmark's.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const char* prefix = "--idle_seconds=";
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            g_idleSeconds = std::max(1, std::atoi(argv[i] + std::strlen(prefix)));
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Case names say which line they measure.
    benchmark::RegisterBenchmark("Rs232RoundTrip/parity_n_one_board",
                                 [](benchmark::State& state) { Rs232RoundTrip(state, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Rs232RoundTrip/parity_d_addressed",
                                 [](benchmark::State& state) { Rs232RoundTrip(state, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Rs232IdleCpu/open_line_idle", Rs232IdleCpu)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nAgainst the goals:\n");
    if (g_medianMs[0] >= 0) {
        std::printf("  exchange, parity n (one board):  median %6.2f ms  (goal <= %.0f ms)  %s\n",
                    g_medianMs[0], kOneBoardGoalMs, Verdict(g_medianMs[0] <= kOneBoardGoalMs));
    }
    if (g_medianMs[1] >= 0) {
        std::printf("  exchange, parity d (addressed):  median %6.2f ms  (goal <= %.0f ms)  %s\n",
                    g_medianMs[1], kAddressedGoalMs, Verdict(g_medianMs[1] <= kAddressedGoalMs));
    }
    if (g_idleCpuPercent >= 0) {
        std::printf(
            "  open line, idle for %d s:        %6.3f %% of a core  (goal <= %.0f %%)  %s\n",
            g_idleSeconds, g_idleCpuPercent, kIdleGoalPercent,
            Verdict(g_idleCpuPercent <= kIdleGoalPercent));
    }
    return 0;
}
