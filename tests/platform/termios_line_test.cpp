/*
 * Tests the termios serial line through a pseudo-terminal: PtyTest holds the master and plays the
 * far end, and the line under test opens the slave by path. Blocking Read and WaitEvent calls run
 * in BoundedCall, which closes the line if they overrun, so a broken line fails a test instead of
 * hanging it. The tests cover framing, byte transparency, read and write time-outs, events,
 * cancellation, hang-up, purge and exclusive opens. Free functions for modem lines, COM-name
 * mapping and ParityMarkDecoder are tested alone, and an optional test runs on two real cabled
 * adapters.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "platform/termios_line.h"
#include "support/bounded_call.h"

namespace vp = veltro::platform;
using vp::Parity;
using namespace std::chrono_literals;
using veltro::test::BoundedCall;
using Steady = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// Allowance added to timing bounds, since threads may be scheduled late.
constexpr auto kSlack = 400ms;  // scheduling delays under the sanitizers

long long MsSince(Steady::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

// A pseudo-terminal: the test holds the master and plays the far end; the
// line under test opens the slave by its path.
class PtyTest : public ::testing::Test {
  protected:
    // posix_openpt, grantpt and unlockpt must run in this order before the slave can be opened.
    // The master is set raw so that bytes written or read on it pass unchanged; it is
    // non-blocking, so the test side never stalls.
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        char name[128] = {};
        ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
        path_ = name;
        termios t{};
        ASSERT_EQ(tcgetattr(master_, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(master_, TCSANOW, &t), 0);
        line_ = vp::OpenSerialLine(path_);
        ASSERT_NE(line_, nullptr) << vp::GetLastError();
    }

    // The line closes first, while the far end still exists, and then the master.
    void TearDown() override {
        line_.reset();
        CloseMaster();
    }

    // Resetting to -1 lets TearDown call this again after a test has already closed the master.
    void CloseMaster() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

    // The master is non-blocking, so a write the pty cannot take in full comes back short and
    // fails the assertion instead of blocking.
    void MasterWrite(const Bytes& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the line sent, up to n bytes within the time.
    Bytes MasterRead(size_t n, std::chrono::milliseconds within = 2000ms) const {
        Bytes got;
        const auto end = Steady::now() + within;
        while (got.size() < n && Steady::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t buf[512];
                const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
                if (r > 0) {
                    got.insert(got.end(), buf, buf + r);
                }
            }
        }
        return got;
    }

    // Waits until the line has n bytes queued (the pty moves them on a worker).
    void WaitInQueue(uint32_t n) const {
        uint32_t inQueue = 0;
        const auto end = Steady::now() + 2000ms;
        while (Steady::now() < end) {
            ASSERT_TRUE(line_->ClearErrors(nullptr, &inQueue));
            if (inQueue >= n) {
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(inQueue, n);
    }

    // Only the read fields are set; the other fields keep the defaults of a fresh LineTimeouts.
    void SetReadTimeout(uint32_t constantMs, uint32_t perByteMs = 0) const {
        vp::LineTimeouts t;
        t.readConstantMs = constantMs;
        t.readPerByteMs = perByteMs;
        ASSERT_TRUE(line_->SetTimeouts(t));
    }

    // A read bounded by the test: with all-zero time-outs (a fresh line) it
    // waits for every byte asked; past the bound the line is closed, which
    // ends it, and the test fails instead of hanging.
    Bytes LineRead(uint32_t n) const {
        BoundedCall<Bytes> reader(
            [this, n] {
                Bytes buf(n);
                uint32_t got = 0;
                EXPECT_TRUE(line_->Read(buf.data(), n, &got)) << vp::GetLastError();
                // The buffer is cut to what Read reported, so a short read compares as a shorter
                // vector.
                buf.resize(got);
                return buf;
            },
            [this] { line_->Close(); });
        return reader.get();
    }

    // A wait the test bounds in the same way.
    BoundedCall<std::pair<bool, uint32_t>> WaitEventAsync(int32_t* error = nullptr) const {
        return BoundedCall<std::pair<bool, uint32_t>>(
            [this, error] {
                uint32_t events = 0xDEAD;
                const bool ok = line_->WaitEvent(&events);
                if (error) {
                    *error = vp::GetLastError();
                }
                return std::make_pair(ok, events);
            },
            [this] { line_->Close(); });
    }

    int master_ = -1;
    std::string path_;
    std::unique_ptr<vp::SerialLine> line_;
};

// 4 speeds × 5 parities × 4 data-bit counts × 2 stop-bit settings gives 160 framings, each of
// which must read back exactly as set, including the non-standard 250000.
TEST_F(PtyTest, EveryFramingATermiosDeviceKnowsIsAcceptedAndReadBack) {
    for (uint32_t baud : {1200u, 9600u, 115200u, 250000u}) {
        for (Parity parity :
             {Parity::kNone, Parity::kOdd, Parity::kEven, Parity::kMark, Parity::kSpace}) {
            for (uint8_t bits = 5; bits <= 8; ++bits) {
                for (vp::StopBits stop : {vp::StopBits::kOne, vp::StopBits::kTwo}) {
                    vp::LineSettings s;
                    s.baud = baud;
                    s.dataBits = bits;
                    s.parity = parity;
                    s.stopBits = stop;
                    ASSERT_TRUE(line_->SetSettings(s)) << baud << " " << int(parity) << " "
                                                       << int(bits) << " " << vp::GetLastError();
                    vp::LineSettings back;
                    ASSERT_TRUE(line_->GetSettings(&back));
                    EXPECT_EQ(back.baud, baud);
                    EXPECT_EQ(back.dataBits, bits);
                    EXPECT_EQ(back.parity, parity);
                    EXPECT_EQ(back.stopBits, stop);
                }
            }
        }
    }
}

// 1.5 stop bits is "not supported", while 4 or 9 data bits and speed 0 are invalid parameters.
// None of the failures changes the line: it still has one stop bit and 8 data bits.
TEST_F(PtyTest, FramingTermiosCannotMakeFailsClearly) {
    struct Bad {
        uint8_t dataBits;
        vp::StopBits stop;
        uint32_t baud;
        int32_t error;
    };
    for (const Bad& c : {Bad{8, vp::StopBits::kOneAndHalf, 9600, vp::kErrNotSupported},
                         Bad{4, vp::StopBits::kOne, 9600, vp::kErrInvalidParameter},
                         Bad{9, vp::StopBits::kOne, 9600, vp::kErrInvalidParameter},
                         Bad{8, vp::StopBits::kOne, 0, vp::kErrInvalidParameter}}) {
        vp::LineSettings s;
        s.dataBits = c.dataBits;
        s.stopBits = c.stop;
        s.baud = c.baud;
        EXPECT_FALSE(line_->SetSettings(s));
        EXPECT_EQ(vp::GetLastError(), c.error) << int(c.dataBits);
    }
    vp::LineSettings back;
    ASSERT_TRUE(line_->GetSettings(&back));
    EXPECT_EQ(back.stopBits, vp::StopBits::kOne) << "the line keeps what it had";
    EXPECT_EQ(back.dataBits, 8);
}

TEST_F(PtyTest, BytesCrossBothWaysUnchangedIncludingFFAndWhatLooksLikeAMark) {
    // The line discipline doubles a received FF; a sent FF 00 x must not
    // come out as a byte with a parity error.
    const Bytes in = {0x55, 0xFF, 0x00, 0x41, 0xFF, 0xFF, 0x00, 0xFA};
    // The input holds FF 00 41, which has the shape of a parity mark, and several FFs.
    MasterWrite(in);
    WaitInQueue(static_cast<uint32_t>(in.size()));
    uint32_t errors = 99;
    // Reading the error flags alone: the null pointer skips the queue count.
    ASSERT_TRUE(line_->ClearErrors(&errors, nullptr));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(LineRead(static_cast<uint32_t>(in.size())), in);

    Bytes out(256);
    // All 256 byte values, so any value the line changed on the way out would show.
    for (int i = 0; i < 256; ++i) {
        out[i] = static_cast<uint8_t>(i);
    }
    uint32_t written = 0;
    ASSERT_TRUE(line_->Write(out.data(), static_cast<uint32_t>(out.size()), &written));
    EXPECT_EQ(written, out.size());
    EXPECT_EQ(MasterRead(out.size()), out);
}

TEST_F(PtyTest, ReadEndsAfterConstantPlusPerByteWithWhatHasCome) {
    SetReadTimeout(60, 20);  // 60 + 3 * 20 = 120 ms
    auto t0 = Steady::now();
    // Nothing is sent, so the read ends empty, no sooner than 120 ms and no later than 120 ms plus
    // the allowance.
    EXPECT_TRUE(LineRead(3).empty());
    auto ms = MsSince(t0);
    EXPECT_GE(ms, 120);
    EXPECT_LT(ms, 120 + kSlack.count());

    MasterWrite({1, 2});
    t0 = Steady::now();
    // Two of the three bytes come: the read still runs its whole bound, then returns what it has.
    EXPECT_EQ(LineRead(3), (Bytes{1, 2}));
    ms = MsSince(t0);
    EXPECT_GE(ms, 120);
    EXPECT_LT(ms, 120 + kSlack.count());
}

TEST_F(PtyTest, ReadReturnsAsSoonAsAllBytesHaveCome) {
    SetReadTimeout(0);  // all zero: no time-out at all
    // Taken before the writer starts: its two pauses lie after it.
    const auto t0 = Steady::now();
    auto writer = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(30ms);
        MasterWrite({7});
        std::this_thread::sleep_for(30ms);
        MasterWrite({8, 9});
    });
    // With no time-out the read waits for all three bytes across both pauses, so it ends no sooner
    // than 60 ms.
    EXPECT_EQ(LineRead(3), (Bytes{7, 8, 9}));
    EXPECT_GE(MsSince(t0), 60);
    writer.get();

    // The byte is already queued, so a read with a 5 s bound returns at once.
    SetReadTimeout(5000);
    MasterWrite({4});
    const auto t1 = Steady::now();
    EXPECT_EQ(LineRead(1), Bytes{4});
    EXPECT_LT(MsSince(t1), kSlack.count()) << "a complete read does not wait for its time-out";
}

TEST_F(PtyTest, TimeOutsTooLongForTheClockMeanNoTimeOutNotAnImmediateEnd) {
    // 2500 bytes times a multiplier of 2^32 - 1 ms is more than the
    // steady clock's nanoseconds can hold.
    struct Case {
        uint32_t constantMs;
        uint32_t perByteMs;
    };
    constexpr uint32_t kMax = UINT32_MAX;
    constexpr uint32_t kN = 2500;
    // A per-byte maximum alone, both maxima, and a constant maximum alone. In each case all 2500
    // bytes must arrive, which shows an overflowing bound is not turned into an instant time-out.
    for (const Case& c : {Case{0, kMax}, Case{kMax, kMax}, Case{kMax, 0}}) {
        SetReadTimeout(c.constantMs, c.perByteMs);
        // The 30 ms delay means the read is already waiting when the bytes are written.
        auto writer = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(30ms);
            MasterWrite(Bytes(kN, 0x5A));
        });
        EXPECT_EQ(LineRead(kN).size(), kN) << c.constantMs << " + n * " << c.perByteMs;
        writer.get();
        // Clears both queues so nothing left over reaches the next case.
        ASSERT_TRUE(line_->Purge(true, true));
    }
}

// With arrivals and errors in the mask, a wait stays pending until a byte comes and then reports
// kEvRxChar alone. An unread byte does not count as a new arrival a second time.
TEST_F(PtyTest, WaitEventReportsArrivalOnceAndTransmitEmptyAfterAWrite) {
    ASSERT_TRUE(line_->SetEventMask(vp::kEvRxChar | vp::kEvErr));
    auto first = WaitEventAsync();
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    MasterWrite({0x42});
    ASSERT_EQ(first.wait_for(kSlack), std::future_status::ready);
    EXPECT_EQ(first.get(), std::make_pair(true, uint32_t{vp::kEvRxChar}));

    // The byte is still unread, yet it is no new arrival.
    auto second = WaitEventAsync();
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    // Changing the mask while a wait is pending ends it with success and no events.
    ASSERT_TRUE(line_->SetEventMask(vp::kEvRxChar | vp::kEvErr | vp::kEvTxEmpty));
    ASSERT_EQ(second.wait_for(kSlack), std::future_status::ready);
    EXPECT_EQ(second.get(), std::make_pair(true, uint32_t{0}))
        << "a mask change ends the wait with no events";

    uint32_t written = 0;
    ASSERT_TRUE(line_->Write("abc", 3, &written));
    // With kEvTxEmpty now in the mask, the next wait reports it once the output queue has drained
    // after the write.
    EXPECT_EQ(WaitEventAsync().get(), std::make_pair(true, uint32_t{vp::kEvTxEmpty}));
    EXPECT_EQ(MasterRead(3), (Bytes{'a', 'b', 'c'}));
    // The byte that raised the first event is still queued: neither the events nor the mask change
    // consumed it.
    EXPECT_EQ(LineRead(1), Bytes{0x42});
}

// With EXTPROC the slave's line discipline stops doubling FF, so bytes the
// master sends as FF 00 x reach the line as a kernel parity mark would.
TEST_F(PtyTest, AMarkedByteIsQueuedFlaggedOnceAndRaisesOneErrorEvent) {
    // Events may arrive in separate wakeups, so they are gathered until kEvErr shows up; together
    // they must be exactly arrival and error.
    ASSERT_TRUE(line_->SetEventMask(vp::kEvRxChar | vp::kEvErr));
    termios t{};
    ASSERT_EQ(tcgetattr(master_, &t), 0);  // a master's termios calls reach the slave
    t.c_lflag |= EXTPROC;
    ASSERT_EQ(tcsetattr(master_, TCSANOW, &t), 0);
    MasterWrite({0xFF, 0x00, 0x41, 0x42});

    uint32_t seen = 0;
    while ((seen & vp::kEvErr) == 0) {
        auto wait = WaitEventAsync();
        ASSERT_EQ(wait.wait_for(kSlack), std::future_status::ready) << "no error event";
        const auto [ok, events] = wait.get();
        ASSERT_TRUE(ok) << vp::GetLastError();
        seen |= events;
    }
    EXPECT_EQ(seen, vp::kEvRxChar | vp::kEvErr);

    // The flag waits for ClearErrors; it is no new error.
    auto next = WaitEventAsync();
    // The parity flag stays set until ClearErrors, but it does not raise kEvErr again for a later
    // wait.
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout) << "kEvErr raised again";
    line_->CancelWait();
    ASSERT_EQ(next.wait_for(kSlack), std::future_status::ready);
    // CancelWait ends the pending wait with failure.
    EXPECT_FALSE(next.get().first);

    uint32_t errors = 0;
    uint32_t inQueue = 0;
    // The error is reported once: FF 00 was taken out of the stream, leaving 0x41 and 0x42 queued,
    // and a second ClearErrors returns 0.
    ASSERT_TRUE(line_->ClearErrors(&errors, &inQueue));
    EXPECT_EQ(errors, vp::kCeRxParity);
    EXPECT_EQ(inQueue, 2u);
    ASSERT_TRUE(line_->ClearErrors(&errors, nullptr));
    EXPECT_EQ(errors, 0u);
    // Each byte keeps its own mark, for the receivers that tell address
    // frames from data frames by it.
    Bytes bytes(2);
    // Marks start at a value ReadMarked never writes, so any entry it skipped would show.
    Bytes marks(2, 0xEE);
    uint32_t got = 0;
    ASSERT_TRUE(line_->ReadMarked(bytes.data(), marks.data(), 2, &got));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(bytes, (Bytes{0x41, 0x42}));
    EXPECT_EQ(marks, (Bytes{1, 0}));
}

// An idle wait of 300 ms must use under 0.1 s of process CPU time, as std::clock measures it, so
// it sleeps rather than polls. CancelWait and Close each end a wait from another thread with
// kErrOperationAborted.
TEST_F(PtyTest, CancelWaitAndCloseEndAWaitFromAnotherThread) {
    ASSERT_TRUE(line_->SetEventMask(vp::kEvRxChar));
    int32_t error = 0;
    const std::clock_t cpu0 = std::clock();
    auto waiter = WaitEventAsync(&error);
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    EXPECT_LT(double(std::clock() - cpu0) / CLOCKS_PER_SEC, 0.1) << "an idle wait costs no CPU";
    line_->CancelWait();
    ASSERT_EQ(waiter.wait_for(kSlack), std::future_status::ready);
    EXPECT_FALSE(waiter.get().first);
    EXPECT_EQ(error, vp::kErrOperationAborted);

    // A cancel with no wait pending is kept: the next wait fails at once.
    line_->CancelWait();  // before the wait: the next one returns at once
    EXPECT_FALSE(WaitEventAsync(&error).get().first);
    EXPECT_EQ(error, vp::kErrOperationAborted);

    auto closed = WaitEventAsync(&error);
    EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
    line_->Close();
    ASSERT_EQ(closed.wait_for(kSlack), std::future_status::ready);
    EXPECT_FALSE(closed.get().first);
    EXPECT_EQ(error, vp::kErrOperationAborted);
    // After Close the handle reads -1.
    EXPECT_EQ(line_->Handle(), -1);
}

// 1 MiB does not fit in the pty and the far end does not read, so the write blocks. Close from
// another thread must end it with kErrOperationAborted and a partial count.
TEST_F(PtyTest, CloseEndsAWriteTheFarEndDoesNotTake) {
    const Bytes big(1 << 20, 0x33);  // far more than a pty holds
    uint32_t written = 0;
    int32_t error = 0;
    auto writer = std::async(std::launch::async, [&] {
        const bool ok = line_->Write(big.data(), static_cast<uint32_t>(big.size()), &written);
        error = vp::GetLastError();
        return ok;
    });
    ASSERT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "the pty took it all";
    auto closer = std::async(std::launch::async, [this] { line_->Close(); });
    const bool closed = closer.wait_for(kSlack) == std::future_status::ready;
    if (!closed) {
        // If Close did not return, draining the master lets the write and then Close finish, so
        // the test reports the failure instead of hanging.
        MasterRead(big.size(), 10000ms);  // lets the write end so that the test can
    }
    EXPECT_TRUE(closed) << "Close waits for ever on the write";
    EXPECT_FALSE(writer.get());
    EXPECT_EQ(error, vp::kErrOperationAborted);
    EXPECT_LT(written, big.size());
}

// Closing the master is a hang-up. The pending wait, a read with no time-out, and a write must
// each fail with kErrDeviceNotConnected, promptly and with under 0.3 s of CPU for the whole
// sequence, not spin on a dead descriptor.
TEST_F(PtyTest, PeerHangUpFailsTheWaitAndTheReadInsteadOfSpinning) {
    ASSERT_TRUE(line_->SetEventMask(vp::kEvRxChar));
    SetReadTimeout(0);
    MasterWrite({1, 2});
    // Consumes the arrival of bytes 1 and 2, so the next wait is really pending when the master
    // closes.
    ASSERT_TRUE(WaitEventAsync().get().first);

    int32_t error = 0;
    auto waiter = WaitEventAsync(&error);
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    const std::clock_t cpu0 = std::clock();
    CloseMaster();
    ASSERT_EQ(waiter.wait_for(kSlack), std::future_status::ready);
    EXPECT_FALSE(waiter.get().first);
    EXPECT_EQ(error, vp::kErrDeviceNotConnected);

    const auto t0 = Steady::now();
    BoundedCall<std::pair<bool, int32_t>> reader(
        [this] {
            uint8_t buf[4];
            uint32_t got = 0;
            const bool ok = line_->Read(buf, 4, &got);
            return std::make_pair(ok, vp::GetLastError());
        },
        [this] { line_->Close(); });
    const auto read = reader.get();
    EXPECT_FALSE(read.first) << "an endless read must end when the device is gone";
    EXPECT_EQ(read.second, vp::kErrDeviceNotConnected);
    EXPECT_LT(MsSince(t0), kSlack.count());
    uint32_t written = 0;
    EXPECT_FALSE(line_->Write("x", 1, &written));
    EXPECT_EQ(vp::GetLastError(), vp::kErrDeviceNotConnected);
    EXPECT_LT(double(std::clock() - cpu0) / CLOCKS_PER_SEC, 0.3) << "no busy loop on a dead device";
}

// Changing parity keeps the 3 queued bytes. Purge(false, true) empties the receive queue, as the
// count of 0 shows, and a later byte is read normally.
TEST_F(PtyTest, SetSettingsKeepsReceivedBytesAndPurgeDropsThem) {
    MasterWrite({1, 2, 3});
    WaitInQueue(3);
    vp::LineSettings s;
    s.parity = Parity::kSpace;
    ASSERT_TRUE(line_->SetSettings(s));
    uint32_t inQueue = 0;
    ASSERT_TRUE(line_->ClearErrors(nullptr, &inQueue));
    EXPECT_EQ(inQueue, 3u);
    ASSERT_TRUE(line_->Purge(false, true));
    ASSERT_TRUE(line_->ClearErrors(nullptr, &inQueue));
    EXPECT_EQ(inQueue, 0u);
    MasterWrite({4});
    EXPECT_EQ(LineRead(1), Bytes{4});
}

// While the fixture holds the device, a second open fails with kErrAccessDenied; once it closes,
// the open succeeds.
TEST_F(PtyTest, ASecondOpenOfTheSameDeviceIsRefusedUntilTheFirstCloses) {
    EXPECT_EQ(vp::OpenSerialLine(path_), nullptr);
    EXPECT_EQ(vp::GetLastError(), vp::kErrAccessDenied);
    line_->Close();
    EXPECT_NE(vp::OpenSerialLine(path_), nullptr);
}

// CI runs as root, whom the holder's TIOCEXCL lets through (the lock then
// refuses the open, as the test above shows); a normal user is stopped by
// TIOCEXCL inside open() itself. The open is made by a forked child that
// drops to an unprivileged user first.
TEST_F(PtyTest, ADeviceInUseIsAccessDeniedForANormalUserToo) {
    // World read/write, so the child can still open the slave after dropping to an unprivileged
    // user.
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0) << "the child must be allowed to open it";
    int report[2];
    // The child reports through this pipe. O_CLOEXEC keeps the ends from leaking into any program
    // the line might start.
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // [0]: 0 could not drop privileges, 1 refused, 2 opened; [1]: the error.
        int32_t result[2] = {0, 0};
        // setgroups comes before setgid and setuid, because once setuid has dropped root the
        // process can no longer shed its extra groups. A child that is not root opens the device
        // directly.
        if (getuid() != 0 ||
            (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)) {
            auto second = vp::OpenSerialLine(path_);
            result[0] = second ? 2 : 1;
            result[1] = vp::GetLastError();
        } else {
            result[1] = errno;
        }
        [[maybe_unused]] const ssize_t n = write(report[1], result, sizeof result);
        // _exit skips atexit handlers and static destructors, so the forked copy of the test
        // runner does not run its clean-up or report a second time.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies without writing gives end-of-file, and
    // the read comes up short.
    close(report[1]);
    int32_t result[2] = {-1, 0};
    pollfd p{report[0], POLLIN, 0};
    const bool answered =
        poll(&p, 1, 10000) > 0 && read(report[0], result, sizeof result) == sizeof result;
    close(report[0]);
    int status = 0;
    // Reaps the child without blocking, for up to 1000 × 10 ms = 10 s. A child that never answered
    // is killed and then waited for, so no zombie is left.
    for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (!answered) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(answered) << "the child did not report";
    // 0 means privileges could not be dropped, and result[1] then holds errno, not a line error.
    ASSERT_NE(result[0], 0) << "could not drop to an unprivileged user, errno " << result[1];
    EXPECT_EQ(result[0], 1) << "a second program opened a device in use";
    EXPECT_EQ(result[1], vp::kErrAccessDenied);
}

// Both the slave and the master are checked. A pty has no modem lines, and that is not a failure:
// LowerModemLines succeeds, and ReadModemLines clears present, dtr and rts, which start true to
// show they were written.
TEST_F(PtyTest, APseudoTerminalHasNoModemLinesWhichIsNoFailure) {
    for (const int fd : {line_->Handle(), master_}) {
        EXPECT_TRUE(vp::LowerModemLines(fd)) << fd << " " << vp::GetLastError();
        vp::ModemLines lines{true, true, true};
        ASSERT_TRUE(vp::ReadModemLines(fd, &lines)) << fd << " " << vp::GetLastError();
        EXPECT_FALSE(lines.present);
        EXPECT_FALSE(lines.dtr);
        EXPECT_FALSE(lines.rts);
    }
}

// A closed descriptor gives EBADF, mapped to kErrInvalidHandle. Only the "no modem lines" case is
// treated as success.
TEST(ModemLines, AFailureOtherThanNoModemLinesIsReported) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);  // a closed descriptor: EBADF
    EXPECT_FALSE(vp::LowerModemLines(fd));
    EXPECT_EQ(vp::GetLastError(), vp::kErrInvalidHandle);
    vp::ModemLines lines;
    EXPECT_FALSE(vp::ReadModemLines(fd, &lines));
    EXPECT_EQ(vp::GetLastError(), vp::kErrInvalidHandle);
}

TEST_F(PtyTest, AWriteTheFarEndDoesNotTakeFailsAfterTheWriteTimeOut) {
    struct Case {
        uint32_t constantMs;
        uint32_t perByteMs;
        uint32_t bytes;
    };
    // The first write fills the pty, which the far end never reads; the
    // later ones find it full from the start, so their whole bound runs.
    const Case cases[] = {{50, 0, 1u << 20}, {300, 0, 1000}, {100, 2, 500}};
    for (const Case& c : cases) {
        // Bounds of 50, 300 and 100 + 2 × 500 = 1100 ms; each write must fail with kErrTimeout no
        // sooner than its bound.
        const long long boundMs = c.constantMs + static_cast<long long>(c.perByteMs) * c.bytes;
        SCOPED_TRACE(boundMs);
        vp::LineTimeouts t;
        t.writeConstantMs = c.constantMs;
        t.writePerByteMs = c.perByteMs;
        ASSERT_TRUE(line_->SetTimeouts(t));
        const Bytes big(c.bytes, 0x33);
        uint32_t written = 0;
        int32_t error = 0;
        const auto t0 = Steady::now();
        auto writer = std::async(std::launch::async, [&] {
            const bool ok = line_->Write(big.data(), static_cast<uint32_t>(big.size()), &written);
            error = vp::GetLastError();
            return ok;
        });
        // The write gets its bound plus 10 s; past that, Close ends it so the assertion below can
        // fail.
        const bool ended =
            writer.wait_for(std::chrono::milliseconds(boundMs) + 10s) == std::future_status::ready;
        if (!ended) {
            line_->Close();  // ends the write so that the test fails instead of hanging
        }
        const bool ok = writer.get();
        const long long ms = MsSince(t0);
        ASSERT_TRUE(ended) << "the write did not end within its time-out";
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, vp::kErrTimeout);
        EXPECT_LT(written, big.size());
        EXPECT_GE(ms, boundMs);
    }
}

// A missing path, a COM name that maps to a missing device, and an empty name all give
// kErrFileNotFound. /dev/null exists but is not a terminal, so it gives kErrNotSupported.
TEST(TermiosLineOpen, MissingDevicesAndNonTerminalsFailWithTheirNumbers) {
    EXPECT_EQ(vp::OpenSerialLine("/dev/veltro-no-such-tty"), nullptr);
    EXPECT_EQ(vp::GetLastError(), vp::kErrFileNotFound);
    EXPECT_EQ(vp::OpenSerialLine("COM250:"), nullptr);
    EXPECT_EQ(vp::GetLastError(), vp::kErrFileNotFound);
    EXPECT_EQ(vp::OpenSerialLine(""), nullptr);
    EXPECT_EQ(vp::GetLastError(), vp::kErrFileNotFound);
    EXPECT_EQ(vp::OpenSerialLine("/dev/null"), nullptr);
    EXPECT_EQ(vp::GetLastError(), vp::kErrNotSupported);
}

// "COMn" with n ≥ 1, any case and an optional trailing colon, maps to /dev/ttyS(n−1), so "COM12:"
// becomes /dev/ttyS11. COM0, non-digits, text after the colon and a bare "COM" pass through
// unchanged as paths.
TEST(SerialDevicePath, ComNamesMapToTtySAndEverythingElseIsAPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM1:", "/dev/ttyS0"}, {"COM1", "/dev/ttyS0"},
        {"com3:", "/dev/ttyS2"}, {"COM12:", "/dev/ttyS11"},
        {"COM0:", "COM0:"},      {"COMX", "COMX"},
        {"COM1:x", "COM1:x"},    {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"COM", "COM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vp::SerialDevicePath(c.first), c.second) << c.first;
    }
}

// pieces are fed one after another to test state kept across calls; marked is the total of what
// each Feed returned.
struct DecodeCase {
    std::vector<Bytes> pieces;
    Bytes out;
    size_t marked;
    Bytes marks;  // one per byte of out
};

// FF 00 x gives x, marked; FF FF gives one FF; FF followed by any other byte passes both on
// unchanged. For example 41 FF 00 00 FF FF 42 gives 41, 00 (marked), FF, 42, with one mark. A pair
// split across calls decodes the same, and nothing is left pending at the end.
TEST(ParityMarkDecoder, UndoesMarksAndDoubledFFAcrossPieces) {
    const DecodeCase cases[] = {
        {{{0x41, 0x42}}, {0x41, 0x42}, 0, {0, 0}},
        {{{0xFF, 0x00, 0x41}}, {0x41}, 1, {1}},
        {{{0xFF, 0xFF}}, {0xFF}, 0, {0}},
        {{{0x41, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x42}}, {0x41, 0x00, 0xFF, 0x42}, 1, {0, 1, 0, 0}},
        {{{0xFF}, {0x00}, {0x55}}, {0x55}, 1, {1}},
        {{{0xFF}, {0xFF, 0xFF}, {0x00, 0xFF}}, {0xFF, 0xFF}, 1, {0, 1}},
        {{{0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF}}, {0xFF, 0xFF}, 2, {1, 1}},
        {{{0xFF, 0x41}}, {0xFF, 0x41}, 0, {0, 0}},
    };
    for (const DecodeCase& c : cases) {
        vp::ParityMarkDecoder d;
        Bytes out;
        Bytes marks;
        size_t marked = 0;
        for (const Bytes& piece : c.pieces) {
            marked += d.Feed(piece.data(), piece.size(), &out, &marks);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(marked, c.marked);
        EXPECT_EQ(marks, c.marks);
        EXPECT_FALSE(d.Pending());
    }
    vp::ParityMarkDecoder d;
    Bytes out;
    const uint8_t ff = 0xFF;
    // Fed without a marks vector; a lone FF cannot be decoded yet, so it is held back and Pending
    // reports it.
    d.Feed(&ff, 1, &out);
    EXPECT_TRUE(out.empty()) << "a lone FF waits for what follows";
    EXPECT_TRUE(d.Pending());
}

// Two real adapters cabled to each other (null modem), named by
// VELTRO_TEST_SERIAL=/dev/ttyUSB0,/dev/ttyUSB1.
TEST(TermiosLineRealAdapters, ExchangeAndMarkSpaceParityErrors) {
    const char* env = std::getenv("VELTRO_TEST_SERIAL");
    if (env == nullptr || *env == '\0') {
        GTEST_SKIP() << "set VELTRO_TEST_SERIAL=/dev/ttyUSB0,/dev/ttyUSB1 to run on real adapters";
    }
    // The variable holds two device paths separated by a comma: the first sends, the second
    // receives.
    std::stringstream ss(env);
    std::string a, b;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    auto tx = vp::OpenSerialLine(a);
    auto rx = vp::OpenSerialLine(b);
    ASSERT_NE(tx, nullptr) << a << " " << vp::GetLastError();
    ASSERT_NE(rx, nullptr) << b << " " << vp::GetLastError();
    // DTR and RTS are low from the open on and stay low through changes of
    // settings (an RS-485 converter would transmit on RTS, some boards reset
    // on DTR).
    const auto expectModemLinesLow = [](vp::SerialLine& line, const char* when) {
        vp::ModemLines lines;
        ASSERT_TRUE(vp::ReadModemLines(line.Handle(), &lines)) << when << " " << vp::GetLastError();
        ASSERT_TRUE(lines.present) << when << ": an adapter without modem lines";
        EXPECT_FALSE(lines.dtr) << when;
        EXPECT_FALSE(lines.rts) << when;
    };
    expectModemLinesLow(*tx, "after the open");
    expectModemLinesLow(*rx, "after the open");
    vp::LineTimeouts t;
    // A 500 ms read bound, so a lost byte ends the read instead of blocking.
    t.readConstantMs = 500;
    ASSERT_TRUE(rx->SetTimeouts(t));

    vp::LineSettings s;
    s.baud = 38400;
    ASSERT_TRUE(tx->SetSettings(s));
    ASSERT_TRUE(rx->SetSettings(s));
    expectModemLinesLow(*tx, "after a change of speed");
    expectModemLinesLow(*rx, "after a change of speed");
    // Drops anything received while opening or changing settings, so the frame is read from its
    // first byte.
    ASSERT_TRUE(rx->Purge(true, true));
    const Bytes frame = {0x55, 0x05, 0x01, 0x02, 0x03, 0xEB, 0x11, 0xFF};
    uint32_t n = 0;
    ASSERT_TRUE(tx->Write(frame.data(), static_cast<uint32_t>(frame.size()), &n));
    Bytes got(frame.size());
    ASSERT_TRUE(rx->Read(got.data(), static_cast<uint32_t>(got.size()), &n));
    got.resize(n);
    EXPECT_EQ(got, frame);

    // The sender's parity bit differs from what the receiver expects. The byte still arrives
    // intact, but it raises kCeRxParity, which the first ClearErrors reports and then clears.
    s.parity = Parity::kMark;
    ASSERT_TRUE(tx->SetSettings(s)) << "adapter without mark/space parity: " << vp::GetLastError();
    s.parity = Parity::kSpace;
    ASSERT_TRUE(rx->SetSettings(s));
    expectModemLinesLow(*tx, "after a change of parity");
    ASSERT_TRUE(tx->Write("\x55", 1, &n));
    uint8_t byte = 0;
    ASSERT_TRUE(rx->Read(&byte, 1, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(byte, 0x55);
    uint32_t errors = 0;
    ASSERT_TRUE(rx->ClearErrors(&errors, nullptr));
    EXPECT_EQ(errors & vp::kCeRxParity, vp::kCeRxParity);
    ASSERT_TRUE(rx->ClearErrors(&errors, nullptr));
    EXPECT_EQ(errors, 0u);
}

}  // namespace
