// The event thread and the notification sink: what reaches the driver's
// hooks in each mode, and how failures of the thread are reported.
#include <gtest/gtest.h>

#include <future>

#include "serial/serial_event.h"
#include "serial/serial_port.h"
#include "serial_test_util.h"

namespace {

using namespace serial_test;

// Takes out every WM_SERIAL_NOTIFY for this port's sink, then posts them back, so a check does not
// eat messages the driver still needs. It returns true if any lParam has all of withBits set, and
// withBits 0 matches any notification.
bool NotificationWaiting(const CSerialPort& port, uint32_t withBits = 0) {
    auto queue = vp::MessageQueue::Current();
    // Peek without removing, one by one, by looking at every waiting
    // notification of this sink.
    std::vector<vp::Message> seen;
    vp::Message m;
    bool found = false;
    while (queue->Peek(&m, WM_SERIAL_NOTIFY, WM_SERIAL_NOTIFY, true,
                       port.NotificationWindow()->Id())) {
        seen.push_back(m);
        if ((static_cast<uint32_t>(m.lParam) & withBits) == withBits) {
            found = true;
        }
    }
    // Posting back puts the notifications behind anything queued meanwhile, so they may change
    // order relative to other messages.
    for (const auto& s : seen) {
        queue->Post(s);
    }
    return found;
}

template <typename Pred>
bool WaitFor(Pred p, int timeoutMs = 2000) {
    // Polls every 2 ms for up to timeoutMs, then checks once more, so the result is the final
    // state even when the loop ran out.
    for (int i = 0; i < timeoutMs / 2 && !p(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p();
}

// The stray 0x13 before the frame is reported once as SER_ERR_NOSTART and handed to the dump hook
// alone, and the frame's payload {1, 2} still arrives as one packet.
TEST(EventThreadTest, AsyncPacketModeDeliversFramesThroughTheSink) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    line.Send(Concat({0x13}, Frame({1, 2})));
    ASSERT_TRUE(PumpUntil([&] { return port.packets.size() == 1; })) << port.calls.size();
    EXPECT_EQ(port.packets[0], (Bytes{1, 2}));
    EXPECT_EQ(port.commErrors, std::vector<uint32_t>{SER_ERR_NOSTART});
    EXPECT_EQ(port.dumps, std::vector<Bytes>{Bytes{0x13}});
}

TEST(EventThreadTest, AsyncRawModeReportsByteCounts) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0, 0), 1);
    line.Send({1, 2, 3});
    ASSERT_TRUE(PumpUntil([&] { return !port.rxChars.empty(); }));
    // Three bytes may reach the thread over more than one event, so the first count is anywhere
    // from 1 to 3.
    EXPECT_GE(port.rxChars[0], 1u);
    EXPECT_LE(port.rxChars[0], 3u);
    EXPECT_TRUE(port.packets.empty());
}

// Neither a frame nor an injected frame error may produce a sink message or a hook call in
// synchronous mode. The 50 ms sleep gives the thread time to post one wrongly.
TEST(EventThreadTest, SyncModeNeverPostsNotifications) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 1), 1);
    line.Send(Frame({1}));
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeFrame);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(NotificationWaiting(port));
    EXPECT_EQ(vp::MessageQueue::Current()->DispatchPending(), 0u);
    EXPECT_TRUE(port.calls.empty());
}

TEST(EventThreadTest, SwitchingModeReachesTheRunningThread) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0, 0), 1);
    port.SetSyncMode(1);
    port.SetTxEmptyWaitMs(30000);
    // Only a thread that now sets flags lets this write return quickly.
    const uint8_t byte = 0x5A;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(port.Write(&byte, 1), 1) << port.ErrorText;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    line.Send({1, 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(NotificationWaiting(port));

    // Back in asynchronous mode, the running thread must start notifying again, with no reopen.
    port.SetSyncMode(0);
    line.Send({3});
    ASSERT_TRUE(PumpUntil([&] { return !port.rxChars.empty(); }));
}

// Mark parity marks an address frame: AddressFrame(0x1234) must arrive as the packet {0x12, 0x34}.
// Under space parity an ordinary frame passes as data.
TEST(EventThreadTest, AddressFramesAreToldByTheirParity) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0, 1, 'd'), 1);
    vp::LineSettings s;
    ASSERT_TRUE(line.board->GetSettings(&s));

    s.parity = vp::Parity::kMark;
    ASSERT_TRUE(line.board->SetSettings(s));
    line.Send(AddressFrame(0x1234));
    ASSERT_TRUE(PumpUntil([&] { return port.packets.size() == 1; }));
    EXPECT_EQ(port.packets[0], (Bytes{0x12, 0x34}));

    s.parity = vp::Parity::kSpace;
    ASSERT_TRUE(line.board->SetSettings(s));
    line.Send(Frame({0xEA}));
    ASSERT_TRUE(PumpUntil([&] { return port.packets.size() == 2; }));
    EXPECT_EQ(port.packets[1], Bytes{0xEA});
    // The parity error of the address frame is a line error in the same
    // mask, reported before the address goes to RxAddr; nothing else is.
    for (uint32_t e : port.commErrors) {
        EXPECT_EQ(e, vp::kCeRxParity);
    }
    EXPECT_TRUE(port.dumps.empty());
}

// The sink's decision, fed by hand: parity alone means an address frame.
TEST(EventThreadTest, ParityAloneGoesToRxAddrWithoutAReport) {
    struct Case {
        uint32_t mask;
        std::vector<std::string> calls;
    };
    // Both masks deliver the address 0xFFFF as the packet {0xFF, 0xFF}, and adding kEvErr only
    // puts a CommError first.
    const Case cases[] = {
        {vp::kEvRxChar, {"Packet"}},
        {vp::kEvRxChar | vp::kEvErr, {"CommError", "Packet"}},
    };
    for (const auto& c : cases) {
        LinePair line;
        RecordingPort port;
        ASSERT_EQ(OpenOn(port, line, 0, 1, 'd'), 1);
        vp::LineSettings s;
        line.board->GetSettings(&s);
        s.parity = vp::Parity::kMark;
        line.board->SetSettings(s);
        line.Send(AddressFrame(0xFFFF));
        // Waits until the thread has posted a notification, then calls the hook by hand with a
        // chosen mask instead of pumping. The posted message stays queued.
        ASSERT_TRUE(WaitFor([&] { return NotificationWaiting(port, vp::kEvRxChar); }));
        port.NotificationWindow()->OnSerialNotify(0, c.mask);
        EXPECT_EQ(port.calls, c.calls);
        EXPECT_EQ(port.packets, std::vector<Bytes>{Bytes({0xFF, 0xFF})});
    }
}

TEST(EventThreadTest, NotifyWithNonZeroWParamIsIgnored) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    line.Send(Frame({1}));
    ASSERT_TRUE(WaitFor([&] { return NotificationWaiting(port, vp::kEvRxChar); }));
    // A nonzero wParam makes the hook do nothing: no calls, and all 5 bytes of Frame({1}) stay in
    // the input queue.
    port.NotificationWindow()->OnSerialNotify(1, vp::kEvRxChar | vp::kEvBreak);
    EXPECT_TRUE(port.calls.empty());
    uint32_t queued = 0;
    port.GetInQueue(&queued);
    EXPECT_EQ(queued, 5u);
}

TEST(EventThreadTest, LineErrorIsReportedOnce) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeOverrun);
    ASSERT_TRUE(PumpUntil([&] { return !port.commErrors.empty(); }));
    line.Send(Frame({1}));
    ASSERT_TRUE(PumpUntil([&] { return !port.packets.empty(); }));
    // Pumps a further 30 ms with a predicate that never holds, so a duplicate overrun report would
    // have time to arrive.
    PumpUntil([] { return false; }, 30);
    EXPECT_EQ(port.commErrors, std::vector<uint32_t>{vp::kCeOverrun});
}

TEST(EventThreadTest, ErrorsInADumpFlushTheDumpFirst) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    line.Send({0x01, 0x02});
    // Two bytes with no frame start put the receiver in DUMP with RxPos 2. That start error is the
    // first CommError.
    ASSERT_TRUE(PumpUntil([&] { return port.RxState == DUMP && port.RxPos == 2; }));
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeFrame);
    ASSERT_TRUE(PumpUntil([&] { return port.commErrors.size() == 2; }));
    // The frame error flushes the held dump before it is reported, and RxPos returns to 0.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"CommError", "Dump", "CommError"}));
    EXPECT_EQ(port.dumps, std::vector<Bytes>{Bytes({0x01, 0x02})});
    EXPECT_EQ(port.commErrors[1], vp::kCeFrame);
    EXPECT_EQ(port.RxPos, 0u);
}

TEST(EventThreadTest, StartFailuresAreReportedThroughTheSink) {
    struct Case {
        const char* op;
        const char* text;
    };
    const Case cases[] = {
        {"ClearErrors", "EventProcess ClearCommError FAIL:"},
        {"Purge", "EventProcess PurgeComm FAIL:"},
        {"WaitEvent", "EventProcess WaitCommEvent FAIL:"},
    };
    // Each case fails a different call the thread makes before its loop. The open still returns 1,
    // and the failure reaches the sink's error hook with the operation's text and the same code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        LinePair line;
        RecordingPort port;
        auto control = UseFakeLine(port);
        control->Fail(c.op, vp::kErrGenFailure);
        ASSERT_EQ(OpenOn(port, line, 1), 1) << "the open itself succeeds";
        ASSERT_TRUE(PumpUntil([&] { return !port.errors.empty(); }));
        EXPECT_EQ(port.errors[0].first, c.text);
        EXPECT_EQ(port.errors[0].second, vp::kErrGenFailure);
        // In synchronous mode the failure flag ends a write at once.
        control->ClearFailures();
        port.SetTxEmptyWaitMs(30000);
        const uint8_t byte = 0;
        // In synchronous mode the failure flag ends the write at once with 0, long before the 30 s
        // wait, and the error text names the thread failure.
        EXPECT_EQ(port.Write(&byte, 1), 0);
        EXPECT_EQ(port.ErrorText,
                  vp::FormatErrorText("Write - EventProcess Fail:", vp::kErrGenFailure));
    }
}

TEST(EventThreadTest, FailureInTheLoopEndsTheThreadAndDropsQueuedData) {
    LinePair line;
    RecordingPort port;
    auto control = UseFakeLine(port);
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    // Arming the failure only once the thread is in its first wait lets that wait finish normally,
    // so only the next wait fails.
    ASSERT_TRUE(WaitForWaits(*control, 1));
    control->Fail("WaitEvent", vp::kErrIoDevice);
    // Bytes and a line error complete the wait under way; the next one fails.
    line.Send(Frame({1}));
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeFrame);
    auto queue = vp::MessageQueue::Current();
    ASSERT_TRUE(WaitFor([&] {
        vp::Message m;
        // Peeks without removing until the error message is posted, then takes it out below and
        // delivers it by hand.
        return queue->Peek(&m, WM_SERIAL_ERROR, WM_SERIAL_ERROR, false);
    }));
    // Notifications queued before the failure are handled by the error:
    // their data dropped, their line errors reported.
    vp::Message error;
    ASSERT_TRUE(queue->Peek(&error, WM_SERIAL_ERROR, WM_SERIAL_ERROR, true));
    port.NotificationWindow()->OnSerialError(error.wParam, error.lParam);
    ASSERT_EQ(port.errors.size(), 1u);
    EXPECT_EQ(port.errors[0].first, "EventProcess WaitCommEvent:");
    EXPECT_EQ(port.errors[0].second, vp::kErrIoDevice);
    EXPECT_TRUE(port.packets.empty());
    EXPECT_TRUE(port.rxChars.empty());
    EXPECT_FALSE(NotificationWaiting(port));

    // The thread has ended: later bytes reach nobody.
    line.Send(Frame({2}));
    PumpUntil([] { return false; }, 50);
    EXPECT_TRUE(port.packets.empty());
    EXPECT_EQ(port.errors.size(), 1u);
}

TEST(EventThreadTest, OnSerialErrorReportsLineErrorsOfDroppedNotifications) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    line.Send({1, 2});
    ASSERT_TRUE(WaitFor([&] { return NotificationWaiting(port, vp::kEvRxChar); }));
    line.pair.InjectErrors(vp::LineEnd::kA, vp::kCeBreak);
    // The line error joins the notification that is waiting.
    ASSERT_TRUE(WaitFor([&] { return port.NotificationWindow()->JoinedEvents() & vp::kEvErr; }));
    static const char kText[] = "test failure";
    // wParam carries a pointer to the error text and lParam the code 5. The joined break error is
    // reported as a CommError before the data is dropped, and the Error hook comes last.
    port.NotificationWindow()->OnSerialError(reinterpret_cast<uintptr_t>(kText), 5);
    ASSERT_FALSE(port.commErrors.empty());
    EXPECT_EQ(port.commErrors[0], vp::kCeBreak);
    EXPECT_TRUE(port.rxChars.empty());
    EXPECT_TRUE(port.dumps.empty());
    ASSERT_EQ(port.errors.size(), 1u);
    EXPECT_EQ(port.errors[0].first, kText);
    EXPECT_EQ(port.errors[0].second, 5);
    EXPECT_EQ(port.calls.back(), "Error");
}

// Size of the sink's queue while its owner is busy: later line events ride
// on the notification that waits instead of piling up, and nothing is lost.
TEST(EventThreadTest, AtMostOneNotificationWaitsWhileTheOwnerIsBusy) {
    LinePair line;
    RecordingPort port;
    ASSERT_EQ(OpenOn(port, line, 0), 1);
    // Pacing sends one byte a millisecond from end B, so the 40 frames give a run of events while
    // nothing pumps the queue.
    line.pair.SetPacing(vp::LineEnd::kB, std::chrono::milliseconds(1));
    constexpr int kFrames = 40;
    Bytes all;
    for (int i = 0; i < kFrames; ++i) {
        all = Concat(all, Frame({static_cast<uint8_t>(i)}));
    }
    line.Send(all);  // one byte a millisecond: an event for nearly every byte
    uint32_t queued = 0;
    // Waits until every byte is in the input queue, so each event has fired before the sink's
    // queue is counted.
    ASSERT_TRUE(WaitFor([&] { return port.GetInQueue(&queued) && queued == all.size(); }));
    auto queue = vp::MessageQueue::Current();
    std::vector<vp::Message> waiting;
    vp::Message m;
    while (queue->Peek(&m, WM_SERIAL_NOTIFY, WM_SERIAL_NOTIFY, true,
                       port.NotificationWindow()->Id())) {
        waiting.push_back(m);
    }
    for (const auto& w : waiting) {
        queue->Post(w);
    }
    EXPECT_EQ(waiting.size(), 1u);
    // Pumping after that must still yield all 40 frames, in order, with no line error.
    ASSERT_TRUE(PumpUntil([&] { return port.packets.size() == kFrames; }))
        << port.packets.size() << " of " << kFrames << " frames";
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(port.packets[i], Bytes{static_cast<uint8_t>(i)});
    }
    EXPECT_TRUE(port.commErrors.empty());
}

// The worker case: a driver opened on a message thread gets its frames
// without anyone pumping by hand, and closes there.
TEST(EventThreadTest, DriverOnAMessageThread) {
    constexpr uint32_t kRun = vp::kMsgUser + 50;
    class CountingPort : public RecordingPort {
      public:
        void OnPacket(const uint8_t* data, uint32_t len) override {
            RecordingPort::OnPacket(data, len);
            seen.Set();
        }
        vp::Event seen;
    };
    CountingPort port;
    LinePair line;
    std::mutex jobMutex;
    std::function<void()> job;
    // The worker runs the job handed over under jobMutex when kRun arrives. Opening the port there
    // makes notifications go to the worker's queue, which pumps on its own.
    vp::MessageThread worker([&](const vp::Message& m) {
        if (m.id == kRun) {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> lock(jobMutex);
                f = std::move(job);
            }
            f();
        }
    });
    // onWorker blocks until the job has run, which is why the job can capture f and done by
    // reference.
    auto onWorker = [&](std::function<void()> f) {
        std::promise<void> done;
        {
            std::lock_guard<std::mutex> lock(jobMutex);
            job = [&] {
                f();
                done.set_value();
            };
        }
        worker.Post(kRun);
        done.get_future().wait();
    };
    int opened = 0;
    onWorker([&] { opened = OpenOn(port, line, 0); });
    ASSERT_EQ(opened, 1);
    line.Send(Frame({0x77}));
    // OnPacket signals seen on the worker thread while the test thread waits up to 5000 ms.
    ASSERT_TRUE(port.seen.Wait(5000));
    std::vector<Bytes> packets;
    // The packets are copied and the port is closed on the worker, the thread it was opened on.
    // After that the event thread must be gone.
    onWorker([&] {
        packets = port.packets;
        port.Close();
    });
    EXPECT_EQ(packets, std::vector<Bytes>{Bytes{0x77}});
    EXPECT_FALSE(port.HasEventThread());
}

}  // namespace
