// A clock that the fuzz input drives: every reading moves it by the next
// step of a script (cycled; a negative step sets it back), and a pause moves
// it by the pause. Time limits measured on the system clock then run out
// exactly where the input says, the same way on every replay.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "fuzz_input.h"
#include "platform/clock.h"

namespace veltro::fuzz {

class ScriptedClock final : public veltro::platform::Clock {
  public:
    explicit ScriptedClock(std::vector<int8_t> steps) : steps_(std::move(steps)) {}

    veltro::platform::UtcTime NowUtc() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!steps_.empty()) {
            nowMs_ += steps_[next_++ % steps_.size()];
        }
        return veltro::platform::UtcFromUnixMs(nowMs_);
    }
    void Sleep(uint32_t ms) override {
        std::lock_guard<std::mutex> lock(mutex_);
        nowMs_ += ms;
    }

  private:
    std::mutex mutex_;
    std::vector<int8_t> steps_;
    size_t next_ = 0;
    int64_t nowMs_ = 1765540800000;  // 2025-12-12 12:00:00 UTC
};

// With `tight`, reads the clock's script from the input (a count of 0-15,
// then that many signed steps) and installs the clock for its lifetime;
// otherwise reads nothing and leaves the system clock in place.
class InputClock {
  public:
    InputClock(FuzzInput& in, bool tight) : clock_(Script(in, tight)) {
        if (tight) {
            use_.emplace(clock_);
        }
    }
    InputClock(const InputClock&) = delete;
    InputClock& operator=(const InputClock&) = delete;

  private:
    static std::vector<int8_t> Script(FuzzInput& in, bool tight) {
        std::vector<int8_t> steps;
        for (uint8_t n = tight ? in.Byte() % 16 : 0; n > 0; --n) {
            steps.push_back(static_cast<int8_t>(in.Byte()));
        }
        return steps;
    }

    ScriptedClock clock_;
    std::optional<veltro::platform::ScopedClock> use_;
};

}  // namespace veltro::fuzz
