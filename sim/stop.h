// Cancelling the simulator's waits: every wait polls the stop descriptor as
// well, so a signal or a test ends it at once.
//
// Thread use: Stop() from any thread or a signal handler; the rest from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace veltro::sim {

// An owned file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

class StopSource {
  public:
    StopSource();  // throws std::system_error when no pipe can be made
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    void Stop() noexcept;  // async-signal-safe
    bool stopped() const { return stopped_.load(); }
    // Readable once stopped.
    int fd() const { return read_.get(); }
    // Waits ms milliseconds; false when stopped first.
    bool Sleep(uint32_t ms) const;

  private:
    UniqueFd read_;
    UniqueFd write_;
    std::atomic<bool> stopped_{false};
};

// SIGINT and SIGTERM stop `stop`; SIGPIPE is ignored (a vanished client is
// noticed by the write that fails).
void InstallStopSignals(StopSource& stop);

}  // namespace veltro::sim
