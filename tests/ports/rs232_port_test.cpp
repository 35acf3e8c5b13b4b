// CIOPort_RS232 over the serial driver: on the virtual line for the bytes
// and their parity, and end to end on a pseudo-terminal with a peer that
// plays the board.
#include "ports/rs232_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/clock.h"
#include "serial/serial_test_util.h"
#include "support/bounded_call.h"

namespace {

using namespace serial_test;

// Each test gets its own virtual LinePair and a port whose configuration names that line. The
// driver and port are built fresh for each test, so no open line or stop flag carries over.
class Rs232Port : public testing::Test {
  protected:
    // PktMode and SyncMode start at 0 so that OpenForcesSynchronousPacketMode can see Open itself
    // setting both to 1 in the shared configuration.
    void SetUp() override {
        cfg.Port = line.name;
        cfg.PktMode = 0;
        cfg.SyncMode = 0;
    }
    // Parity and IDCCB are written into cfg before Open, which reads them from the configuration.
    // The result is Open's own: 1 on success, 0 on failure.
    int32_t OpenWith(char parity, uint16_t address = 65535) {
        cfg.Parity = parity;
        cfg.IDCCB = address;
        return port.Open();
    }

    LinePair line;
    PortConfig cfg;
    CSerialPort driver;
    // Declared after cfg and driver: members are built in declaration order, so both addresses
    // point at constructed objects when the port takes them.
    CIOPort_RS232 port{&cfg, &driver};
};

// With no configuration, Open fails with 13 and a fixed text without the driver ever opening the
// line, so its handle stays -1.
TEST_F(Rs232Port, OpenWithoutConfigurationFails) {
    CIOPort_RS232 bare(nullptr, &driver);
    EXPECT_EQ(bare.Open(), 0);
    EXPECT_EQ(bare.ErrorCode, 13);
    EXPECT_EQ(bare.ErrorText, "Invalid port configuration");
    EXPECT_EQ(bare.Handle, -1);
    EXPECT_EQ(driver.LineHandle(), -1);
}

// Open writes PktMode and SyncMode back into cfg. The port's Handle is the driver's line handle
// itself, so the two must match while open and both be -1 after Close.
TEST_F(Rs232Port, OpenForcesSynchronousPacketMode) {
    ASSERT_EQ(OpenWith('n'), 1) << port.ErrorText;
    EXPECT_EQ(cfg.PktMode, 1);
    EXPECT_EQ(cfg.SyncMode, 1);
    EXPECT_EQ(driver.IsSyncMode(), 1);
    EXPECT_EQ(driver.PktMode, 1);
    EXPECT_NE(port.Handle, -1);
    EXPECT_EQ(port.Handle, driver.LineHandle());
    EXPECT_EQ(port.ErrorCode, 0);
    EXPECT_EQ(port.ErrorText, "");

    // A second Open closes and reopens the line.
    ASSERT_EQ(port.Open(), 1) << port.ErrorText;
    EXPECT_TRUE(driver.HasEventThread());

    port.Close();
    EXPECT_EQ(port.Handle, -1);
    EXPECT_EQ(driver.LineHandle(), -1);
    // Close must take down the driver's window and event thread as well as the handle; a second
    // Close must leave everything at -1.
    EXPECT_FALSE(driver.HasWindow());
    EXPECT_FALSE(driver.HasEventThread());
    port.Close();
    EXPECT_EQ(port.Handle, -1);
}

// Baud 0 lets the device open but fails a later setup step. Open returns 0 yet keeps its Handle,
// so the caller must still Close to release the line end, as IsOpen then confirms.
TEST_F(Rs232Port, FailedOpenAfterTheDeviceOpenedKeepsItsHandle) {
    cfg.Baud = 0;  // refused by the line once it is open
    EXPECT_EQ(OpenWith('n'), 0);
    EXPECT_NE(port.Handle, -1);
    EXPECT_EQ(port.ErrorCode, driver.ErrorCode);
    EXPECT_EQ(port.ErrorText.rfind("Create - SetCommTimeouts Fail ->", 0), 0u) << port.ErrorText;
    port.Close();
    EXPECT_EQ(port.Handle, -1);
    EXPECT_FALSE(line.pair.IsOpen(vp::LineEnd::kA));

    // A path that cannot be opened fails at the first step instead, so Handle never leaves -1 and
    // the text names that step.
    cfg.Port = "/dev/veltro-no-such-line";
    EXPECT_EQ(port.Open(), 0);
    EXPECT_EQ(port.Handle, -1);
    EXPECT_EQ(port.ErrorText, Text("Create Port Fail:", 2));
}

// For 'n' and 'N' only the data frame goes out. For 'd' and 'D', each write first sends a
// five-byte address frame on mark parity. Two cases use address 1 so that a different address is
// seen to change that frame.
TEST_F(Rs232Port, WritesByParity) {
    struct Case {
        char parity;
        uint16_t address;
        Bytes addressFrame;  // empty: none
    };
    const Case cases[] = {
        {'n', 65535, {}},
        {'N', 1, {}},
        {'d', 65535, {0x55, 0xFF, 0xFF, 0xA8, 0x31}},
        {'D', 1, {0x55, 0x00, 0x01, 0xA5, 0x1F}},
    };
    const Bytes command{0x01, 0x02, 0x03};
    // The command wrapped as the line carries it. The second byte, 0x05, counts the three payload
    // bytes plus the trailing two, and the board below takes that byte plus two (5 + 2 = 7) as the
    // whole frame's length.
    const Bytes dataFrame{0x55, 0x05, 0x01, 0x02, 0x03, 0xEB, 0x11};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parity);
        ASSERT_EQ(OpenWith(c.parity, c.address), 1) << port.ErrorText;
        // The first write of an open already carries its address frame.
        for (int round = 0; round < 2; ++round) {
            // Both rounds expect the address frame again, so it is sent on every write and not
            // only once per open.
            ASSERT_EQ(port.Write(command.data(), 3), 1) << port.ErrorText;
            // Asks for exactly the bytes one write should produce; the size check after it keeps
            // the loop from indexing past a short capture.
            const auto wire = line.Sent(c.addressFrame.size() + dataFrame.size());
            ASSERT_EQ(wire.size(), c.addressFrame.size() + dataFrame.size());
            // Without an address frame the line stays on no parity. With one, the data goes on
            // space parity, so only the address bytes carry the mark.
            const vp::Parity dataParity =
                c.addressFrame.empty() ? vp::Parity::kNone : vp::Parity::kSpace;
            for (size_t i = 0; i < wire.size(); ++i) {
                const bool inAddress = i < c.addressFrame.size();
                EXPECT_EQ(wire[i].value,
                          inAddress ? c.addressFrame[i] : dataFrame[i - c.addressFrame.size()])
                    << i;
                EXPECT_EQ(wire[i].parity, inAddress ? vp::Parity::kMark : dataParity) << i;
            }
        }
        SerialCfg now;
        ASSERT_EQ(driver.GetCfg(&now), 1);
        // After the address frame the driver is switched back, so its stored parity reads 'd' for
        // addressed lines and 'n' otherwise, lower case even when the case used upper case.
        EXPECT_EQ(now.Parity, c.addressFrame.empty() ? 'n' : 'd') << "back on space parity";
        port.Close();
    }
}

// The pause after the address frame is measured on a virtual clock, where only the port's own
// sleeps move time. That makes the expected 2 ms at 38400 baud and 11 ms at 1200 baud exact.
TEST_F(Rs232Port, AddressFrameIsFollowedByTheCharacterPause) {
    struct Case {
        uint32_t baud;
        int64_t pauseMs;  // 1 ms + CharTime on mark parity (SetCfg's formula)
    };
    for (const Case c : {Case{38400, 2}, Case{1200, 11}}) {
        SCOPED_TRACE(c.baud);
        // A fresh clock for each baud rate, installed only for that iteration, so the second case
        // starts from zero slept.
        vp::VirtualClock clock;
        vp::ScopedClock use(clock);
        cfg.Baud = c.baud;
        ASSERT_EQ(OpenWith('d'), 1);
        const uint8_t byte = 0x10;
        ASSERT_EQ(port.Write(&byte, 1), 1) << port.ErrorText;
        EXPECT_EQ(clock.SleptMs(), c.pauseMs);
        port.Close();
    }
}

// 254 bytes are refused as a data frame with 1784, but only after the address frame has already
// gone out; nothing follows it on the line.
TEST_F(Rs232Port, OverlongWriteFailsAfterTheAddressFrame) {
    ASSERT_EQ(OpenWith('D'), 1);
    const Bytes big(254, 0);
    EXPECT_EQ(port.Write(big.data(), 254), 0);
    EXPECT_EQ(port.ErrorCode, 1784);
    EXPECT_EQ(port.ErrorText, Text("WrPkt8 - Fail:", 1784));
    EXPECT_EQ(Values(line.Sent(5)), AddressFrame(65535)) << "only the address frame went out";
}

// Either failure must end the write before the data frame and report the address frame's own
// failure text.
TEST_F(Rs232Port, FailedAddressFrameStopsTheWriteWithItsOwnText) {
    struct Case {
        const char* name;
        bool unplug;  // else only the line's writes fail
        std::string text;
    };
    // An unplugged adapter also fails the parity switch back after the
    // address frame; that later failure must not hide the frame's own.
    const Case cases[] = {
        {"write fails", false, Text("Write - WriteFile Error:", vp::kErrIoDevice)},
        {"unplugged", true, Text("Write - GetCommMask Error:", vp::kErrDeviceNotConnected)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake line records each piece the driver writes under control->mutex; at most one
        // piece, the address frame, may appear.
        auto control = UseFakeLine(driver);
        ASSERT_EQ(OpenWith('d'), 1);
        if (c.unplug) {
            line.pair.Vanish(vp::LineEnd::kA);
        } else {
            control->Fail("Write", vp::kErrIoDevice);
        }
        const uint8_t byte = 1;
        EXPECT_EQ(port.Write(&byte, 1), 0);
        EXPECT_EQ(port.ErrorText, c.text);
        {
            std::lock_guard<std::mutex> lock(control->mutex);
            EXPECT_LE(control->writePieces.size(), 1u) << "no data frame after it";
        }
        port.Close();
        // Restores the vanished end so the next case opens a working line.
        line.pair.Restore(vp::LineEnd::kA);
    }
}

// A read takes one frame and returns only its payload, and it leaves its own time-out set on the
// driver.
TEST_F(Rs232Port, ReadReturnsThePayloadOfOneFrame) {
    ASSERT_EQ(OpenWith('n'), 1);
    line.Send(Frame({0x3F, 0x01}));
    uint8_t buf[256];
    int32_t count = -1;
    ASSERT_EQ(port.Read(buf, 256, &count, 500), 1) << port.ErrorText;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x3F, 0x01}));
    uint32_t ms = 0;
    driver.GetTimeOut(&ms);
    EXPECT_EQ(ms, 500u) << "the read's time-out became the line's";

    // A five-byte payload does not fit a four-byte buffer: the read fails with 122 and sets count
    // to 0, not to a partial length.
    line.Send(Frame(Bytes(5, 0xAB)));
    EXPECT_EQ(port.Read(buf, 4, &count, 500), 0);
    EXPECT_EQ(port.ErrorCode, 122);
    EXPECT_EQ(port.ErrorText, Text("Receive - Fail:", 122));
    EXPECT_EQ(count, 0);
}

// With nothing sent, the read waits at least its whole 60 ms; a null count pointer is accepted.
TEST_F(Rs232Port, ReadOfAMissingReplyTimesOut) {
    ASSERT_EQ(OpenWith('n'), 1);
    uint8_t buf[256];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(buf, 256, nullptr, 60), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(port.ErrorCode, 1460);
    EXPECT_EQ(port.ErrorText, Text("SyncRead Error:", 1460));
}

// The port copies the driver's error after every call, success included. The 1460 left by the
// timed-out read replaces the 13 set by hand once a write succeeds.
TEST_F(Rs232Port, SuccessCopiesTheDriversLastError) {
    ASSERT_EQ(OpenWith('n'), 1);
    uint8_t buf[4];
    ASSERT_EQ(port.Read(buf, 4, nullptr, 10), 0);
    const std::string failure = port.ErrorText;
    port.ErrorCode = 13;
    port.ErrorText = "RdADC: Invalid data";
    ASSERT_EQ(port.Write(buf, 1), 1);
    EXPECT_EQ(port.ErrorCode, 1460);
    EXPECT_EQ(port.ErrorText, failure);

    // GetInQueue passes its result on and leaves the port's error alone.
    port.ErrorText = "kept";
    line.Send({1, 2, 3});
    uint32_t queued = 0;
    // Polls up to 100 times, since the bytes reach the port's queue asynchronously.
    for (int i = 0; i < 100 && queued < 3; ++i) {
        ASSERT_EQ(port.GetInQueue(&queued), 1);
    }
    EXPECT_EQ(queued, 3u);
    EXPECT_EQ(port.ErrorText, "kept");
}

// BoundedCall runs the read on another thread. The second lambda only unplugs the line as a
// fallback, so the test cannot hang if the stop never takes effect.
TEST_F(Rs232Port, AStopEndsTheWaitForAReplyAndLeavesThePortOutOfStep) {
    ASSERT_EQ(OpenWith('n'), 1);
    std::atomic<bool> stop{false};
    port.SetStopFlag(&stop);
    // Should the stop not reach the read, unplugging the line ends it.
    veltro::test::BoundedCall<int32_t> read(
        [this] {
            uint8_t buf[256];
            return port.Read(buf, 256, nullptr, 30000);
        },
        [this] { line.pair.Vanish(vp::LineEnd::kA); });
    // After 200 ms the 30 s read must still be waiting, which shows that the stop, and nothing
    // else, ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the read ended before the stop";

    const auto asked = Clock::now();
    // Setting the flag must end the read within 5 s with 995 and mark the port out of step, so
    // that the next PrepareCommand drains.
    stop = true;
    EXPECT_EQ(read.get(std::chrono::seconds(10)), 0);
    EXPECT_LT(MsSince(asked), 5000);
    EXPECT_EQ(port.ErrorCode, 995);
    EXPECT_EQ(port.ErrorText, Text("SyncRead Error:", 995));
    EXPECT_TRUE(port.OutOfStep());
    uint32_t ms = 0;
    driver.GetTimeOut(&ms);
    EXPECT_EQ(ms, 30000u) << "the read's own time-out is back on the line";
}

TEST_F(Rs232Port, WithAStopFlagAReadStillWaitsItsWholeTime) {
    // The wait goes in steps so that a stop can end it; unless one is asked
    // for, a late first byte is still taken and a missing reply still takes
    // the whole time, and a good read leaves the driver's last failure as
    // it was (the port copies it after every call).
    ASSERT_EQ(OpenWith('n'), 1);
    std::atomic<bool> stop{false};
    port.SetStopFlag(&stop);
    uint8_t buf[256];
    int32_t count = 0;
    // A five-byte payload into a four-byte buffer leaves a known failure in the driver to compare
    // against later.
    line.Send(Frame(Bytes(5, 0xAB)));
    ASSERT_EQ(port.Read(buf, 4, &count, 500), 0);
    const std::string failure = port.ErrorText;
    ASSERT_EQ(failure, Text("Receive - Fail:", 122));
    port.PrepareCommand();  // the rest of that frame goes

    // The reply arrives 350 ms in, after the stepped wait has already run for a while, so that
    // wait must still take a late first byte.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        line.Send(Frame({0xFC, 0xF8}));
    });
    EXPECT_EQ(port.Read(buf, 256, &count, 3000), 1) << port.ErrorText;
    late.join();
    EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0xFC, 0xF8}));
    // The good read leaves the earlier failure's text in place: the port copies the driver's last
    // error, and a success does not reset it.
    EXPECT_EQ(port.ErrorText, failure);

    const auto start = Clock::now();
    // With no reply, the read still lasts its whole 450 ms and fails with 1460.
    EXPECT_EQ(port.Read(buf, 256, &count, 450), 0);
    EXPECT_GE(MsSince(start), 450);
    EXPECT_EQ(port.ErrorText, Text("SyncRead Error:", 1460));
    EXPECT_FALSE(port.OutOfStep()) << "a time-out alone is the command layer's to judge";
}

TEST_F(Rs232Port, BeforeACommandStaleBytesAndTheirLineErrorsArePurged) {
    ASSERT_EQ(OpenWith('n'), 1);
    line.Send(Frame({0x6A, 0x01, 0x02}));
    // A frame error is injected along with the stale bytes; PrepareCommand must purge both, or
    // that error would fail the next read.
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeFrame);
    uint32_t queued = 0;
    // Up to 200 one-millisecond polls for the stale bytes to be queued before the purge.
    for (int i = 0; i < 200 && queued == 0; ++i) {
        ASSERT_EQ(port.GetInQueue(&queued), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(queued, 0u);
    port.ErrorText = "kept";

    port.PrepareCommand();

    ASSERT_EQ(port.GetInQueue(&queued), 1);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(port.ErrorText, "kept");
    // The stale bytes' frame error must not fail the next reply.
    line.Send(Frame({0xFC, 0x68, 0x03, 0x7F}));
    uint8_t buf[256];
    int32_t count = 0;
    ASSERT_EQ(port.Read(buf, 256, &count, 500), 1) << port.ErrorText;
    EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0xFC, 0x68, 0x03, 0x7F}));
}

TEST_F(Rs232Port, AfterALostStepALateReplyIsDrainedUntilTheLineIsQuiet) {
    ASSERT_EQ(OpenWith('n'), 1);
    // A late reply whose bytes trickle in 40 ms apart, as from a slow board.
    line.pair.SetPacing(vp::LineEnd::kB, std::chrono::milliseconds(40));
    const Bytes late = Frame({0x6A, 0x01, 0x02, 0x03});
    line.Send(late);
    port.MarkOutOfStep();

    const auto start = Clock::now();
    port.PrepareCommand();
    // Every byte came, the last one (late.size() - 1) * 40 ms after the
    // first, and then 300 ms passed without one.
    EXPECT_GE(MsSince(start), static_cast<long long>((late.size() - 1) * 40 + 300));
    EXPECT_FALSE(port.OutOfStep());
    uint32_t queued = 1;
    ASSERT_EQ(port.GetInQueue(&queued), 1);
    EXPECT_EQ(queued, 0u);

    // Pacing is reset so the next reply arrives at once and the read is not slowed by it.
    line.pair.SetPacing(vp::LineEnd::kB, std::chrono::microseconds(0));
    line.Send(Frame({0xFC, 0xF8}));
    uint8_t buf[256];
    int32_t count = 0;
    ASSERT_EQ(port.Read(buf, 256, &count, 500), 1) << port.ErrorText;
    EXPECT_EQ(Bytes(buf, buf + count), (Bytes{0xFC, 0xF8}));
}

// The board's side of a pseudo-terminal: answers each data frame with a
// frame of its payload reversed, and records the address frames it saw.
class PtyBoard {
  public:
    // The master pseudo-terminal is opened, granted and unlocked. slave_ is filled only when all
    // three succeed and a name comes back, which is what Ok reports.
    PtyBoard() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            const char* name = ::ptsname(master_);
            slave_ = name ? name : "";
        }
    }
    // stop_ is set and the thread joined before the master is closed, so Run never polls a closed
    // descriptor.
    ~PtyBoard() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    bool Ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string& SlavePath() const { return slave_; }
    // addressed_ is written before the thread starts, so Run sees it without locking.
    void Start(bool addressed) {
        addressed_ = addressed;
        thread_ = std::thread([this] { Run(); });
    }
    // Returns a copy under the lock, since Run appends from the board thread.
    std::vector<Bytes> Addresses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return addresses_;
    }

  private:
    // Polls in 20 ms steps so stop_ is seen soon after the destructor sets it. Bytes pile up in
    // `in` until TakeOne can take whole frames from the front.
    void Run() {
        Bytes in;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            uint8_t chunk[512];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            in.insert(in.end(), chunk, chunk + n);
            while (TakeOne(&in)) {
            }
        }
    }
    // Handles one whole frame at the front of `in`; false when it has none yet.
    bool TakeOne(Bytes* in) {
        if (in->empty()) {
            return false;
        }
        // A byte that cannot start a frame is dropped, one at a time, until 0x55 leads.
        if ((*in)[0] != 0x55) {
            in->erase(in->begin());
            return true;
        }
        // On a pty there is no parity: an addressed line goes by the order
        // of the frames, address first.
        if (addressed_ && expectAddress_) {
            // Address frames are five bytes; a partial one waits for more input.
            if (in->size() < 5) {
                return false;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            addresses_.emplace_back(in->begin(), in->begin() + 5);
            in->erase(in->begin(), in->begin() + 5);
            expectAddress_ = false;
            return true;
        }
        // For a data frame, the second byte plus two is the whole length, e.g. 0x05 + 2 = 7. The
        // first check keeps that byte from being read before it has arrived.
        if (in->size() < 2 || in->size() < size_t{(*in)[1]} + 2) {
            return false;
        }
        const size_t total = size_t{(*in)[1]} + 2;
        const Bytes frame(in->begin(), in->begin() + total);
        in->erase(in->begin(), in->begin() + total);
        // After any data frame, good or not, the next frame on an addressed line is taken as an
        // address again.
        expectAddress_ = true;
        // A frame whose check over all its bytes is not zero gets no reply, so a bad frame shows
        // up as a read time-out.
        if (vp::Crc16(frame.data(), frame.size()) != 0) {
            return true;
        }
        // The reply payload is the frame minus its first two and last two bytes, reversed: {i,
        // 0x10, 0x20, 0x55} comes back as {0x55, 0x20, 0x10, i}. A short write returns false and
        // ends Run's loop over this chunk.
        const Bytes reply = Frame(Bytes(frame.rbegin() + 2, frame.rend() - 2));
        return ::write(master_, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    }

    int master_ = -1;
    std::string slave_;
    bool addressed_ = false;
    // Consulted only when addressed_ is set; it starts true because an addressed line sends its
    // address frame first.
    bool expectAddress_ = true;
    // Atomic because the destructor sets it on the test thread while Run reads it on the board
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards addresses_ between Run and Addresses.
    std::mutex mutex_;
    std::vector<Bytes> addresses_;
};

// Runs five exchanges for each parity, with a fresh board each time. Each command ends in 0x55,
// the frame's lead byte, and the board must still take it by length.
TEST(Rs232PtyTest, ExchangesWithABoardOnAPseudoTerminal) {
    for (const char parity : {'n', 'd'}) {
        SCOPED_TRACE(parity);
        PtyBoard board;
        ASSERT_TRUE(board.Ok());
        board.Start(parity == 'd');
        PortConfig cfg;
        cfg.Port = board.SlavePath();
        cfg.Parity = parity;
        cfg.IDCCB = 0x0102;
        CSerialPort driver;
        CIOPort_RS232 port(&cfg, &driver);
        ASSERT_EQ(port.Open(), 1) << port.ErrorText;
        for (uint8_t i = 0; i < 5; ++i) {
            const Bytes command{i, 0x10, 0x20, 0x55};
            ASSERT_EQ(port.Write(command.data(), 4), 1) << port.ErrorText;
            uint8_t reply[256];
            int32_t count = 0;
            ASSERT_EQ(port.Read(reply, 256, &count, 1000), 1) << port.ErrorText;
            EXPECT_EQ(Bytes(reply, reply + count), (Bytes{0x55, 0x20, 0x10, i}));
        }
        port.Close();
        // Taken after Close, so no more frames can come. An addressed board must have seen one
        // address frame per write, each for 0x0102; a plain one sees none.
        const auto addresses = board.Addresses();
        if (parity == 'd') {
            ASSERT_EQ(addresses.size(), 5u);
            for (const auto& a : addresses) {
                EXPECT_EQ(a, AddressFrame(0x0102));
            }
        } else {
            EXPECT_TRUE(addresses.empty());
        }
    }
}

}  // namespace
