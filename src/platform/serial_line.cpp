/*
 * Maps port names to device paths and opens lines, trying a registered virtual line before a
 * termios device. It also checks line settings against what both back-ends accept, turns the
 * time-out fields into steady_clock deadlines, and gives ReadMarked a default that reads through
 * Read and marks no byte.
 */
#include "platform/serial_line.h"

#include <algorithm>
#include <cctype>

#include "platform/system_error.h"
#include "platform/termios_line.h"
#include "platform/virtual_line.h"

namespace veltro::platform {

namespace {

// "COM<n>" or "COM<n>:" with n >= 1, in any letter case -> n; 0 otherwise.
unsigned ComNumber(const std::string& name) {
    if (name.size() < 4) {
        return 0;
    }
    if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'M') {
        return 0;
    }
    size_t end = name.size();
    if (name[end - 1] == ':') {
        --end;
    }
    // The number must have one to four digits, so "COM7:" gives 7 while "COM" or "COM12345" give
    // 0.
    if (end <= 3 || end - 3 > 4) {
        return 0;
    }
    unsigned n = 0;
    for (size_t i = 3; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            return 0;
        }
        // With at most four digits, n stays at or below 9999 and cannot overflow.
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n;
}

}  // namespace

bool ValidLineSettings(const LineSettings& s) {
    // A parity or stop-bits value past the last enumerator can only come from a cast; it fails as
    // invalid before the check for 1.5 stop bits.
    if (s.baud == 0 || s.dataBits < 5 || s.dataBits > 8 || s.parity > Parity::kSpace ||
        s.stopBits > StopBits::kTwo) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    if (s.stopBits == StopBits::kOneAndHalf) {
        SetLastError(kErrNotSupported);
        return false;
    }
    return true;
}

namespace {

std::chrono::steady_clock::time_point Deadline(uint32_t constantMs, uint32_t perByteMs, uint32_t n,
                                               std::chrono::steady_clock::time_point start) {
    using TimePoint = std::chrono::steady_clock::time_point;
    if (constantMs == 0 && perByteMs == 0) {
        return TimePoint::max();
    }
    // Up to 2^64 ms: far more than the clock's nanoseconds hold, so compare
    // before adding instead of letting the sum wrap into the past.
    const uint64_t ms = uint64_t{constantMs} + uint64_t{n} * perByteMs;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - start);
    // A total at or past the room left before max() is treated like no time-out.
    if (room.count() < 0 || ms >= static_cast<uint64_t>(room.count())) {
        return TimePoint::max();
    }
    return start + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

std::chrono::steady_clock::time_point ReadDeadline(const LineTimeouts& timeouts, uint32_t n,
                                                   std::chrono::steady_clock::time_point start) {
    return Deadline(timeouts.readConstantMs, timeouts.readPerByteMs, n, start);
}

std::chrono::steady_clock::time_point WriteDeadline(const LineTimeouts& timeouts, uint32_t n,
                                                    std::chrono::steady_clock::time_point start) {
    return Deadline(timeouts.writeConstantMs, timeouts.writePerByteMs, n, start);
}

bool SerialLine::ReadMarked(void* buffer, uint8_t* marks, uint32_t n, uint32_t* got) {
    uint32_t read = 0;
    const bool ok = Read(buffer, n, &read);
    if (marks != nullptr) {
        // Only the bytes Read reported are cleared, and never more than n.
        std::fill(marks, marks + std::min(read, n), uint8_t{0});
    }
    if (got != nullptr) {
        *got = read;
    }
    return ok;
}

std::string SerialDevicePath(const std::string& name) {
    if (IsVirtualLineName(name)) {
        return name;
    }
    const unsigned n = ComNumber(name);
    if (n > 0) {
        // Port numbers count from 1 and ttyS devices from 0, so "COM1" becomes /dev/ttyS0.
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name) {
    bool registered = false;
    auto line = OpenRegisteredVirtualLine(name, &registered);
    // Once the name is registered, the virtual result is returned as it is, even when it is null.
    if (registered) {
        return line;
    }
    // An empty name is refused here rather than opened as a path.
    if (name.empty()) {
        SetLastError(kErrFileNotFound);
        return nullptr;
    }
    return OpenTermiosLine(SerialDevicePath(name));
}

}  // namespace veltro::platform
