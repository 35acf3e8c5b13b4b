// Several runners on one bench PC share one history file: eight writer
// processes at once, starting on a file that does not exist yet.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "history_fixtures.h"
#include "platform/clock.h"
#include "results/sqlite_store.h"
#include "support/bounded_call.h"

namespace veltro::testing {
namespace {

using results::SqliteRunStore;
using results::WriteStatus;

constexpr int kWriters = 8;
constexpr int kRunsEach = 6;

std::string RunIdOf(int writer, int run) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", writer, run);
    return id;
}

// The child's whole life: no gtest, an exit code that says what went wrong.
[[noreturn]] void Writer(const std::string& path, int writer) {
    results::StoreOptions options;
    options.busyTimeoutMs = 60000;  // a loaded machine; the test bounds the whole
    SqliteRunStore store(path, options);
    if (!store.Open().ok) {
        ::_exit(2);
    }
    for (int run = 0; run < kRunsEach; ++run) {
        results::RunRecord r = FullRun(writer, 1765540800000 + run * 60000);
        r.runId = RunIdOf(writer, run);
        if (store.Write(r).kind != WriteStatus::kStored) {
            ::_exit(3);
        }
    }
    ::_exit(0);
}

TEST(SqliteStoreConcurrency, EightWriterProcessesLoseNothing) {
    TempDir dir;
    const std::string path = dir / "history.db";
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Writer(path, w);
        }
        pids.push_back(pid);
    }

    const int64_t deadline = platform::SteadyMs() + 100000;
    std::vector<int> codes(pids.size(), -1);
    size_t left = pids.size();
    while (left > 0 && platform::SteadyMs() < deadline) {
        for (size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            if (codes[i] == -1 && ::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                --left;
            }
        }
        ::usleep(20000);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        if (codes[i] == -1) {
            ::kill(pids[i], SIGKILL);
            ::waitpid(pids[i], nullptr, 0);
        }
        EXPECT_EQ(codes[i], 0) << "writer " << i;
    }

    SqliteRunStore store(path);
    ASSERT_TRUE(store.Open().ok);
    std::vector<results::HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    std::set<std::string> ids;
    for (const auto& r : rows) {
        ids.insert(r.runId);
    }
    EXPECT_EQ(rows.size(), static_cast<size_t>(kWriters * kRunsEach));
    for (int w = 0; w < kWriters; ++w) {
        for (int run = 0; run < kRunsEach; ++run) {
            EXPECT_EQ(ids.count(RunIdOf(w, run)), 1u) << w << "/" << run;
        }
    }
    // Every run whole, not only its row in the runs table.
    results::RunRecord last;
    ASSERT_TRUE(store.Show(RunIdOf(kWriters - 1, kRunsEach - 1), &last).ok);
    EXPECT_EQ(last.readings.size(), FullRun(0, 0).readings.size());
    EXPECT_EQ(last.diagnoses.size(), 2u);
    EXPECT_FALSE(Exists(store.PendingFolder()));
}

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// A second connection in the middle of creating the file: its write lock is
// held until the caller commits or rolls back. Null when that fails.
Connection HoldWriteLock(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open(path.c_str(), &db);
    Connection held(db, sqlite3_close);
    // A runner marks the new file as a history store in its first transaction.
    const std::string create =
        "BEGIN IMMEDIATE; PRAGMA application_id=" + std::to_string(results::kApplicationId);
    if (rc != SQLITE_OK ||
        sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Connection(nullptr, sqlite3_close);
    }
    return held;
}

// Another runner creating the same new file holds its write lock while this
// one opens: the open waits for it like any writer, and does not fail at once.
TEST(SqliteStoreConcurrency, OpenWaitsForAnotherRunnerCreatingTheFile) {
    TempDir dir;
    const std::string path = dir / "history.db";
    const Connection holder = HoldWriteLock(path);
    ASSERT_TRUE(holder);
    sqlite3* other = holder.get();
    // Released from another thread while the open below is waiting.
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });

    results::StoreOptions options;
    options.busyTimeoutMs = 20000;  // the release comes long before
    SqliteRunStore store(path, options);
    const results::OpenStatus status = store.Open();
    release.join();
    EXPECT_TRUE(status.ok) << status.message;
    EXPECT_EQ(store.SchemaVersionOnFile(), results::kSchemaVersion);
    results::RunRecord r = FullRun(7, 1765540800000);
    r.runId = RunIdOf(7, 0);
    EXPECT_EQ(store.Write(r).kind, WriteStatus::kStored);
}

// A file held longer than the busy time still ends the open, with the reason.
TEST(SqliteStoreConcurrency, OpenGivesUpOnAFileHeldPastTheBusyTime) {
    TempDir dir;
    const std::string path = dir / "history.db";
    const Connection holder = HoldWriteLock(path);
    ASSERT_TRUE(holder);
    sqlite3* other = holder.get();

    results::StoreOptions options;
    options.busyTimeoutMs = 200;
    SqliteRunStore store(path, options);
    // An open that never gives up is let go by the release and fails here.
    test::BoundedCall<results::OpenStatus> open(
        [&store] { return store.Open(); },
        [other] { sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr); });
    const results::OpenStatus status = open.get(std::chrono::seconds(20));
    EXPECT_FALSE(status.ok);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_NE(status.message.find("database is locked"), std::string::npos) << status.message;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace veltro::testing
