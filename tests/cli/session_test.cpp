// The session's waits: what the worker tells (from its own thread) wakes the
// main thread's bounded waits, each for its own event, and a wait whose event
// never comes ends with nothing when its slice is over.
#include "cli/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace veltro::cli {
namespace {

using namespace std::chrono_literals;
namespace eng = veltro::engine;

class SessionWaits : public ::testing::Test {
  protected:
    std::FILE* out_ = std::tmpfile();
    std::FILE* err_ = std::tmpfile();
    Options options_;
    PortConfig config_;
    TerminalFrontEnd terminal_{out_, err_, -1, TerminalOptions{}};
    results::RunRecorder recorder_;
    SessionNotes notes_;
    Session session_{options_, config_, terminal_, recorder_, notes_};

    ~SessionWaits() override {
        std::fclose(out_);
        std::fclose(err_);
    }
};

TEST_F(SessionWaits, NothingToldYetEndsEachWaitEmpty) {
    EXPECT_FALSE(session_.WaitOpen(10ms).has_value());
    EXPECT_EQ(session_.Polls(), 0);
    EXPECT_FALSE(session_.WaitPollAfter(0, 10ms).has_value());
    EXPECT_FALSE(session_.WaitProbe(10ms).has_value());
    EXPECT_FALSE(session_.WaitRunEnd(10ms).has_value());
}

TEST_F(SessionWaits, EachEventFromTheWorkerThreadWakesItsWait) {
    std::thread worker([this] {
        std::this_thread::sleep_for(20ms);
        session_.OnOpenResult(false, "Connect 127.0.0.1:1 ->10061\nConnection refused\n");
        session_.OnPolled(false);
        session_.OnPolled(true);
        session_.OnProbed(eng::ProbeResult::kSilent, "timeout");
        session_.OnRunEnded(eng::RunEnd::kStopped, TestState{});
    });
    // Generous bounds: a loaded machine may be slow to schedule the thread.
    const auto open = session_.WaitOpen(20s);
    ASSERT_TRUE(open.has_value());
    EXPECT_FALSE(open->ok);
    EXPECT_EQ(open->errorText, "Connect 127.0.0.1:1 ->10061\nConnection refused\n");
    EXPECT_EQ(session_.WaitPollAfter(1, 20s), true);  // the second poll's outcome
    EXPECT_EQ(session_.Polls(), 2);
    EXPECT_EQ(session_.WaitProbe(20s), eng::ProbeResult::kSilent);
    EXPECT_EQ(session_.WaitRunEnd(20s), eng::RunEnd::kStopped);
    worker.join();
    // A poll already counted does not end a wait for the next one.
    EXPECT_FALSE(session_.WaitPollAfter(2, 10ms).has_value());
}

}  // namespace
}  // namespace veltro::cli
