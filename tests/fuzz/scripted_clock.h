// A clock that the fuzz input drives: every reading moves it by the next
// step of a script (cycled; a negative step sets it back), and a pause moves
// it by the pause. Time limits measured on the system clock then run out
// exactly where the input says, the same way on every replay.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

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

}  // namespace veltro::fuzz
