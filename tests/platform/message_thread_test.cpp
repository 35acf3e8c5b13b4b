/*
 * Checks the per-thread message queue and the thread that runs one. Messages go either to the
 * thread, where Get and Peek take them, or to a MessageTarget through its TargetRef, where
 * DispatchPending calls OnMessage on the queue's thread. Timers post kMsgTimer to their target. A
 * destroyed target loses its queued messages, its timer and further posts. MessageThread runs a
 * handler for thread messages between a start and an end callback, and its queue refuses posts
 * once the thread ends.
 */
#include "platform/message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vp = veltro::platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kA = vp::kMsgUser + 1;
constexpr uint32_t kB = vp::kMsgUser + 2;
constexpr uint32_t kC = vp::kMsgUser + 3;

// Records what it receives and on which thread.
class Recorder : public vp::MessageTarget {
  public:
    // Stores the message and the handling thread under the lock, so Got can copy the list from
    // another thread.
    void OnMessage(const vp::Message& msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(msg);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<vp::Message> Got() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
    std::mutex mutex;
    std::vector<vp::Message> got;
    std::vector<std::thread::id> threads;
};

// Each test gets a fresh thread, so the test thread's queue holds nothing
// left over from another test.
template <typename F>
void OnFreshThread(F f) {
    // Joining before returning keeps each test's queue and targets inside one thread's life.
    std::thread t(f);
    t.join();
}

TEST(MessageQueueTest, GetTakesMessagesInOrderAndStopsAtQuit) {
    OnFreshThread([] {
        auto q = vp::MessageQueue::Current();
        EXPECT_EQ(q, vp::MessageQueue::Current()) << "one queue per thread";
        q->PostThread(kA, 1, 10);
        q->PostThread(kB, 2, 20);
        // The quit is queued in order: Get returns false when it reaches it, with the code in
        // wParam, and messages after it are still there.
        q->PostQuit(7);
        q->PostThread(kC);
        vp::Message m;
        ASSERT_TRUE(q->Get(&m));
        EXPECT_EQ(m.id, kA);
        EXPECT_EQ(m.wParam, 1u);
        EXPECT_EQ(m.lParam, 10);
        ASSERT_TRUE(q->Get(&m));
        EXPECT_EQ(m.id, kB);
        EXPECT_FALSE(q->Get(&m));
        EXPECT_EQ(m.id, vp::kMsgQuit);
        EXPECT_EQ(m.wParam, 7u);
        EXPECT_TRUE(q->Get(&m));
        EXPECT_EQ(m.id, kC);
    });
}

TEST(MessageQueueTest, PeekFiltersByNumberAndTarget) {
    OnFreshThread([] {
        auto q = vp::MessageQueue::Current();
        Recorder one, two;
        one.Ref().Post(kA, 1);
        two.Ref().Post(kA, 2);
        one.Ref().Post(kB, 3);
        // After this post the queue holds, in order, one:kA 1, two:kA 2, one:kB 3 and the thread's
        // kA 4. Each Peek below takes the first match.
        q->PostThread(kA, 4);

        vp::Message m;
        // Without remove the message stays.
        ASSERT_TRUE(q->Peek(&m, kB, kB, false));
        EXPECT_EQ(m.wParam, 3u);
        EXPECT_EQ(q->Size(), 4u);
        // Remove by number and target, leaving the others in order.
        ASSERT_TRUE(q->Peek(&m, kA, kA, true, two.Id()));
        EXPECT_EQ(m.wParam, 2u);
        EXPECT_FALSE(q->Peek(&m, kA, kA, true, two.Id()));
        EXPECT_FALSE(q->Peek(&m, kC, kC, true));
        // A range of 0 to 0 matches every number, so this takes wParam 1. The kA to kB range then
        // finds kB 3 before the thread's kA 4.
        ASSERT_TRUE(q->Peek(&m, 0, 0, true));
        EXPECT_EQ(m.wParam, 1u);
        ASSERT_TRUE(q->Peek(&m, kA, kB, true));
        EXPECT_EQ(m.wParam, 3u);
        ASSERT_TRUE(q->Peek(&m, 0, 0, true, 0));  // thread messages only
        EXPECT_EQ(m.wParam, 4u);
        EXPECT_EQ(q->Size(), 0u);
    });
}

TEST(MessageQueueTest, DispatchPendingRunsTargetsAndKeepsThreadMessages) {
    OnFreshThread([] {
        auto q = vp::MessageQueue::Current();
        Recorder r;
        r.Ref().Post(kA, 1);
        q->PostThread(kB);
        r.Ref().Post(kC, 2);
        // Only the two target messages count; the thread message kB is left for Get or Peek.
        EXPECT_EQ(q->DispatchPending(), 2u);
        ASSERT_EQ(r.got.size(), 2u);
        EXPECT_EQ(r.got[0].id, kA);
        EXPECT_EQ(r.got[1].id, kC);
        EXPECT_EQ(r.threads[0], std::this_thread::get_id());
        vp::Message m;
        ASSERT_TRUE(q->Peek(&m));
        EXPECT_EQ(m.id, kB);
    });
}

TEST(MessageQueueTest, DestroyedTargetDropsItsMessagesAndRefusesPosts) {
    OnFreshThread([] {
        auto q = vp::MessageQueue::Current();
        Recorder keep;
        vp::TargetRef goneRef;
        {
            Recorder gone;
            goneRef = gone.Ref();
            EXPECT_TRUE(goneRef.Post(kA));
            keep.Ref().Post(kB);
            EXPECT_TRUE(gone.SetTimer(1, 1));
        }
        EXPECT_FALSE(goneRef.Post(kA));
        // The 1 ms timer would have come due by now if it had outlived its target.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(q->DispatchPending(), 1u);
        ASSERT_EQ(keep.got.size(), 1u);
        EXPECT_EQ(keep.got[0].id, kB);
        EXPECT_FALSE(q->WaitMessage(20)) << "the gone target's timer must not fire";
    });
}

TEST(MessageQueueTest, PostsFromOtherThreadsWakeTheOwner) {
    OnFreshThread([] {
        auto q = vp::MessageQueue::Current();
        Recorder r;
        const vp::TargetRef ref = r.Ref();
        std::thread poster([ref] {
            for (int i = 0; i < 100; ++i) {
                ref.Post(kA, static_cast<uintptr_t>(i));
            }
        });
        // Each wait wakes on a post from the other thread, and the 100 values must come out in the
        // order posted.
        while (r.got.size() < 100) {
            ASSERT_TRUE(q->WaitMessage(2000));
            q->DispatchPending();
        }
        poster.join();
        for (size_t i = 0; i < r.got.size(); ++i) {
            EXPECT_EQ(r.got[i].wParam, i);
        }
    });
}

TEST(MessageQueueTest, TimerFiresPeriodicallyUntilKilled) {
    OnFreshThread([] {
        auto q = vp::MessageQueue::Current();
        Recorder r;
        const auto start = Clock::now();
        ASSERT_TRUE(r.SetTimer(9, 20));
        vp::Message m;
        // Get blocks until the 20 ms timer is due. wParam carries the timer id 9, and target
        // carries the Recorder's Id.
        ASSERT_TRUE(q->Get(&m));
        EXPECT_EQ(m.id, vp::kMsgTimer);
        EXPECT_EQ(m.wParam, 9u);
        EXPECT_EQ(m.target, r.Id());
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
        ASSERT_TRUE(q->Get(&m));
        EXPECT_EQ(m.id, vp::kMsgTimer);

        // A late timer does not pile up messages.
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
        // After 70 ms, more than three periods, only one timer message waits.
        size_t timers = 0;
        while (q->Peek(&m, vp::kMsgTimer, vp::kMsgTimer, true)) {
            ++timers;
        }
        EXPECT_EQ(timers, 1u);

        // The second kill fails since the timer is gone, and no message comes in 60 ms.
        EXPECT_TRUE(r.KillTimer(9));
        EXPECT_FALSE(r.KillTimer(9));
        EXPECT_FALSE(q->WaitMessage(60));
    });
}

TEST(MessageQueueTest, SettingATimerAgainRestartsItWithTheNewPeriod) {
    OnFreshThread([] {
        auto q = vp::MessageQueue::Current();
        Recorder r;
        ASSERT_TRUE(r.SetTimer(1, 5000));
        // Setting id 1 again replaces the 5000 ms period, so a message arrives well within the
        // 1000 ms bound.
        ASSERT_TRUE(r.SetTimer(1, 10));
        const auto start = Clock::now();
        EXPECT_TRUE(q->WaitMessage(2000));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    });
}

TEST(MessageThreadTest, HandlesThreadMessagesAndTargetMessagesOnItsThread) {
    std::vector<uint32_t> threadMessages;
    std::promise<void> started;
    std::thread::id startThread;
    std::atomic<bool> ended{false};
    size_t targetGot = 0;
    std::unique_ptr<Recorder> target;
    std::promise<void> targetMade;
    {
        // Handler, start and end callbacks all run on the worker. Posts made before it starts are
        // queued, and the kC handler makes the target there so it belongs to that thread's queue.
        vp::MessageThread worker(
            [&](const vp::Message& m) {
                threadMessages.push_back(m.id);
                if (m.id == kC) {
                    target = std::make_unique<Recorder>();
                    targetMade.set_value();
                }
            },
            [&] {
                startThread = std::this_thread::get_id();
                started.set_value();
            },
            [&] {
                // Counts what reached the target before the quit ended the loop; expected 1, the
                // kA 5 posted below.
                targetGot = target->got.size();
                target.reset();  // targets die on their own thread
                ended = true;
            });
        EXPECT_TRUE(worker.Post(kA));
        EXPECT_TRUE(worker.Post(kB));
        EXPECT_TRUE(worker.Post(kC));
        // Waiting on both promises makes sure the target exists before the test thread posts to
        // it.
        started.get_future().wait();
        targetMade.get_future().wait();
        EXPECT_EQ(startThread, worker.ThreadId());
        ASSERT_TRUE(target->Ref().Post(kA, 5));
        // The quit comes after the target's message, so the loop hands that
        // message over before it ends.
        worker.Quit(3);
        ASSERT_TRUE(worker.Join(5000));
        EXPECT_EQ(worker.ExitCode(), 3);
        EXPECT_FALSE(worker.Post(kA)) << "a queue stops taking posts when its thread ends";
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(targetGot, 1u);
    ASSERT_EQ(threadMessages.size(), 3u);
    EXPECT_EQ(threadMessages[0], kA);
    EXPECT_EQ(threadMessages[1], kB);
    EXPECT_EQ(threadMessages[2], kC);
}

TEST(MessageThreadTest, TargetMessagesRunOnTheTargetsThread) {
    std::promise<std::thread::id> handledOn;
    std::promise<vp::TargetRef> made;
    class Once : public vp::MessageTarget {
      public:
        explicit Once(std::promise<std::thread::id>* p) : p_(p) {}
        void OnMessage(const vp::Message&) override { p_->set_value(std::this_thread::get_id()); }
        std::promise<std::thread::id>* p_;
    };
    std::unique_ptr<Once> once;
    vp::MessageThread worker(
        [&](const vp::Message& m) {
            if (m.id == kA) {
                once = std::make_unique<Once>(&handledOn);
                made.set_value(once->Ref());
            }
        },
        {}, [&] { once.reset(); });
    worker.Post(kA);
    const vp::TargetRef ref = made.get_future().get();
    ASSERT_TRUE(ref.Post(kB));
    auto f = handledOn.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // OnMessage ran on the worker even though the post came from the test thread.
    EXPECT_EQ(f.get(), worker.ThreadId());
    EXPECT_NE(worker.ThreadId(), std::this_thread::get_id());
}

}  // namespace
