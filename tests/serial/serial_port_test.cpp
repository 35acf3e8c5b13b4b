// CSerialPort's line operations, lifecycle and failure texts, on the virtual
// line (and a pseudo-terminal where only a device shows the fault).
#include "serial/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <system_error>

#include "platform/message_box.h"
#include "serial_test_util.h"

namespace {

using namespace serial_test;

// Expected character times in ms for one line format. atCreate is the time Create derives, and
// afterSetCfg is the time SetCfg derives for the same line.
struct CharTimeCase {
    uint32_t baud;
    char parity;
    int byteSize;
    float stopBits;
    int atCreate;
    int afterSetCfg;
};

TEST(CSerialPortTest, CharTimeByBothFormulas) {
    // The two results agree at 38400 and 9600 baud but differ on slow lines: 1200 baud gives 11
    // from Create and 10 from SetCfg, and 300 baud with 7 data bits, parity E and 2 stop bits
    // gives 44 and 37.
    const CharTimeCase cases[] = {
        {38400, 'D', 8, 1.0f, 1, 1}, {1200, 'D', 8, 1.0f, 11, 10}, {9600, 'N', 8, 1.0f, 2, 2},
        {9600, 'n', 8, 2.0f, 2, 2},  {300, 'E', 7, 2.0f, 44, 37},  {1200, 'x', 8, 1.0f, 11, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << c.parity << " " << c.byteSize);
        LinePair line;
        CSerialPort port;
        // Puts the driver on a fake line whose control records the time-outs the driver sets and
        // can fail chosen operations.
        auto control = UseFakeLine(port);
        ASSERT_EQ(port.Create(1, line.name.c_str(), c.baud, c.byteSize, c.parity, c.stopBits, 1,
                              4096, 512),
                  1)
            << port.ErrorText;
        EXPECT_EQ(port.GetCharTime(), c.atCreate);
        // Create uses the character time as the per-byte read time-out and sets a 400 ms constant.
        EXPECT_EQ(control->lastTimeouts.readPerByteMs, static_cast<uint32_t>(c.atCreate));
        EXPECT_EQ(control->lastTimeouts.readConstantMs, 400u);

        SerialCfg cfg;
        ASSERT_EQ(port.GetCfg(&cfg), 1);
        // Writes back the same settings, so only SetCfg's own derivation of the character time
        // changes the result.
        cfg.Parity = c.parity;
        ASSERT_EQ(port.SetCfg(&cfg), 1) << port.ErrorText;
        EXPECT_EQ(port.GetCharTime(), c.afterSetCfg);
        EXPECT_EQ(control->lastTimeouts.readPerByteMs, static_cast<uint32_t>(c.afterSetCfg));
        EXPECT_EQ(control->lastTimeouts.readConstantMs, 400u) << "SetCfg keeps the constant";
    }
}

// Each case opens a line with one parity and stop-bit value and checks what GetCfg reports back.
TEST(CSerialPortTest, GetCfgReportsTheLineInLowerCase) {
    struct Case {
        char parityIn;
        float stopIn;
        char parityOut;
        float stopOut;
    };
    const Case cases[] = {{'D', 1.0f, 'd', 1.0f},
                          {'a', 2.0f, 'a', 2.0f},
                          {'E', 1.0f, 'e', 1.0f},
                          {'o', 1.0f, 'o', 1.0f},
                          {'N', 1.0f, 'n', 1.0f},
                          {'?', 1.0f, 'n', 1.0f},
                          {'n', 0.0f, 'n', 1.0f},
                          {'n', 2.5f, 'n', 1.0f},
                          // The integer part of twice the value counts, not its rounding.
                          {'n', 2.4f, 'n', 2.0f},
                          {'n', 1.4f, 'n', 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parityIn << " " << c.stopIn);
        LinePair line;
        CSerialPort port;
        ASSERT_EQ(port.Create(1, line.name.c_str(), 19200, 7, c.parityIn, c.stopIn, 1, 4096, 64), 1)
            << port.ErrorText;
        SerialCfg cfg;
        // Fills in a value that GetCfg must overwrite with the real port name.
        cfg.Port = "junk";
        ASSERT_EQ(port.GetCfg(&cfg), 1);
        EXPECT_EQ(cfg.Parity, c.parityOut);
        EXPECT_EQ(cfg.StopBit, c.stopOut);
        EXPECT_EQ(cfg.Baud, 19200u);
        EXPECT_EQ(cfg.ByteSize, 7);
        EXPECT_EQ(cfg.Port, line.name);
        EXPECT_EQ(cfg.PktMode, 1);
        EXPECT_EQ(cfg.SyncMode, 1);
        // Create's last argument is the transmit piece size.
        EXPECT_EQ(cfg.TxBufSz, 64u);
        EXPECT_EQ(cfg.RxBufSz, port.RxBufSz);
    }
}

// 1.5 stop bits (3 after doubling) are accepted by the driver, but the virtual line refuses that
// framing.
TEST(CSerialPortTest, FramingTheLineCannotCarryFailsTheOpen) {
    LinePair line;
    CSerialPort port;
    // 1.9 stop bits are 1.5 as well (twice 1.9 cut to 3).
    for (const float stopBits : {1.5f, 1.9f}) {
        SCOPED_TRACE(stopBits);
        EXPECT_EQ(port.Create(1, line.name.c_str(), 9600, 8, 'n', stopBits, 1, 4096, 512), 0);
        // The refusal comes from the line-settings step, which shares its text with the time-out
        // step.
        EXPECT_EQ(port.ErrorText, Text("Create - SetCommTimeouts Fail", vp::kErrNotSupported));
        // A failed open leaves no event thread running.
        EXPECT_FALSE(port.HasEventThread());
    }
}

TEST(CSerialPortTest, SetCfgChangesTheOpenLineInPlace) {
    LinePair line;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    // Kept to show that SetCfg changes the settings on the same open line rather than reopening
    // it.
    const int handle = port.LineHandle();

    // Bytes already received survive the change.
    line.Send({1, 2, 3});
    SerialCfg cfg;
    ASSERT_EQ(port.GetCfg(&cfg), 1);
    cfg.Baud = 1200;
    cfg.Parity = 'E';
    cfg.StopBit = 2.0f;
    cfg.PktMode = 0;
    cfg.SyncMode = 1;
    cfg.TxBufSz = 128;
    // Set to show that SetCfg leaves the port name as it was.
    cfg.Port = "ignored";
    ASSERT_EQ(port.SetCfg(&cfg), 1) << port.ErrorText;

    SerialCfg back;
    ASSERT_EQ(port.GetCfg(&back), 1);
    EXPECT_EQ(back.Baud, 1200u);
    EXPECT_EQ(back.Parity, 'e');
    EXPECT_EQ(back.StopBit, 2.0f);
    EXPECT_EQ(back.PktMode, 0);
    EXPECT_EQ(back.TxBufSz, 128u);
    EXPECT_EQ(back.Port, line.name) << "SetCfg does not rename the port";
    EXPECT_EQ(port.LineHandle(), handle) << "SetCfg does not reopen";
    EXPECT_TRUE(port.HasEventThread());

    uint8_t buf[3] = {};
    uint32_t got = 0;
    // The three bytes sent before the change are still queued afterwards.
    ASSERT_EQ(port.SyncRead(buf, 3, nullptr, &got, nullptr), 1) << port.ErrorText;
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
}

TEST(CSerialPortTest, MissingSettingsRecordFailsInsteadOfCrashing) {
    LinePair line;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    // A missing record fails with an invalid-parameter code before the line is touched.
    EXPECT_EQ(port.SetCfg(nullptr), 0);
    EXPECT_EQ(port.ErrorText, Text("SetCfg - SetupComm Fail:", vp::kErrInvalidParameter));
    EXPECT_EQ(port.Open(nullptr), 0);
    EXPECT_EQ(port.ErrorText, Text("Create Port Fail:", vp::kErrInvalidParameter));
    // Open closed the running port before it found the missing record.
    EXPECT_FALSE(port.HasEventThread()) << "Open closes first, as Create does";
}

TEST(CSerialPortTest, GetCfgOnAClosedLineFails) {
    CSerialPort port;
    SerialCfg cfg;
    // GetCfg on a port that was never opened fails with 6.
    EXPECT_EQ(port.GetCfg(&cfg), 0);
    EXPECT_EQ(port.ErrorCode, 6);
    EXPECT_EQ(port.ErrorText, Text("GetCfg Fail:", 6));
}

TEST(CSerialPortTest, CreateOfAMissingDeviceFails) {
    CSerialPort port;
    EXPECT_EQ(port.Create(1, "/dev/veltro-no-such-device", 38400, 8, 'n', 1.0f, 1, 4096, 512), 0);
    // The open fails with 2, and nothing stays allocated: no handle, no window, no thread.
    EXPECT_EQ(port.ErrorCode, 2);
    EXPECT_EQ(port.ErrorText, Text("Create Port Fail:", 2));
    EXPECT_EQ(port.LineHandle(), -1);
    EXPECT_FALSE(port.HasWindow());
    EXPECT_FALSE(port.HasEventThread());
}

// With no descriptor left the event thread's events cannot be made: the
// open must fail like any other step, not throw out of the driver.
TEST(CSerialPortTest, CreateWithoutDescriptorsLeftFails) {
    LinePair line;
    CSerialPort port;
    // The sanitizers need a descriptor to check a call they have not seen
    // yet: go through the open and the failure once while there are some.
    ASSERT_EQ(OpenOn(port, line, 1), 1) << port.ErrorText;
    // The first open and close also warm up the code paths, so the later checks on them need no
    // new descriptor.
    port.Close();
    try {
        // Throws and catches the same error type once while descriptors are still free.
        throw std::system_error(EMFILE, std::generic_category(), "warm-up");
    } catch (const std::system_error&) {
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor. If it returns 5, descriptors 0 to 4 are taken, and a
    // limit of 5 leaves no number free for a new descriptor.
    const int lowestFree = ::dup(STDERR_FILENO);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    int created = -1;
    try {
        // A throw is turned into -2, so the test still reaches the line that restores the limit.
        created = OpenOn(port, line, 1);
    } catch (...) {
        created = -2;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(created, 0) << "-2: it threw";
    // rfind with position 0 returning 0 means the text starts with that prefix.
    EXPECT_EQ(port.ErrorText.rfind("Create - EventProcess Fail: ->", 0), 0u) << port.ErrorText;
    EXPECT_NE(port.ErrorCode, 0);
    EXPECT_FALSE(port.HasEventThread());
    // Close frees the line that the failed open left held.
    port.Close();
    EXPECT_FALSE(line.pair.IsOpen(vp::LineEnd::kA));
    // Once descriptors are back, the same port opens again.
    ASSERT_EQ(OpenOn(port, line, 1), 1) << port.ErrorText;
}

TEST(CSerialPortTest, EachCreateStepFailsWithItsText) {
    struct Case {
        const char* op;
        const char* text;
    };
    // SetTimeouts and SetSettings report the same text, so only the code tells those two failures
    // apart.
    const Case cases[] = {
        {"SetQueueSizes", "Create - SetupComm Fail:"},
        {"GetSettings", "Create - GetCommState Fail:"},
        {"SetTimeouts", "Create - SetCommTimeouts Fail"},
        {"SetSettings", "Create - SetCommTimeouts Fail"},
        {"SetEventMask", "Create - SetCommMask Fail:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        LinePair line;
        CSerialPort port;
        auto control = UseFakeLine(port);
        // Makes the named operation fail with this code during Create.
        control->Fail(c.op, vp::kErrGenFailure);
        EXPECT_EQ(OpenOn(port, line, 1), 0);
        EXPECT_EQ(port.ErrorCode, vp::kErrGenFailure);
        EXPECT_EQ(port.ErrorText, Text(c.text, vp::kErrGenFailure));
        // Half open: the line stays held until Close.
        EXPECT_NE(port.LineHandle(), -1);
        EXPECT_FALSE(port.HasWindow());
        EXPECT_FALSE(port.HasEventThread());
        EXPECT_TRUE(line.pair.IsOpen(vp::LineEnd::kA));
        // Close is what releases the half-opened line.
        port.Close();
        EXPECT_EQ(port.LineHandle(), -1);
        EXPECT_FALSE(line.pair.IsOpen(vp::LineEnd::kA));
    }
}

TEST(CSerialPortTest, CreateOnAnOpenDriverReopensAndCloseIsRepeatable) {
    LinePair line;
    CSerialPort port;
    // A long close wait makes the time check below pass only if the thread stops at once, not
    // after a time-out.
    port.SetCloseWaitMs(60000);
    ASSERT_EQ(OpenOn(port, line, 1), 1) << port.ErrorText;
    EXPECT_TRUE(port.HasWindow());
    EXPECT_TRUE(port.HasEventThread());
    EXPECT_NE(port.LineHandle(), -1);
    // The receive buffer is 260 bytes while the port is open.
    EXPECT_EQ(port.RxBufSize, 260u);

    // The virtual end opens once at a time: a second Create only works when
    // the first line was released.
    ASSERT_EQ(OpenOn(port, line, 1), 1) << port.ErrorText;
    EXPECT_TRUE(port.HasEventThread());

    const auto start = Clock::now();
    port.Close();
    EXPECT_LT(MsSince(start), 2000) << "an idle event thread stops at once";
    EXPECT_EQ(port.LineHandle(), -1);
    EXPECT_FALSE(port.HasWindow());
    EXPECT_FALSE(port.HasEventThread());
    EXPECT_FALSE(line.pair.IsOpen(vp::LineEnd::kA));
    // Close resets the modes, the receive state and the buffer size, not just the handle.
    EXPECT_EQ(port.SyncMode, 0);
    EXPECT_EQ(port.PktMode, 0);
    EXPECT_EQ(port.RxState, RXSTART);
    EXPECT_EQ(port.RxBufSize, 0u);
    // A second Close on a closed port leaves it closed.
    port.Close();
    EXPECT_EQ(port.LineHandle(), -1);

    uint32_t len = 0;
    uint8_t buf[8];
    // After Close the sync mode is 0, so Receive is refused as an asynchronous call before any
    // line access.
    EXPECT_EQ(port.Receive(buf, sizeof buf, &len, nullptr), 0);
    EXPECT_EQ(port.ErrorCode, 1003);
    EXPECT_EQ(port.ErrorText, Text("Receive not supported in AsyncMode:", 1003));
}

TEST(CSerialPortTest, ClosedDriverFailsLineCallsWithInvalidHandle) {
    CSerialPort port;
    port.Close();
    // Synchronous Write reads the event mask first, so on a closed port that call is the one that
    // fails.
    port.SetSyncMode(1);
    const uint8_t byte = 0;
    EXPECT_EQ(port.Write(&byte, 1), 0);
    EXPECT_EQ(port.ErrorText, Text("Write - GetCommMask Error:", 6));
    uint32_t v = 0;
    EXPECT_EQ(port.GetTimeOut(&v), 0);
    EXPECT_EQ(port.ErrorText, Text("GetTimeOut - GetCommTimeouts Fail", 6));
    EXPECT_EQ(port.GetInQueue(&v), 0);
    EXPECT_EQ(port.ErrorText, Text("SyncRead - ClearCommError Fail:", 6));
    // Asynchronous Write goes straight to the write, which fails instead.
    port.SetSyncMode(0);
    EXPECT_EQ(port.Write(&byte, 1), 0);
    EXPECT_EQ(port.ErrorText, Text("Write - WriteFile Error:", 6));
    // Asynchronous time-outs need the sink a closed driver does not have.
    EXPECT_EQ(port.SetTimeOut(10, 1), 0);
}

TEST(CSerialPortTest, WriteGoesOutInPiecesOfTxBufSz) {
    LinePair line;
    CSerialPort port;
    auto control = UseFakeLine(port);
    // The last argument, 16, is the transmit piece size.
    ASSERT_EQ(OpenOn(port, line, 1, 0, 'n', 38400, 16), 1) << port.ErrorText;
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) {
        // Distinct values, so bytes out of order or lost between pieces show in the comparison.
        data[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(port.Write(data.data(), 40), 1) << port.ErrorText;
    // 40 bytes go out as 16 + 16 + 8.
    EXPECT_EQ(control->writePieces, (std::vector<uint32_t>{16, 16, 8}));
    EXPECT_EQ(Values(line.Sent(40)), data);
}

TEST(CSerialPortTest, SyncWriteFailuresAndTheTransmitEmptyMask) {
    struct Case {
        const char* op;
        const char* text;
    };
    const Case cases[] = {
        {"GetEventMask", "Write - GetCommMask Error:"},
        {"SetEventMask", "Write - SetCommMask Fail:"},
        {"Write", "Write - WriteFile Error:"},
    };
    const uint8_t byte = 0x31;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        LinePair line;
        CSerialPort port;
        auto control = UseFakeLine(port);
        ASSERT_EQ(OpenOn(port, line, 1), 1);
        // The failure is set after the open, so only Write's own step fails.
        control->Fail(c.op, vp::kErrGenFailure);
        EXPECT_EQ(port.Write(&byte, 1), 0);
        EXPECT_EQ(port.ErrorText, Text(c.text, vp::kErrGenFailure));
    }
    // Once added, the transmit-empty event stays in the mask: later writes
    // do not set it again.
    LinePair line;
    CSerialPort port;
    auto control = UseFakeLine(port);
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    ASSERT_EQ(port.Write(&byte, 1), 1) << port.ErrorText;
    // After the first write has added the transmit-empty event, a failing mask write can no longer
    // affect Write.
    control->Fail("SetEventMask", vp::kErrGenFailure);
    EXPECT_EQ(port.Write(&byte, 1), 1) << port.ErrorText;
}

TEST(CSerialPortTest, SyncWriteReturnsOnceTheOutputHasDrained) {
    LinePair line;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    // The driver's end sends one byte every 3 ms, so 20 bytes take about 60 ms.
    line.pair.SetPacing(vp::LineEnd::kA, std::chrono::milliseconds(3));
    const Bytes data(20, 0xA5);
    const auto start = Clock::now();
    ASSERT_EQ(port.Write(data.data(), 20), 1) << port.ErrorText;
    // The write blocks until the output has drained, not only until the bytes are handed over.
    EXPECT_GE(MsSince(start), 50);
    uint32_t errors = 0, queued = 0;
    // The board end reports how many bytes it has queued.
    ASSERT_TRUE(line.board->ClearErrors(&errors, &queued));
    EXPECT_EQ(queued, 20u) << "every byte has arrived when Write returns";

    // A second write waits again (the flag was reset), not on the old flag.
    const auto again = Clock::now();
    ASSERT_EQ(port.Write(data.data(), 20), 1);
    EXPECT_GE(MsSince(again), 50);
}

TEST(CSerialPortTest, ZeroByteSyncWriteDoesNotWait) {
    LinePair line;
    CSerialPort port;
    auto control = UseFakeLine(port);
    // The fake never reports transmit-empty, so any wait for it would last the full 30 s.
    control->dropTxEmpty = true;
    port.SetTxEmptyWaitMs(30000);
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    const auto start = Clock::now();
    EXPECT_EQ(port.Write(nullptr, 0), 1);
    EXPECT_LT(MsSince(start), 1000);
    // No write call reached the line at all.
    EXPECT_TRUE(control->writePieces.empty());
}

TEST(CSerialPortTest, SyncWriteEndsWhenTheEventThreadFails) {
    LinePair line;
    RecordingPort port;
    auto control = UseFakeLine(port);
    control->dropTxEmpty = true;
    port.SetTxEmptyWaitMs(30000);
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    // Waits until the event thread is in its first line wait.
    ASSERT_TRUE(WaitForWaits(*control, 1));
    // Write's mask change wakes the thread; its next wait fails.
    control->Fail("WaitEvent", vp::kErrDeviceNotConnected);
    const uint8_t data[3] = {1, 2, 3};
    const auto start = Clock::now();
    EXPECT_EQ(port.Write(data, 3), 0);
    EXPECT_LT(MsSince(start), 5000);
    // Write fails with the event thread's error instead of waiting out the 30 s.
    EXPECT_EQ(port.ErrorCode, vp::kErrDeviceNotConnected);
    EXPECT_EQ(port.ErrorText, Text("Write - EventProcess Fail:", vp::kErrDeviceNotConnected));
    EXPECT_EQ(Values(line.Sent(3)), (Bytes{1, 2, 3})) << "the bytes themselves went out";

    // The sink hears of the failure once, on this thread.
    vp::MessageQueue::Current()->DispatchPending();
    ASSERT_EQ(port.errors.size(), 1u);
    EXPECT_EQ(port.errors[0].first, "EventProcess WaitCommEvent:");
    EXPECT_EQ(port.errors[0].second, vp::kErrDeviceNotConnected);
}

TEST(CSerialPortTest, SyncWriteGivesUpWhenTheLineNeverDrains) {
    LinePair line;
    CSerialPort port;
    auto control = UseFakeLine(port);
    control->dropTxEmpty = true;
    // With transmit-empty dropped, the write gives up after this 50 ms.
    port.SetTxEmptyWaitMs(50);
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    const uint8_t data[4] = {9, 9, 9, 9};
    const auto start = Clock::now();
    EXPECT_EQ(port.Write(data, 4), 0);
    EXPECT_GE(MsSince(start), 50);
    EXPECT_LT(MsSince(start), 2000);
    // The write itself succeeded, and the failure is the missing transmit-empty event, with a
    // time-out code.
    EXPECT_EQ(port.ErrorText, Text("Write - TxEmpty Timeout:", vp::kErrTimeout));
}

// A pseudo-terminal whose far end never reads: the tester's writes fill it
// and then find no room, as on an adapter whose far side has stalled.
TEST(CSerialPortTest, AWriteToAFarEndThatStopsReadingFailsInsteadOfHanging) {
    // Non-blocking, so closing it later does not depend on a read. Nothing reads from it, so its
    // buffer fills.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char name[128] = {};
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    CSerialPort port;
    port.SetTxEmptyWaitMs(300);
    // A 4096-byte transmit piece lets each 257-byte frame go out in one write.
    ASSERT_EQ(port.Create(1, name, 38400, 8, 'd', 1.0f, 1, 4096, 4096), 1) << port.ErrorText;
    Bytes payload(253, 0x5A);
    int failedAt = -1;
    long long failedAfterMs = 0;
    // Writes on another thread, so this thread can bound the wait and end a hung write.
    auto writer = std::async(std::launch::async, [&] {
        // Sends 257-byte frames until one fails, up to 4000 frames (about 1 MB), far more than the
        // terminal buffers.
        for (int i = 0; i < 4000 && failedAt < 0; ++i) {
            const auto start = Clock::now();
            if (!port.WrPkt8(payload.data(), static_cast<uint32_t>(payload.size()))) {
                failedAt = i;
                failedAfterMs = MsSince(start);
            }
        }
    });
    // 300 ms + two character times per byte of the last frame, with room
    // for a busy machine; a hung write is ended by closing the far end.
    const bool ended = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Closed before get, so a write still blocked is ended rather than waited on forever.
    close(master);
    writer.get();
    ASSERT_TRUE(ended) << "the write hung";
    // The first frame must succeed, so the failure comes from the filled buffer and not from the
    // open.
    ASSERT_GT(failedAt, 0) << "the first write already failed: " << port.ErrorText;
    EXPECT_EQ(port.ErrorCode, vp::kErrTimeout);
    EXPECT_EQ(port.ErrorText, Text("Write - WriteFile Error:", vp::kErrTimeout));
    // The failing write waited at least the 300 ms given by SetTxEmptyWaitMs before giving up.
    EXPECT_GE(failedAfterMs, 300);
}

TEST(CSerialPortTest, VanishedDeviceFailsTheCallAndReopenRecovers) {
    LinePair line;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    // The driver's end of the line behaves as if unplugged, while the port still holds its handle.
    line.pair.Vanish(vp::LineEnd::kA);
    const uint8_t byte = 0x42;
    EXPECT_EQ(port.Write(&byte, 1), 0);
    EXPECT_EQ(port.ErrorCode, vp::kErrDeviceNotConnected);
    EXPECT_EQ(port.ErrorText.rfind("Write - ", 0), 0u) << port.ErrorText;
    // The text carries the system message for the code after the prefix.
    EXPECT_NE(port.ErrorText.find("The device is not connected."), std::string::npos);
    uint8_t buf[4];
    uint32_t len = 0;
    EXPECT_EQ(port.Receive(buf, 4, &len, nullptr), 0);
    EXPECT_EQ(port.ErrorCode, vp::kErrDeviceNotConnected);

    // Reopening fails while the device is gone.
    EXPECT_EQ(OpenOn(port, line, 1), 0) << "still unplugged";
    line.pair.Restore(vp::LineEnd::kA);
    ASSERT_EQ(OpenOn(port, line, 1), 1) << port.ErrorText;
    ASSERT_EQ(port.Write(&byte, 1), 1) << port.ErrorText;
    EXPECT_EQ(Values(line.Sent(1)), Bytes{0x42});
}

TEST(CSerialPortTest, SyncReadReportsLineErrorsOnce) {
    LinePair line;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    line.Send({7, 8});
    // The flags are raised after both bytes are queued, so the first read sees them.
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeFrame | vp::kCeOverrun);
    uint8_t buf[2] = {};
    uint32_t remaining = 99, got = 99, errors = 0;
    EXPECT_EQ(port.SyncRead(buf, 2, &remaining, &got, &errors), 0);
    EXPECT_EQ(errors, vp::kCeFrame | vp::kCeOverrun);
    EXPECT_EQ(got, 0u);
    // The failed read took nothing: got is 0 and both bytes are still wanted.
    EXPECT_EQ(remaining, 2u);
    EXPECT_EQ(port.ErrorText, Text("Rx Error:", 1117));

    // The flags were cleared by the first report, so the same bytes are now read.
    ASSERT_EQ(port.SyncRead(buf, 2, &remaining, &got, &errors), 1) << port.ErrorText;
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{7, 8}));
    EXPECT_EQ(vp::GetLastError(), 0);
}

TEST(CSerialPortTest, SyncReadTimesOutWithWhatCame) {
    LinePair line;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    ASSERT_EQ(port.SetTimeOut(30, 0), 1);
    line.Send({1, 2});
    uint8_t buf[5];
    uint32_t got = 0;
    const auto start = Clock::now();
    // Only 2 of the 5 bytes come, so the read ends at the 30 ms time-out with what it has.
    EXPECT_EQ(port.SyncRead(buf, 5, nullptr, &got, nullptr), 0);
    EXPECT_GE(MsSince(start), 30);
    // The bytes that did arrive are counted in got even though the call fails.
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(port.ErrorCode, 1460);
    EXPECT_EQ(port.ErrorText, Text("SyncRead Error:", 1460));
}

TEST(CSerialPortTest, SetTimeOutInSyncModeChangesOnlyTheConstant) {
    LinePair line;
    CSerialPort port;
    auto control = UseFakeLine(port);
    ASSERT_EQ(port.Create(1, line.name.c_str(), 1200, 8, 'D', 1.0f, 1, 4096, 512), 1);
    ASSERT_EQ(port.SetTimeOut(1234, 77), 1);
    uint32_t ms = 0;
    ASSERT_EQ(port.GetTimeOut(&ms), 1);
    EXPECT_EQ(ms, 1234u);
    // At 1200 baud Create set 11 ms per byte. SetTimeOut left that and the interval as they were
    // and wrote only the constant, while the 77 was ignored.
    EXPECT_EQ(control->lastTimeouts.readPerByteMs, 11u);
    EXPECT_EQ(control->lastTimeouts.readIntervalMs, 0u);

    // Checks each of SetTimeOut's two line calls failing on its own.
    control->Fail("GetTimeouts", vp::kErrGenFailure);
    EXPECT_EQ(port.SetTimeOut(5, 0), 0);
    EXPECT_EQ(port.ErrorText, Text("SetTimeOut - GetCommTimeouts Fail", vp::kErrGenFailure));
    control->ClearFailures();
    control->Fail("SetTimeouts", vp::kErrGenFailure);
    EXPECT_EQ(port.SetTimeOut(5, 0), 0);
    EXPECT_EQ(port.ErrorText, Text("SetTimeOut - SetCommTimeouts Fail", vp::kErrGenFailure));
}

TEST(CSerialPortTest, AsyncReadTakesOnlyQueuedBytes) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0, 0), 1);
    line.Send({4, 5, 6});
    uint32_t queued = 0;
    // Polls without sleeping until all three bytes are queued.
    for (int i = 0; i < 100 && queued < 3; ++i) {
        ASSERT_EQ(port.GetInQueue(&queued), 1);
    }
    ASSERT_EQ(queued, 3u);
    uint8_t buf[4] = {};
    uint32_t remaining = 0;
    // Asking for more than is queued fails with 259 and takes nothing, so all 3 bytes stay queued.
    EXPECT_EQ(port.Read(buf, 4, &remaining), 0);
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(port.ErrorText, Text("Read Error:", 259));
    // Two of the three bytes are read, leaving one.
    ASSERT_EQ(port.Read(buf, 2, &remaining), 1);
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{4, 5}));
    // ReadBytes in asynchronous mode is Read: got and errors stay untouched.
    uint32_t got = 77, errors = 77;
    ASSERT_EQ(port.ReadBytes(buf, 1, &remaining, &got, &errors), 1);
    EXPECT_EQ(buf[0], 6);
    EXPECT_EQ(got, 77u);
    EXPECT_EQ(errors, 77u);
}

TEST(CSerialPortTest, AsyncTimeOutFiresOnce) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    // In asynchronous mode, a timer with id 5 fires after 20 ms.
    ASSERT_EQ(port.SetTimeOut(20, 5), 1);
    ASSERT_TRUE(PumpUntil([&] { return !port.timeOuts.empty(); }));
    EXPECT_EQ(port.timeOuts, std::vector<uint32_t>{5});
    // Pumps messages for 80 ms more with a condition that never holds, so a repeat firing would be
    // recorded.
    PumpUntil([] { return false; }, 80);
    EXPECT_EQ(port.timeOuts.size(), 1u) << "the sink kills the timer when it fires";
}

// Opens `port` in synchronous mode with its event thread caught in a line
// wait that Close cannot cancel; Close waits 30 ms for it each time.
void OpenWithStuckEventThread(CSerialPort& port, const LinePair& line, FakeControl& control) {
    // Close waits 30 ms for the thread before it asks what to do.
    port.SetCloseWaitMs(30);
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    ASSERT_TRUE(WaitForWaits(control, 1));
    // From here, the fake's next wait does not return until release is set.
    control.stuckWait = true;
    // Wake the thread out of its current wait into the stuck one.
    const uint8_t byte = 1;
    // A short transmit-empty wait makes this Write return quickly. Its only purpose is the mask
    // change that wakes the thread, and its result is ignored.
    port.SetTxEmptyWaitMs(10);
    port.Write(&byte, 1);
    // The thread has left its first wait and is now in the stuck one.
    ASSERT_TRUE(WaitForWaits(control, 2));
}

TEST(CSerialPortTest, CloseAsksWhenTheEventThreadDoesNotStop) {
    vp::MessageBoxRecorder boxes;
    // The first box is answered Retry, so Close waits again. The thread is still stuck, and Cancel
    // on the second box gives it up.
    boxes.QueueAnswer(vp::kIdRetry);  // then Cancel, the default answer
    LinePair line;
    CSerialPort port;
    auto control = UseFakeLine(port);
    ASSERT_NO_FATAL_FAILURE(OpenWithStuckEventThread(port, line, *control));

    port.Close();
    const auto shown = boxes.Boxes();
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& box : shown) {
        EXPECT_EQ(box.text, "I can't stop EventProcess");
        EXPECT_EQ(box.flags, vp::kMbRetryCancel);
    }
    EXPECT_FALSE(port.HasEventThread());
    EXPECT_FALSE(port.HasWindow());
    EXPECT_EQ(port.LineHandle(), -1);

    // The given-up thread still owns the line; once it returns it frees it.
    EXPECT_FALSE(control->gone.IsSet());
    // Lets the stuck wait return, so the thread can end and free the line.
    control->release.Set();
    EXPECT_TRUE(control->gone.Wait(5000));
}

TEST(CSerialPortTest, RetryWaitsAgainAndJoinsAThreadThatEnds) {
    LinePair line;
    CSerialPort port;
    auto control = UseFakeLine(port);
    int boxes = 0;
    // The box releases the thread and answers Retry, so the second wait sees the thread end and
    // only one box is shown.
    vp::SetMessageBoxPresenter([&](const std::string&, uint32_t) {
        ++boxes;
        control->release.Set();
        return vp::kIdRetry;
    });
    ASSERT_NO_FATAL_FAILURE(OpenWithStuckEventThread(port, line, *control));
    port.Close();
    // Restores the default presenter for later tests.
    vp::SetMessageBoxPresenter(nullptr);
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(control->gone.IsSet()) << "joined, and the line released by Close";
    EXPECT_FALSE(line.pair.IsOpen(vp::LineEnd::kA));
}

}  // namespace
