// The keeper applies the one rule for a finished run: the store, else beside
// it, else what the front end chose (held in memory, or given back for
// stderr). A store path below a regular file can hold neither the store nor
// the pending folder, even for root.
#include "results/keeper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "history_fixtures.h"
#include "results/json.h"
#include "support/temp_dir.h"

namespace veltro::testing {
namespace {

using results::RunKeeper;
using results::WriteStatus;
using veltro::test::TempDir;
using veltro::test::WriteFile;

// Base start time in milliseconds for the runs made here; later runs add to it, so their order is
// known.
constexpr int64_t kT0 = 1765540800000;

// One notice from the keeper: the kind of status it reported and how many runs it said were held
// at that moment.
struct Told {
    WriteStatus::Kind kind;
    size_t held;
};

// The callback captures `told` by reference, so the vector must outlive every Keep or WriteHeld
// call that is given it.
RunKeeper::Notice Into(std::vector<Told>& told) {
    return [&told](const WriteStatus& s, size_t held) { told.push_back({s.kind, held}); };
}

// Told has no operator==, so notices are turned into pairs that EXPECT_EQ can compare with a
// literal vector and print on failure.
std::vector<std::pair<WriteStatus::Kind, size_t>> Pairs(const std::vector<Told>& told) {
    std::vector<std::pair<WriteStatus::Kind, size_t>> out;
    for (const Told& t : told) {
        out.emplace_back(t.kind, t.held);
    }
    return out;
}

// When the store opens, the WhenLost choice makes no difference: both modes get kStored, exactly
// one notice with nothing held, and the run can be read back.
TEST(RunKeeper, EitherFrontEndsRunGoesIntoAStoreThatTakesIt) {
    for (const auto whenLost :
         {RunKeeper::WhenLost::kGiveBack, RunKeeper::WhenLost::kHoldInMemory}) {
        TempDir dir;
        RunKeeper keeper(dir / "history.db", whenLost);
        ASSERT_TRUE(keeper.Open().ok);
        std::vector<Told> told;
        const results::RunRecord run = MakeRun(7, kT0);
        const WriteStatus kept = keeper.Keep(run, Into(told));
        EXPECT_EQ(kept.kind, WriteStatus::kStored);
        EXPECT_EQ(Pairs(told),
                  (std::vector<std::pair<WriteStatus::Kind, size_t>>{{WriteStatus::kStored, 0}}));
        EXPECT_EQ(keeper.Held(), 0u);
        results::RunRecord back;
        // Reading the run back through Store().Show shows it really reached the store, not only
        // that the status said so.
        EXPECT_TRUE(keeper.Store().Show(run.runId, &back).ok);
        EXPECT_EQ(back.ccbId, 7);
    }
}

// A directory at the store path makes Open fail, but the parent can still be written, so the run
// goes to "<path>.pending/<runId>.json" with status kPending and nothing held.
TEST(RunKeeper, AStoreThatCannotOpenKeepsTheRunBesideIt) {
    TempDir dir;
    // A folder where the file should be: no store, but room beside it.
    std::filesystem::create_directory(dir / "history.db");
    RunKeeper keeper(dir / "history.db", RunKeeper::WhenLost::kHoldInMemory);
    keeper.Open();
    const results::RunRecord run = MakeRun(8, kT0);
    const WriteStatus kept = keeper.Keep(run);
    EXPECT_EQ(kept.kind, WriteStatus::kPending) << kept.message;
    EXPECT_EQ(keeper.Held(), 0u);
    EXPECT_TRUE(veltro::test::Exists(dir / ("history.db.pending/" + run.runId + ".json")));
}

// Below a regular file neither the store nor the pending folder can be made; with kGiveBack the
// kLost status carries exit code 3 and the run's JSON text for the caller, and nothing stays in
// the keeper.
TEST(RunKeeper, Veltro_runGetsARunKeptNowhereBackWithItsRecord) {
    TempDir dir;
    WriteFile(dir / "file", "not a folder");
    RunKeeper keeper(dir / "file/history.db", RunKeeper::WhenLost::kGiveBack);
    EXPECT_FALSE(keeper.Open().ok);
    const results::RunRecord run = MakeRun(9, kT0);
    const WriteStatus kept = keeper.Keep(run);
    EXPECT_EQ(kept.kind, WriteStatus::kLost);
    EXPECT_EQ(kept.ExitCode(), 3);
    EXPECT_EQ(kept.json, results::ToJsonText(run));
    EXPECT_EQ(keeper.Held(), 0u);
    EXPECT_TRUE(keeper.TakeHeld().empty());
}

// Trace with kHoldInMemory: the first Keep fails, so one run is held (lost,1). The second Keep
// tries the held run first, fails, and queues the new one (lost,2). WriteHeld then fails on the
// oldest and reports (lost,2) again.
TEST(RunKeeper, TheWindowsRunsKeptNowhereWaitInMemoryAndGoInOldestFirst) {
    TempDir dir;
    WriteFile(dir / "blocked", "a file where the store's folder should be");
    const std::string path = dir / "blocked/history.db";
    RunKeeper keeper(path, RunKeeper::WhenLost::kHoldInMemory);
    keeper.Open();
    std::vector<Told> told;
    const results::RunRecord first = MakeRun(1, kT0);
    const results::RunRecord second = MakeRun(2, kT0 + 60000);
    EXPECT_EQ(keeper.Keep(first, Into(told)).kind, WriteStatus::kLost);
    // The held run is tried first and stops the second behind it.
    EXPECT_EQ(keeper.Keep(second, Into(told)).kind, WriteStatus::kLost);
    EXPECT_EQ(keeper.Held(), 2u);
    EXPECT_FALSE(keeper.WriteHeld(Into(told)));
    using P = std::pair<WriteStatus::Kind, size_t>;
    EXPECT_EQ(Pairs(told),
              (std::vector<P>{
                  {WriteStatus::kLost, 1}, {WriteStatus::kLost, 2}, {WriteStatus::kLost, 2}}));

    // The way clears: both go in, in the order they were run.
    std::filesystem::remove(dir / "blocked");
    // Putting a directory where the file was lets the store be created on the next write.
    std::filesystem::create_directory(dir / "blocked");
    told.clear();
    // WriteHeld writes oldest first, and each notice gives the count still held after that write:
    // 1, then 0.
    EXPECT_TRUE(keeper.WriteHeld(Into(told)));
    EXPECT_EQ(Pairs(told), (std::vector<P>{{WriteStatus::kStored, 1}, {WriteStatus::kStored, 0}}));
    EXPECT_EQ(keeper.Held(), 0u);
    std::vector<results::HistoryRow> rows;
    ASSERT_TRUE(keeper.Store().History({}, &rows).ok);
    ASSERT_EQ(rows.size(), 2u);
    // History lists newest first, so the run started 60000 ms later comes before the one held
    // longest.
    EXPECT_EQ(rows[0].runId, second.runId);  // newest first
    EXPECT_EQ(rows[1].runId, first.runId);
}

// Open is not called and Keep's results are not checked; TakeHeld shows both runs were held, in
// the order they were kept.
TEST(RunKeeper, RunsStillHeldAtTheEndAreHandedOverOnce) {
    TempDir dir;
    WriteFile(dir / "blocked", "x");
    RunKeeper keeper(dir / "blocked/history.db", RunKeeper::WhenLost::kHoldInMemory);
    const results::RunRecord a = MakeRun(3, kT0);
    const results::RunRecord b = MakeRun(4, kT0 + 1);
    keeper.Keep(a);
    keeper.Keep(b);
    const auto left = keeper.TakeHeld();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].runId, a.runId);
    EXPECT_EQ(left[1].runId, b.runId);
    EXPECT_EQ(keeper.Held(), 0u);
    // After TakeHeld empties the queue, WriteHeld has nothing to write and returns true.
    EXPECT_TRUE(keeper.WriteHeld());
}

}  // namespace
}  // namespace veltro::testing
