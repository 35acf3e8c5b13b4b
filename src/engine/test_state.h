// TestState: what a run has found so far, as the front ends show it.
//
// Thread use: the worker (CPgm) owns its record and is its only writer. A
// front end sees it only inside Screen::Refresh, while the worker waits, or
// as a run's final record in RunObserver::OnRunEnded, and copies what it
// needs; it never keeps a reference.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace veltro::engine {

constexpr int kTestCount = 5;
enum TestSlot : int { kComm = 0, kPwr = 1, kAdcDac = 2, kBus = 3, kTtcrx = 4 };

// The byte a board sends unasked when it starts or a client connects.
constexpr uint8_t kAnnounceByte = 0xFA;

// The labels of the five tests, in run order.
extern const std::array<const char*, kTestCount> kTestNames;

// Lamp colours, red in the low byte.
constexpr int32_t kColorGreen = 65280;  // RGB(0, 255, 0)
constexpr int32_t kColorRed = 255;      // RGB(255, 0, 0)

}  // namespace veltro::engine

struct TestState {
    int Detected = 0;
    int TestEnabled[veltro::engine::kTestCount] = {};
    int LampOn[veltro::engine::kTestCount] = {};
    int32_t LampColor[veltro::engine::kTestCount] = {
        veltro::engine::kColorGreen, veltro::engine::kColorGreen, veltro::engine::kColorGreen,
        veltro::engine::kColorGreen, veltro::engine::kColorGreen};
    int Progress[veltro::engine::kTestCount] = {};
    int RunDone = 0;
    std::string OutputText;
    std::string InfoText;
    int CcbId = -1;
};

namespace veltro::engine {

// Every lamp dark and green, every bar at 0, both panes empty; Detected,
// TestEnabled, RunDone and CcbId untouched.
void ResetTestSlots(TestState& state);

// The report's verdict of a test: its lamp lit and exactly green.
inline bool Passed(const TestState& state, int test) {
    return state.LampOn[test] == 1 && state.LampColor[test] == kColorGreen;
}

}  // namespace veltro::engine
