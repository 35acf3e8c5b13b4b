/*
 * Helpers around a run record: time clamping and differences, the port description, verdict
 * questions on a record, random run identifiers, and ISO 8601 UTC text in both directions. The
 * verdict questions look only at each test's selected flag and its optional pass verdict. Times
 * outside 0..kLastUnixMs are clamped before formatting and named by TimeOutOfRange. ParseIsoUtc
 * accepts a date alone, or a date followed by hours and minutes, optional seconds and an optional
 * Z.
 */
#include "results/run_record.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>

#include "platform/clock.h"

namespace veltro::results {

namespace {

namespace eng = veltro::engine;

// Indexed directly by PortKind after the range check in PortInfoOf, so the order of the words
// follows the port kind values.
constexpr const char* kKindWords[] = {"primary", "secondary", "tcp", "gateway"};

}  // namespace

int64_t ClampUnixMs(int64_t unixMs) {
    // For example, -5 becomes 0, and any value past kLastUnixMs becomes kLastUnixMs.
    return std::min(std::max(unixMs, int64_t{0}), kLastUnixMs);
}

int64_t SpanMs(int64_t from, int64_t to) {
    int64_t span = 0;
    // On overflow the span saturates toward the sign of the true result; for example, to =
    // INT64_MAX and from = -1 give INT64_MAX instead of wrapping.
    if (__builtin_sub_overflow(to, from, &span)) {
        return to > from ? std::numeric_limits<int64_t>::max()
                         : std::numeric_limits<int64_t>::min();
    }
    return span;
}

PortInfo PortInfoOf(const PortConfig& config) {
    PortInfo info;
    // An unknown kind gives a PortInfo with every field left at its default.
    if (config.PortKind < kPortPrimary || config.PortKind > kPortTcpM5) {
        return info;
    }
    info.kind = kKindWords[config.PortKind];
    // A network port is described as host:port, for example "rig" and 4001 give "rig:4001", with
    // no parity or board address.
    if (config.PortKind == kPortTcp || config.PortKind == kPortTcpM5) {
        info.address = config.RemoteHost + ":" + std::to_string(config.RemotePort);
        return info;
    }
    info.address = config.Port;
    info.parity = config.Parity;
    // The board address is kept only for parity 'd', in either case.
    if (config.Parity == 'd' || config.Parity == 'D') {
        info.boardAddress = config.IDCCB;
    }
    return info;
}

// True only when at least one test is selected and every selected test has a pass verdict; a
// selected test with no verdict makes it false.
bool RunRecord::Passed() const {
    bool any = false;
    for (const TestRecord& t : tests) {
        if (!t.selected) {
            continue;
        }
        any = true;
        if (!t.passed || !*t.passed) {
            return false;
        }
    }
    return any;
}

// A selected test with no verdict is neither passed nor failed, so a stopped run can be neither
// Passed nor Failed.
bool RunRecord::Failed() const {
    for (const TestRecord& t : tests) {
        if (t.selected && t.passed && !*t.passed) {
            return true;
        }
    }
    return false;
}

// Complete means the run was not stopped and every test was selected; the verdicts are not looked
// at.
bool RunRecord::Complete() const {
    if (interrupted) {
        return false;
    }
    for (const TestRecord& t : tests) {
        if (!t.selected) {
            return false;
        }
    }
    return true;
}

// True for an error on a run that was not stopped and in which no test got a verdict.
bool RunRecord::NoBoard() const {
    if (interrupted || error.empty()) {
        return false;
    }
    for (const TestRecord& t : tests) {
        if (t.passed) {
            return false;
        }
    }
    return true;
}

std::string NewRunId() {
    std::random_device source;  // the kernel's random source
    uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t v = source();
        b[i] = static_cast<uint8_t>(v);
        b[i + 1] = static_cast<uint8_t>(v >> 8);
        b[i + 2] = static_cast<uint8_t>(v >> 16);
        b[i + 3] = static_cast<uint8_t>(v >> 24);
    }
    // Sets the version nibble to 4 and the variant bits to binary 10, which makes this a random
    // RFC 4122 UUID.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char text[40];
    // The result is always 36 characters: 32 lowercase hex digits in 8-4-4-4-12 groups.
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// Checks only the shape, so uppercase hex and any version nibble are accepted.
bool IsRunId(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Names the first time out of range, checking start, then end, then each reading in order; the
// result is empty when all are in range.
std::string TimeOutOfRange(const RunRecord& r) {
    const auto bad = [](const char* what, int64_t ms) {
        return ms < 0 || ms > kLastUnixMs
                   ? std::string(what) + " " + std::to_string(ms) + " is out of range"
                   : std::string();
    };
    std::string why = bad("started_ms", r.startedMs);
    if (why.empty()) {
        why = bad("ended_ms", r.endedMs);
    }
    for (size_t i = 0; why.empty() && i < r.readings.size(); ++i) {
        why = bad("a reading's time", r.readings[i].timeMs);
    }
    return why;
}

std::string IsoUtc(int64_t unixMs) {
    // Clamped first, so any input formats as a valid time.
    const platform::UtcTime t = platform::UtcFromUnixMs(ClampUnixMs(unixMs));
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second}, unsigned{t.milliseconds});
    return text;
}

std::string IsoDate(int64_t unixMs) {
    const platform::UtcTime t = platform::UtcFromUnixMs(ClampUnixMs(unixMs));
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day});
    return text;
}

std::optional<int64_t> ParseIsoUtc(const std::string& text) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int used = 0;
    // %n must report 10 characters, which rejects a one-digit month or day.
    if (std::sscanf(text.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &used) != 3 || used != 10) {
        return std::nullopt;
    }
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        int more = 0;
        // The time part must be exactly T, hh and :mm (6 characters); seconds and a final Z are
        // each optional, and anything else left over rejects the text.
        if (std::sscanf(rest.c_str(), "T%2u:%2u%n", &h, &mi, &more) == 2 && more == 6) {
            rest = rest.substr(6);
            if (rest.size() >= 3 && rest[0] == ':' &&
                std::sscanf(rest.c_str(), ":%2u%n", &s, &more) == 1 && more == 3) {
                rest = rest.substr(3);
            }
            if (rest == "Z") {
                rest.clear();
            }
        }
        if (!rest.empty()) {
            return std::nullopt;
        }
    }
    // Also rejects years before 1970, so the result is never before the epoch.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years divisible by 100 are leap years only when they are also divisible by 400.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    platform::UtcTime t;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(mo);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(h);
    t.minute = static_cast<uint16_t>(mi);
    t.second = static_cast<uint16_t>(s);
    return platform::UnixMsFromUtc(t);
}

}  // namespace veltro::results
