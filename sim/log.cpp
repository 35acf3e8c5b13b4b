/*
 * Writes each log line to stderr only when poll says, without waiting, that stderr can take it. A
 * line that cannot go out is counted in g_dropped. The mutex keeps lines whole and in order, and
 * guards g_reported, the drop count already announced, so the next line that gets out is preceded
 * by a notice of the lines lost since. LogLimit is a separate counter over fixed windows that caps
 * how many lines a caller lets through.
 */
#include "sim/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace veltro::sim {

namespace {

// A write of at most PIPE_BUF bytes to a pipe that poll calls writable
// neither blocks nor splits.
constexpr size_t kMaxLine = 1024;

std::mutex g_logMutex;
std::atomic<uint64_t> g_dropped{0};
uint64_t g_reported = 0;  // guarded by g_logMutex

bool WriteNow(const std::string& line) {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0 || (p.revents & POLLERR) != 0) {
        return false;
    }
    return ::write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string Line(const std::string& text) {
    std::string line = "zar-sim: " + text;
    // A line over 1023 bytes is cut to 1020 and ends in "...", so with the newline it is at most
    // 1024 bytes, kMaxLine.
    if (line.size() > kMaxLine - 1) {
        line.resize(kMaxLine - 4);
        line += "...";
    }
    return line + "\n";
}

}  // namespace

void Log(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    const uint64_t dropped = g_dropped.load();
    if (dropped != g_reported) {
        // If the notice itself cannot go out, the caller's line is skipped and counted, and the
        // notice is tried again with the next line.
        if (!WriteNow(Line(std::to_string(dropped - g_reported) +
                           " log lines dropped: stderr was not being read"))) {
            ++g_dropped;
            return;
        }
        g_reported = dropped;
    }
    if (!WriteNow(Line(text))) {
        ++g_dropped;
    }
}

uint64_t DroppedLogLines() {
    return g_dropped.load();
}

bool LogLimit::Allow(SteadyTime now) {
    if (!started_ || now - start_ >= interval_) {
        started_ = true;
        start_ = now;
        passed_ = 0;
    }
    if (passed_ < burst_) {
        ++passed_;
        return true;
    }
    ++held_;
    return false;
}

uint64_t LogLimit::HeldBack(SteadyTime now) {
    if (held_ == 0 || now - start_ < interval_) {
        return 0;
    }
    const uint64_t n = held_;
    held_ = 0;
    return n;
}

}  // namespace veltro::sim
