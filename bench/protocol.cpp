// Costs of the command layer: decoding records, writing them as text, the
// CRC, and whole transactions against a port that answers at once. Before the
// timings it counts heap allocations per transaction (they must be 0: a run
// makes about 250 of them on the worker) and exits non-zero if any allocates.
// At the end it prints one line for each figure against its goal.
//
// Goals: a run's ~250 transactions and its records should cost next to
// nothing beside the board's own 30 s of pauses: a transaction <= 20 us on
// top of its port, decoding a record <= 10 us, writing one as text <= 200 us,
// and the CRC at >= 10 MB/s (the longest frame in about 25 us).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/crc16.h"
#include "ports/io_port.h"
#include "protocol/mc_command.h"
#include "protocol/records.h"

// Counting replacements of the global allocation functions. Kept out of
// line: inlined, the compiler pairs its own idea of `new` with our free().
namespace {
// Total of every global new since start. Relaxed increments are enough because readers only
// compare totals taken before and after a loop.
std::atomic<uint64_t> g_allocations{0};

// Every form of new routes here, so one counter covers all of them. A zero-byte request still asks
// malloc for one byte, so a successful new of size 0 returns a non-null pointer.
void* CountedAlloc(std::size_t size) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Turns a null from malloc into std::bad_alloc, which is what callers of plain new expect.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (void* p = CountedAlloc(size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once and fails the same way.
__attribute__((noinline)) void* operator new[](std::size_t size) {
    return operator new(size);
}
// The nothrow forms hand back malloc's null on failure instead of throwing.
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
// Frees memory that CountedAlloc took from malloc. No delete form counts anything, so the census
// sees allocations only. The sized forms ignore the size.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

namespace proto = veltro::protocol;

// A board that answers every command at once from fixed buffers: it
// allocates nothing itself, so every allocation counted is the command's.
class InstantPort final : public CIOPort {
  public:
    // Picks the reply to a frame that starts with 0xEA. False gives 1 + kCcbStatusWireSize bytes
    // led by 0x13; true gives 1 + kSbStatusWireSize bytes led by 0xE9.
    bool sbStatus = false;

    // Always reports an empty input queue and success.
    int32_t GetInQueue(uint32_t* count) override {
        *count = 0;
        return 1;
    }
    int32_t Open() override { return 1; }
    // The whole reply is built here from the frame's first byte, and Read only hands it back, so
    // each Write must come before its Read. The buffer is zeroed first, so cases that set only a
    // lead byte and a length (0x69, 0x66, 0x4B) answer with zeros after it.
    int32_t Write(const void* data, int32_t length) override {
        const auto* f = static_cast<const uint8_t*>(data);
        std::memset(reply_, 0, sizeof reply_);
        switch (f[0]) {
            case 0xEA:
                reply_[0] = sbStatus ? 0xE9 : 0x13;
                length_ = 1 + static_cast<int32_t>(sbStatus ? proto::kSbStatusWireSize
                                                            : proto::kCcbStatusWireSize);
                // Fills the record body with i*7 truncated to a byte; for example, byte 40 holds
                // 280 mod 256 = 24. This gives the decoder varied fields.
                for (int32_t i = 1; i < length_; ++i) {
                    reply_[i] = static_cast<uint8_t>(i * 7);
                }
                break;
            case 0xF8:
            case 0xF7:
                Set({0xFC, f[0]});
                break;
            case 0xF0:
                Set({0xF0, 0x00, 0x00, 0x00});
                break;
            case 0xEE:
                Set({0xEE, 0x01});
                break;
            case 0x68:
                Set({0xFC, 0x68, 0x03, 0x7F});
                break;
            case 0x69:
                reply_[0] = 0x6A;
                length_ = 65;
                break;
            case 0xE2:
                Set({0xE1, 0x05, 0x00});
                break;
            case 0x66:
                reply_[0] = 0x67;
                length_ = length;  // one pair per word
                break;
            case 0x4B:
                reply_[0] = 0x4C;
                length_ = 37;
                break;
            case 0x56:
                Set({0xFC, 0x56, 0x00});
                break;
            case 0x55:
                Set({0xFC, 0x55, 0x00});
                break;
            case 0x57:
                // Echoes bytes 1 to 4 of the written frame after the lead byte, followed by four
                // fixed bytes.
                Set({0x58, f[1], f[2], f[3], f[4], 0x15, 0x45, 0x40, 0x8F});
                break;
            case 0x82:
                Set({0xFC, 0x00, 0x07});
                break;
            default:
                Set({0x00});
                break;
        }
        return 1;
    }
    // A reply longer than the caller's buffer is refused with 0 and nothing is copied. Otherwise
    // the whole stored reply arrives in one read and the timeout argument is ignored. The reply
    // stays in place until the next Write.
    int32_t Read(void* buffer, int32_t maxLength, int32_t* count, int32_t) override {
        if (length_ > maxLength) {
            return 0;
        }
        std::memcpy(buffer, reply_, static_cast<size_t>(length_));
        *count = length_;
        return 1;
    }

  private:
    // Takes the length from the array type of the brace list, so the byte count always matches the
    // bytes written.
    template <size_t N>
    void Set(const uint8_t (&bytes)[N]) {
        std::memcpy(reply_, bytes, N);
        length_ = static_cast<int32_t>(N);
    }

    uint8_t reply_[256] = {};
    int32_t length_ = 0;
};

// Holds everything a transaction touches. It is built once and reused for every call, so output
// buffers need no allocation. The command reaches the port through a pointer to `current`. cmd is
// declared after port and current, so both already exist when it is constructed.
struct Board {
    InstantPort port;
    CIOPort* current = &port;
    CMcCommand cmd{&current};
    proto::StatusRecord record{};
    int32_t code = 0;
    uint16_t adc[32] = {};
    uint16_t words[8] = {0x0171, 0x0E00, 1, 2, 3, 4, 5, 6};
    uint8_t data[8] = {}, errors[8] = {}, bytes[4] = {}, regs[10] = {};
    const uint8_t jtagA[4] = {}, jtagB[4] = {};
    int16_t value16 = 0;
    uint8_t value8 = 0, status8 = 0;
    int32_t result = 0;
    uint32_t id = 0;
};

using Transaction = int32_t (*)(Board&);

// name is printed and becomes the case name. run makes the call, and expected is the return value
// that counts as success. transactions scales the per-exchange time goal.
struct NamedTransaction {
    const char* name;
    Transaction run;
    int32_t expected;
    int transactions = 1;  // exchanges with the port per call
};

// Each lambda captures nothing, so it converts to the Transaction function pointer. The two Status
// rows set sbStatus before calling because one Board is shared by every row in the census, and the
// row before would otherwise choose the reply. RdJtagId and RdTTCRegs make 3 and 10 port exchanges
// per call, so their time goals are 60 and 200 us.
const NamedTransaction kTransactions[] = {
    {"Status CcbStatus",
     [](Board& b) {
         b.port.sbStatus = false;
         return b.cmd.Status(&b.record, &b.code);
     },
     1},
    {"Status SbStatus",
     [](Board& b) {
         b.port.sbStatus = true;
         return b.cmd.Status(&b.record, &b.code);
     },
     1},
    {"Reset", [](Board& b) { return b.cmd.Reset(0); }, 1},
    {"RdError", [](Board& b) { return b.cmd.RdError(nullptr, nullptr); }, 1},
    {"Run", [](Board& b) { return b.cmd.Run(0x080200, "sb"); }, 1},
    {"TestDAC", [](Board& b) { return b.cmd.TestDAC(&b.value16); }, 1},
    {"RdADC", [](Board& b) { return b.cmd.RdADC(b.adc); }, 1},
    {"RdTTC", [](Board& b) { return b.cmd.RdTTC(16, &b.value8, &b.status8); }, 1},
    {"CmdI2C", [](Board& b) { return b.cmd.CmdI2C(0, 8, b.words, b.data, b.errors); }, 1},
    {"TestFE", [](Board& b) { return b.cmd.TestFE(&b.record.Fe); }, 1},
    {"JtagExecute", [](Board& b) { return b.cmd.JtagExecute(3, 0, 1, 1, 0, &b.result); }, 1},
    {"JtagInstr",
     [](Board& b) { return b.cmd.JtagInstr(3, 0, 1, 0, 32, b.jtagA, b.jtagB, &b.result); }, 1},
    {"JtagRdData", [](Board& b) { return b.cmd.JtagRdData(3, 0, 1, 0, 4, b.bytes); }, 1},
    {"TestFineDly", [](Board& b) { return b.cmd.TestFineDly(&b.value8); }, 1},
    {"RdJtagId (3 transactions)", [](Board& b) { return b.cmd.RdJtagId(&b.id); }, 1, 3},
    {"RdTTCRegs (10 transactions)", [](Board& b) { return b.cmd.RdTTCRegs(b.regs); }, 1, 10},
};

// Allocations per call of each operation; false if any allocates or fails.
bool AllocationCensus() {
    // With 1000 rounds a rare allocation still shows: one in a thousand calls prints 0.001.
    constexpr int kRounds = 1000;
    bool clean = true;
    {
        // The counter itself must see an allocation, or the zeros below mean nothing.
        const uint64_t probe = g_allocations.load();
        // A vector of 100 ints must go through operator new. An unchanged count therefore means
        // the replacements above are not the ones in use.
        std::vector<int> v(100);
        benchmark::DoNotOptimize(v.data());
        if (g_allocations.load() == probe) {
            std::printf("FAIL: the allocation counter does not count.\n");
            return false;
        }
    }
    Board board;
    std::printf("Heap allocations per command transaction (%d calls each):\n", kRounds);
    for (const auto& t : kTransactions) {
        t.run(board);  // warm up: nothing may be allocated lazily either
        // Counting starts after the warm-up call, so only allocations that recur across the 1000
        // calls are measured.
        const uint64_t before = g_allocations.load();
        int failures = 0;
        for (int i = 0; i < kRounds; ++i) {
            // A mismatch converts to 1, so failures counts the calls whose return differs from
            // expected.
            failures += t.run(board) != t.expected;
        }
        const uint64_t count = g_allocations.load() - before;
        std::printf("  %-28s %.3f%s\n", t.name, static_cast<double>(count) / kRounds,
                    failures ? "  (command failed!)" : "");
        // Once any row allocates or fails, clean stays false for the rest of the table.
        clean = clean && count == 0 && failures == 0;
    }
    std::printf("%s\n\n", clean ? "OK: no transaction allocates." : "FAIL: see above.");
    return clean;
}

// Transaction goals are per port exchange and are multiplied by the row's transactions in
// TransactionLoop.
constexpr double kTransactionGoalUs = 20;
constexpr double kDecodeGoalUs = 10;
constexpr double kFormatGoalUs = 200;
constexpr double kCrcGoalMBps = 10;

// One figure of a case against its goal, printed after the benchmarks.
struct GoalLine {
    // PrintGoals skips negative values. This covers lines never filled and loops with no
    // iterations, where MicrosPerIteration returns -1.
    double value = -1;  // -1: not run
    double goal = 0;
    const char* unit = "";
    bool atMost = true;  // the goal is an upper bound (else a lower one)
};
// Keyed by case name, so the final table comes out sorted by name, and a case run twice keeps only
// its last figure.
std::map<std::string, GoalLine> g_goals;

// Microseconds per iteration of the loop that just ran.
double MicrosPerIteration(const benchmark::State& state,
                          std::chrono::steady_clock::time_point start) {
    // This is the wall time of the whole loop, including the framework's per-iteration overhead,
    // averaged over the iterations; for example, 2000 us over 100 iterations gives 20.
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() > 0 ? us / static_cast<double>(state.iterations()) : -1;
}

void Record(const std::string& name, double value, double goal, const char* unit,
            bool atMost = true) {
    // Replaces any earlier line of the same name.
    g_goals[name] = GoalLine{value, goal, unit, atMost};
}

// "RdJtagId (3 transactions)" -> "RdJtagId_3_transactions"
std::string CaseName(const char* text) {
    // Each run of characters that are not letters or digits becomes one underscore, and a leading
    // run is dropped. In the example, " (" becomes one '_', and the ')' yields a trailing '_' that
    // the loop below trims.
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const bool word = std::isalnum(static_cast<unsigned char>(*p)) != 0;
        if (word) {
            out += *p;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out;
}

void TransactionLoop(benchmark::State& state, const NamedTransaction& t, const std::string& name) {
    // A fresh Board per case, so no state carries over from the census or from other cases.
    Board board;
    const uint64_t before = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.run(board));
    }
    const double us = MicrosPerIteration(state, start);
    // kAvgIterations divides the total by the iterations, so 0 means no call in the loop
    // allocated.
    state.counters["allocs/txn"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    // The name is the registered case name, so the goal line and the benchmark output match.
    Record(name, us, kTransactionGoalUs * t.transactions, "us per call");
}

template <typename Record_>
void DecodeLoop(benchmark::State& state, const char* description, const char* name) {
    // The block is exactly one record long and holds varied bytes: i*13+1 truncated, so 1, 14, 27,
    // and so on.
    const size_t wire = proto::WireSize(description);
    std::vector<uint8_t> block(wire);
    for (size_t i = 0; i < wire; ++i) {
        block[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // Built once outside the loop, so each iteration decodes into the same object and the timing
    // excludes construction.
    Record_ record{};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DecodeStruct(record, block.data(), block.size(), description);
        benchmark::DoNotOptimize(record);
    }
    Record(name, MicrosPerIteration(state, start), kDecodeGoalUs, "us per record");
    // Lets the framework also print decoding throughput per record byte.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire));
}

void FormatStatusLoop(benchmark::State& state, int32_t kind, const char* name) {
    Board board;
    // Kind 233 selects the SbStatus reply. Kind 76 fills only record.Fe through TestFE, and any
    // other kind fills the record from the CcbStatus reply. This happens once, before timing, so
    // the loop times FormatStatus alone.
    board.port.sbStatus = kind == 233;
    if (kind == 76) {
        board.cmd.TestFE(&board.record.Fe);
    } else {
        board.cmd.Status(&board.record, &board.code);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::string text = board.cmd.FormatStatus(kind, board.record);
        benchmark::DoNotOptimize(text.data());
    }
    Record(name, MicrosPerIteration(state, start), kFormatGoalUs, "us per text");
}

void CrcLoop(benchmark::State& state, size_t bytes, const char* name) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 31);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The CRC restarts from 0 each pass and is fed one byte at a time, the way a frame is
        // checked.
        uint16_t crc = 0;
        for (uint8_t byte : data) {
            CrcUpdate(crc, byte);
        }
        benchmark::DoNotOptimize(crc);
    }
    const double us = MicrosPerIteration(state, start);
    // Bytes per microsecond equal MB/s in units of 10^6 bytes; for example, 4096 bytes in 200 us
    // gives 20.48. The goal is a lower bound, so atMost is false.
    Record(name, us > 0 ? static_cast<double>(bytes) / us : -1, kCrcGoalMBps, "MB/s", false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Every case under a name that says what it measures.
void RegisterCases() {
    // The lambda keeps a reference into the static table and a copy of the name, because the local
    // string ends with each pass of this loop.
    for (const NamedTransaction& t : kTransactions) {
        const std::string name = "Transaction/" + CaseName(t.name);
        benchmark::RegisterBenchmark(
            name.c_str(), [&t, name](benchmark::State& state) { TransactionLoop(state, t, name); });
    }
    benchmark::RegisterBenchmark("Decode/CcbStatus", [](benchmark::State& state) {
        DecodeLoop<CcbStatus>(state, proto::kCcbStatusDescription, "Decode/CcbStatus");
    });
    benchmark::RegisterBenchmark("Decode/SbStatus", [](benchmark::State& state) {
        DecodeLoop<SbStatus>(state, proto::kSbStatusDescription, "Decode/SbStatus");
    });
    benchmark::RegisterBenchmark("Decode/FeTestResult", [](benchmark::State& state) {
        DecodeLoop<FeTestResult>(state, proto::kFeTestResultDescription, "Decode/FeTestResult");
    });
    struct Kind {
        int32_t code;
        const char* name;
    };
    // static, so the references the lambdas keep still exist when the benchmarks run. The codes
    // match the kinds that FormatStatusLoop checks.
    static const Kind kKinds[] = {{19, "FormatStatus/CcbStatus"},
                                  {76, "FormatStatus/FeTestResult"},
                                  {233, "FormatStatus/SbStatus"}};
    for (const Kind& k : kKinds) {
        benchmark::RegisterBenchmark(
            k.name, [&k](benchmark::State& state) { FormatStatusLoop(state, k.code, k.name); });
    }
    benchmark::RegisterBenchmark("CrcUpdate/64_bytes", [](benchmark::State& state) {
        CrcLoop(state, 64, "CrcUpdate/64_bytes");
    });
    benchmark::RegisterBenchmark("CrcUpdate/4096_bytes", [](benchmark::State& state) {
        CrcLoop(state, 4096, "CrcUpdate/4096_bytes");
    });
}

void PrintGoals(bool allocationFree) {
    std::printf("\nAgainst the goals:\n");
    // The figure printed comes only from the census flag: 0 when clean, 1 otherwise, not the
    // measured count.
    std::printf("  %-38s %10d allocations per transaction  (goal 0)  %s\n", "Transaction/*",
                allocationFree ? 0 : 1, allocationFree ? "goal met" : "GOAL MISSED (see above)");
    for (const auto& [name, line] : g_goals) {
        if (line.value < 0) {
            continue;
        }
        // Times must be at or below their goal; CRC throughput must be at or above it.
        const bool met = line.atMost ? line.value <= line.goal : line.value >= line.goal;
        std::printf("  %-38s %10.3f %-13s (goal %s %g)  %s\n", name.c_str(), line.value, line.unit,
                    line.atMost ? "<=" : ">=", line.goal, met ? "goal met" : "GOAL MISSED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The census runs before flags are parsed, so it happens whatever benchmark filter is given.
    // Only its result decides the exit code; missed time goals are printed but do not fail the
    // run.
    const bool clean = AllocationCensus();
    RegisterCases();
    benchmark::Initialize(&argc, argv);
    // An unknown flag ends the program with 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintGoals(clean);
    return clean ? 0 : 1;
}
