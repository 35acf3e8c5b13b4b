/*
 * Tests LogLimit, which lets a burst of log lines through in each interval and counts the ones it
 * holds back. HeldBack reports that count once, when it is first asked after the interval ends. It
 * also checks that a codec flooded with bad frames sends only a few lines to the sink given to
 * SetLog, even though badFrames counts every one. A late Tick then brings out a summary line, and
 * the plain lines plus the number in that summary must add up to badFrames exactly.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/framing.h"
#include "sim/log.h"
#include "sim_test_util.h"

namespace veltro::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

const SteadyTime kT0{};

// A burst of 3 per 1000 ms: lines at 0, 10 and 20 ms pass, and 30 and 999 ms are held. At 1000 ms
// a new interval starts, HeldBack reports those 2, and the count goes back to zero, as 1001 ms
// shows. 1003 ms is the fourth line of that interval, so it is held, and it is reported at 5000
// ms.
TEST(LogLimit, BurstPerIntervalThenOneCountOfTheRest) {
    LogLimit limit(3, milliseconds(1000));
    struct Step {
        int atMs;
        bool allowed;
        uint64_t heldBackBefore;  // what HeldBack reports just before the line
    } steps[] = {
        {0, true, 0},     {10, true, 0},   {20, true, 0},   {30, false, 0},
        {999, false, 0},  {1000, true, 2}, {1001, true, 0}, {1002, true, 0},
        {1003, false, 0}, {5000, true, 1}, {5001, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.atMs) + " ms");
        const SteadyTime now = kT0 + milliseconds(s.atMs);
        EXPECT_EQ(limit.HeldBack(now), s.heldBackBefore);
        EXPECT_EQ(limit.Allow(now), s.allowed);
    }
}

TEST(LogLimit, HeldBackIsReportedOnceTheIntervalEndsEvenWithoutANewLine) {
    LogLimit limit(1, milliseconds(1000));
    EXPECT_TRUE(limit.Allow(kT0));
    EXPECT_FALSE(limit.Allow(kT0 + milliseconds(1)));
    EXPECT_FALSE(limit.Allow(kT0 + milliseconds(2)));
    // The two held lines are not reported inside their own interval.
    EXPECT_EQ(limit.HeldBack(kT0 + milliseconds(999)), 0u);
    EXPECT_EQ(limit.HeldBack(kT0 + milliseconds(1000)), 2u);
    // Once reported, the count is zero, so each held line is owned up to only once.
    EXPECT_EQ(limit.HeldBack(kT0 + milliseconds(1001)), 0u);
}

// `pattern` again and again: each copy holds one bad frame or more.
Bytes Garbage(size_t bytes, const Bytes& pattern) {
    Bytes out;
    // Stops only after a whole copy, so the result can exceed bytes by less than one pattern, and
    // no copy is cut short.
    while (out.size() < bytes) {
        test::Append(out, pattern);
    }
    return out;
}

// One codec under test: make builds a fresh one, junk floods it with bad frames, and good is a
// valid request for 0x82 that must still come out after the junk.
struct Flood {
    const char* name;
    std::function<std::unique_ptr<Codec>()> make;
    Bytes junk;
    Bytes good;
};

TEST(CodecLog, AFloodOfBadFramesIsCountedInFullButLoggedAFewLinesASecond) {
    // A TCP header with a total length of 0 is below the 12-byte header, and 55 00 on a serial
    // line has an impossible length of 0, so every copy of each pattern is at least one bad frame.
    const Flood floods[] = {
        {"tcp", [] { return std::make_unique<TcpCodec>(); },
         Garbage(400 * 1024, {0x55, 0x55, 0, 0, 0, 0, 0, 0}), test::TcpFrame({0x82})},
        {"addressed serial", [] { return std::make_unique<SerialCodec>(uint16_t{0xFFFF}); },
         Garbage(2 * 1024 * 1024, {0x55, 0x00}),
         test::Concat(test::AddressFrame(0xFFFF), test::SerialFrame({0x82}))},
    };
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        std::unique_ptr<Codec> codec = f.make();
        std::vector<std::string> lines;
        codec->SetLog([&lines](const std::string& text) { lines.push_back(text); });
        // In reads of the size the transports use.
        const Bytes stream = test::Concat(f.junk, f.good);
        for (size_t at = 0; at < stream.size(); at += 4096) {
            const size_t n = std::min<size_t>(4096, stream.size() - at);
            // The time moves 1 ms per 64 KiB, so even the 2 MiB serial flood covers about 32 ms,
            // well inside one LogLimit interval.
            codec->Feed(stream.data() + at, n, kT0 + milliseconds(at / (64 * 1024)));
            while (std::optional<Bytes> request = codec->Next()) {
                EXPECT_EQ(*request, (Bytes{0x82}));
            }
        }
        const uint64_t bad = codec->badFrames();
        // Both patterns are 2 or 8 bytes long, so at least one bad frame per 4 bytes of junk is a
        // floor that holds for both.
        EXPECT_GE(bad, f.junk.size() / 4);
        EXPECT_LE(lines.size(), 10u) << "all of it came within one second";
        // The rest is owned up to once the interval is over.
        codec->Tick(kT0 + std::chrono::seconds(60));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(" more bad "), std::string::npos) << lines.back();
        uint64_t reported = 0;
        // A line without " more bad " stands for one bad frame; a summary line starts with the
        // number it stands for.
        for (const std::string& line : lines) {
            const size_t more = line.find(" more bad ");
            reported += more == std::string::npos ? 1 : std::stoull(line.substr(0, more));
        }
        EXPECT_EQ(reported, bad);
    }
}

}  // namespace
}  // namespace veltro::sim
