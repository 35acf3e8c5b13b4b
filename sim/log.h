// zar-sim's log on stderr. A line goes out only when stderr can take it at
// once, so a pipe that nobody reads never stalls the board; the lines that
// could not go out are counted, and the next line that does says how many.
//
// Thread use: Log and DroppedLogLines from any thread; a LogLimit belongs to
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace veltro::sim {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a part of the simulator writes its lines; Log unless a test says otherwise.
using LogSink = std::function<void(const std::string& text)>;

// Writes "zar-sim: <text>" and a newline to stderr, or drops it.
void Log(const std::string& text);
// Lines dropped so far because stderr could not take them.
uint64_t DroppedLogLines();

// Lets the first `burst` lines of every `interval` through and holds back the
// rest, so that a flood of bad input costs a few lines a second.
class LogLimit {
  public:
    LogLimit(uint32_t burst, std::chrono::milliseconds interval)
        : burst_(burst), interval_(interval) {}

    // Whether a line at `now` may go out.
    bool Allow(SteadyTime now);
    // Lines held back in an interval that has ended by `now`: their number,
    // once, for the caller to report; 0 otherwise.
    uint64_t HeldBack(SteadyTime now);

  private:
    uint32_t burst_;
    std::chrono::milliseconds interval_;
    SteadyTime start_{};
    bool started_ = false;
    uint32_t passed_ = 0;
    uint64_t held_ = 0;
};

}  // namespace veltro::sim
