/*
 * Holds the five test labels and the reset done at the start of every run, which clears only
 * lamps, bars and panes.
 */
#include "engine/test_state.h"

namespace veltro::engine {

const std::array<const char*, kTestCount> kTestNames = {"Comm", "Pwr", "ADC/DAC", "Bus", "TTCrx"};

void ResetTestSlots(TestState& state) {
    for (int i = 0; i < kTestCount; ++i) {
        state.LampOn[i] = 0;
        state.Progress[i] = 0;
        state.LampColor[i] = kColorGreen;
    }
    state.OutputText.clear();
    state.InfoText.clear();
}

}  // namespace veltro::engine
