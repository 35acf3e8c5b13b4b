// ADC/DAC: the DAC word, then the noise and the level of the 32 analog inputs.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/run.h"

namespace veltro::engine {

namespace {

constexpr int kAdcReadings = 100;

}  // namespace

void TestRun::AdcDac() {
    Output("------TEST DAC/ADC------\r\n");

    bool dacOk = false;
    int16_t word = 0;
    StopPoint();
    const int32_t dac = command_.TestDAC(&word);
    if (dac == 1) {
        const auto word16 = static_cast<uint16_t>(word);
        Outputf("TESTDAC=%04X\r\n", word16);
        dacOk = Checks(kAdcDac).JudgeAll(DacWordChecks(), word16);
    } else {
        BusyOrErrorLine(dac, "TestDAC: Unexpected ZAR BUSY\r\n");
    }

    AdcInputs in;
    bool adcOk = false;
    StopPoint();
    const int32_t firstResult = command_.RdADC(in.first.data());
    if (firstResult == 1) {
        adcOk = true;
        for (int reading = 1; reading <= kAdcReadings; ++reading) {
            AddProgress(kAdcDac, 1);
            std::array<uint16_t, kAdcChannels> second{};
            StopPoint();
            const int32_t r = command_.RdADC(second.data());
            if (r != 1) {
                BusyOrErrorLine(r, "RdADC: Unexpected ZAR BUSY\r\n");
                adcOk = false;
                break;
            }
            // Always against the first reading, never the previous one.
            for (size_t c = 0; c < second.size(); ++c) {
                const int spread =
                    std::abs(static_cast<int>(second[c]) - static_cast<int>(in.first[c]));
                if (spread > in.noise[c]) {
                    in.noise[c] = static_cast<uint16_t>(spread);
                }
            }
        }
    } else {
        BusyOrErrorLine(firstResult, "RdADC: Unexpected ZAR BUSY\r\n");
    }

    // Without a first reading the lines show zeros and judge nothing: the
    // test has failed already, and values never read must not look like findings.
    const bool judge = firstResult == 1;
    Checker checks = Checks(kAdcDac);
    for (int c = 0; c < kAdcChannels; ++c) {
        const auto at = static_cast<size_t>(c);
        char line[96];
        std::snprintf(line, sizeof line, "ADC[%d]=%d noise=%d ", c, in.first[at], in.noise[at]);
        std::string text = line;
        if (judge) {
            const AdcChannelChecks& channel = AdcChecks()[at];
            if (!checks.Judge(channel.noise, in)) {
                text += "NOISE";
                adcOk = false;
            }
            if (!checks.Judge(channel.level, in)) {
                const AdcReference& ref = AdcRef(c);
                // The two wide-tolerance channels print without the blank.
                text += ref.tolerance == 7 ? "ERRORVALUE " : "ERRORVALUE";
                std::snprintf(line, sizeof line, "ref=%d", ref.expected);
                text += line;
                adcOk = false;
            }
        }
        text += "\r\n";
        Output(text);
    }

    Verdict(kAdcDac, dacOk && adcOk);
}

}  // namespace veltro::engine
