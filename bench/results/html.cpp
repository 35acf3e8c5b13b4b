// The run's HTML page for a full run of about 1,300 readings: the time to
// write it (goal <= 20 ms) and its size (goal <= 300 KB, the counter
// page_bytes).
//
// The record is shaped like a real one: every reading the five tests judge
// (1,172 in a full run: 50 Pwr cycles of 19), then Bus passes past its ten
// up to 1,300 readings, all drawn like the others; an 8 KB transcript; one
// failing reading of each kind with its text, so red marks, labels and links
// are part of the cost.
#include <string>

#include <benchmark/benchmark.h>

#include "engine/limits.h"
#include "engine/test_state.h"
#include "results/html_report.h"
#include "results/run_record.h"

namespace {

namespace eng = veltro::engine;
namespace hist = veltro::results;

constexpr int64_t kT0 = 1765540800000;

hist::RunRecord FullRun() {
    hist::RunRecord r;
    r.runId = "3f2a9c1e-5b7d-4c21-9e0f-1a2b3c4d5e6f";
    r.station = "bench-1";
    r.operatorName = "anna";
    r.version = "0.1";
    r.commit = "0123456789ab";
    r.port = {"tcp", "127.0.0.1:18888", 0, -1};
    r.ccbId = 1234;
    r.startedMs = kT0;
    int64_t t = kT0;
    auto add = [&](int test, eng::LimitId id, int index, int cycle, double value) {
        r.readings.push_back({test, id, index, cycle, value, eng::WithinLimit(id, value), t += 20});
    };
    const double sb[] = {1,  1,  1, 1, 1, 1,   1,   1,   1,   0,    0,    1, 0x1FDA,
                         14, 20, 1, 0, 0, 5.5, 3.8, 5.0, 3.3, 1.23, 1.23, 1, 1};
    for (int id = eng::kSbIUart; id <= eng::kSbTTCi2c; ++id) {
        add(eng::kComm, static_cast<eng::LimitId>(id), -1, 0, sb[id - eng::kSbIUart]);
    }
    for (int cycle = 1; cycle <= 50; ++cycle) {
        for (int id = eng::kCcbPwrAn; id <= eng::kCcbAlrmQPLL2; ++id) {
            const auto limit = static_cast<eng::LimitId>(id);
            double v = eng::Limit(limit).low;  // a flag's good value
            if (limit >= eng::kCcbVccin && limit <= eng::kCcbTp2) {
                const double base[] = {5.5, 3.8, 5.0, 3.3, 1.23, 1.23};
                v = base[limit - eng::kCcbVccin] + 0.002 * (cycle % 7);
            }
            add(eng::kPwr, limit, -1, cycle, limit == eng::kCcbVcc && cycle == 50 ? 5.31 : v);
        }
    }
    add(eng::kAdcDac, eng::kDacWord, -1, 0, 0x037B);
    for (int c = 0; c < 32; ++c) {
        add(eng::kAdcDac, eng::kAdcNoise, c, 0, c == 3 ? 6 : 1);
        const eng::AdcReference& ref = eng::AdcRef(c);
        add(eng::kAdcDac, eng::AdcLevelId(c), c, 0, ref.tolerance > 0 ? ref.expected + 1 : 512);
    }
    for (int pass = 1; r.readings.size() + 11 <= 1300 - 21; ++pass) {
        for (int i = 0; i < 2; ++i) {
            add(eng::kBus, eng::kI2cLedErrors, i, pass, 0);
            add(eng::kBus, eng::kI2cErrors, i, pass, 0);
        }
        for (int i = 0; i < 3; ++i) {
            add(eng::kBus, eng::kFeTestI2C, i, pass, 0);
            add(eng::kBus, eng::kFeSlPresMsk, i, pass, 8);
        }
        add(eng::kBus, eng::kFineDelay, -1, pass, 7);
    }
    for (int read = 1; read <= 10; ++read) {
        add(eng::kTtcrx, eng::kJtagId, -1, read, 0x8F404515);
    }
    for (int i = 0; i < 10; ++i) {
        add(eng::kTtcrx, eng::kTtcRegister, i, 0, i == 4 ? 0xD2 : i == 5 ? 0x04 : 0);
    }
    add(eng::kTtcrx, eng::kCcbIdFound, -1, 0, 1234);
    for (int i = 0; i < eng::kTestCount; ++i) {
        r.tests[i].selected = true;
        r.tests[i].passed = i != eng::kPwr && i != eng::kAdcDac;
        r.tests[i].durationMs = i < 2 ? 15000 : 300;
    }
    r.diagnoses = {
        {eng::kPwr, 114, -1, "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n"},
        {eng::kAdcDac, 135, -1, "Problem on DAC.\r\nCCB sheet3:\r\n"},
        {eng::kAdcDac, 128, -1, "DAC3 (IC9 pin 4) , net IN(14), IC10\r\n"},
        {eng::kAdcDac, 125, 3, "Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n"},
    };
    for (const auto& d : r.diagnoses) {
        r.info += d.text;
    }
    while (r.output.size() < 8000) {
        r.output += "ADC[3]=556 noise=6 NOISE\r\nVcc=5.01 Vdd=3.30 Tp1H=2.51 Tp1L=1.28\r\n";
    }
    r.endedMs = t + 100;
    return r;
}

void BM_HtmlPage(benchmark::State& state) {
    const hist::RunRecord record = FullRun();
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string page = veltro::results::HtmlReport(record);
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    state.counters["readings"] = static_cast<double>(record.readings.size());
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HtmlPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
