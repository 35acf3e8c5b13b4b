// The SQLite store: what goes in comes out, queries answer from a known set
// of runs, an older file is brought up to date, and a store that cannot be
// written loses nothing.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "history_fixtures.h"
#include "results/format.h"
#include "results/json.h"
#include "results/report_text.h"
#include "results/sqlite_store.h"
#include "results/yield.h"

namespace veltro::testing {
namespace {

using nlohmann::json;
using results::HistoryFilter;
using results::HistoryRow;
using results::RunRecord;
using results::SqliteRunStore;
using results::WriteStatus;

// Tests for the SQLite run store, each against a fresh file in a temporary folder: records are
// written, then read back through Show, History, Yield and BoardSummary, and the formatters' text
// is checked. A second connection (Peer) reads or changes the file directly to check the layout,
// hold locks, or plant an old-layout file. The failure tests break the store before or after Open,
// check that Write leaves the run as JSON in the pending folder, undo the damage, and check that
// the next Open imports it. kDay is one day in milliseconds, the unit every run time in these
// tests uses.
constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1765540800000;  // 2025-12-12 12:00 UTC

void ExpectSameRecord(const RunRecord& got, const RunRecord& want) {
    // The JSON form carries every field; NaN values compare as null there.
    EXPECT_EQ(results::ToJson(got), results::ToJson(want));
}

// Keeps the rows' order, so comparing the result against an expected list also checks the order
// History returned.
std::vector<std::string> Ids(const std::vector<HistoryRow>& rows) {
    std::vector<std::string> ids;
    for (const HistoryRow& r : rows) {
        ids.push_back(r.runId);
    }
    return ids;
}

// A stored record must survive the round trip in every field, including values JSON cannot hold
// directly.
TEST(SqliteStore, AWrittenRunComesBackWhole) {
    TempDir dir;
    SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    EXPECT_EQ(store.SchemaVersionOnFile(), results::kSchemaVersion);
    // The store's file must be in write-ahead-log mode; the check is made through an independent
    // connection, not the store's own.
    EXPECT_EQ(Peer(store.Path()).Text("PRAGMA journal_mode"), "wal");

    RunRecord r = FullRun(1234, kT0);
    r.readings[10].value = std::nan("");
    // The explicit length of 6 keeps the embedded zero byte, which a plain string literal would
    // cut off.
    r.output += std::string("\xFF\x00tail", 6);  // bytes of any kind survive
    r.exitCode = 1;
    r.port = {"secondary", "/dev/ttyUSB0", 'd', 17};
    const WriteStatus w = store.Write(r);
    ASSERT_EQ(w.kind, WriteStatus::kStored) << w.message;
    EXPECT_TRUE(w.message.empty());
    // A stored run gives exit code 0 and no message.
    EXPECT_EQ(w.ExitCode(), 0);

    // The full id, its first eight characters, and its first thirteen (through the first hyphen)
    // must all find the same run.
    for (const std::string& key : {r.runId, r.runId.substr(0, 8), r.runId.substr(0, 13)}) {
        RunRecord back;
        const results::QueryResult q = store.Show(key, &back);
        ASSERT_TRUE(q.ok) << q.error;
        ExpectSameRecord(back, r);
        // ExpectSameRecord compares JSON, where NaN and null look alike, so NaN is checked on the
        // value itself.
        EXPECT_TRUE(std::isnan(back.readings[10].value));
        EXPECT_EQ(back.output, r.output);
    }

    // The listing ends with the report, byte for byte.
    RunRecord back;
    ASSERT_TRUE(store.Show(r.runId, &back).ok);
    const std::string shown = results::FormatShow(back);
    const std::string report = results::ReportText(r);
    // FormatShow must end with exactly the text ReportText makes for the original record, so the
    // report is recomputed from what was stored.
    ASSERT_GE(shown.size(), report.size());
    EXPECT_EQ(shown.substr(shown.size() - report.size()), report);
    EXPECT_NE(shown.find("Ccb.Vcc"), std::string::npos);  // the reading out of limits is listed
}

// The two ids share their first eight characters, so that prefix matches two runs and Show must
// refuse it as ambiguous instead of picking one.
TEST(SqliteStore, ShowTellsUnknownAmbiguousAndMalformedIds) {
    TempDir dir;
    SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    RunRecord a = MakeRun(1, kT0), b = MakeRun(2, kT0);
    a.runId = "0000aaaa-0000-4000-8000-000000000001";
    b.runId = "0000aaaa-0000-4000-8000-000000000002";
    ASSERT_EQ(store.Write(a).kind, WriteStatus::kStored);
    ASSERT_EQ(store.Write(b).kind, WriteStatus::kStored);
    struct Case {
        const char* key;
        bool ok;
        int ccb;
    };
    const Case cases[] = {
        {"0000aaaa-0000-4000-8000-000000000002", true, 2},
        {"0000AAAA-0000-4000-8000-000000000001", true, 1},
        {"0000aaaa", false, 0},
        {"ffff", false, 0},
        {"x'; DROP TABLE runs; --", false, 0},
        {"", false, 0},
    };
    // Each failed lookup must come with a non-empty error. An upper-case id still finds its run.
    // The SQL-looking key and the empty key must match nothing rather than everything.
    for (const Case& c : cases) {
        RunRecord r;
        const results::QueryResult q = store.Show(c.key, &r);
        EXPECT_EQ(q.ok, c.ok) << c.key;
        if (c.ok) {
            EXPECT_EQ(r.ccbId, c.ccb) << c.key;
        } else {
            EXPECT_FALSE(q.error.empty()) << c.key;
        }
    }
    // Both runs are still listed after the lookups, so the SQL-looking key changed nothing in the
    // file.
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    EXPECT_EQ(rows.size(), 2u);
}

// Open must create the missing parent folders. An id written in upper case is stored and returned
// in lower case.
TEST(SqliteStore, MakesTheFolderItLivesInAndKeepsRunIdsInLowerCase) {
    TempDir dir;
    // Beside a profile that was never saved, its folder does not exist yet.
    SqliteRunStore store(dir / "config/veltro/history.db");
    const results::OpenStatus open = store.Open();
    ASSERT_TRUE(open.ok) << open.message;
    RunRecord r = MakeRun(4, kT0);
    r.runId = "ABCDEF01-2345-4678-9ABC-DEF012345678";  // from a hand-made file
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    // The second write of the same upper-case id must replace the first, not add a second run.
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    RunRecord back;
    ASSERT_TRUE(store.Show("abcdef01", &back).ok);
    EXPECT_EQ(back.runId, "abcdef01-2345-4678-9abc-def012345678");
    results::BoardHistory h;
    // The except argument is given in upper case and still excludes the run, so it is compared
    // after lowering; the board has no other run, so the count is 0.
    ASSERT_TRUE(store.BoardSummary(4, &h, r.runId).ok);
    EXPECT_EQ(h.earlierRuns, 0);
}

// Writing the same run twice keeps one run and one set of readings. The readings count shows the
// child rows were replaced, not appended.
TEST(SqliteStore, WritingARunTwiceKeepsOne) {
    TempDir dir;
    SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    const RunRecord r = FullRun(9, kT0);
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    EXPECT_EQ(rows.size(), 1u);
    Peer peer(store.Path());
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM readings"), static_cast<int64_t>(r.readings.size()));
}

TEST(SqliteStore, HistoryFilters) {
    TempDir dir;
    SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    // Written out of order: the listing goes by start time, newest first.
    const RunRecord a = MakeRun(10, kT0 + 3 * kDay, 0x1F, 0x1F);
    const RunRecord b = MakeRun(10, kT0 + 1 * kDay, 0x1F, 0x1B);  // Bus failed
    const RunRecord c = MakeRun(20, kT0 + 2 * kDay, 0x1F, 0x1E);  // Comm failed
    const RunRecord d = MakeRun(-1, kT0, 0x03, 0x03);
    const RunRecord e = MakeRun(20, kT0 + 4 * kDay, 0x1F, 0x03, true);  // stopped in ADC/DAC
    for (const RunRecord* r : {&a, &b, &c, &d, &e}) {
        ASSERT_EQ(store.Write(*r).kind, WriteStatus::kStored);
    }
    struct Case {
        const char* name;
        HistoryFilter filter;
        std::vector<std::string> ids;
    };
    // The filter fields are, in order: board, earliest start time, failed runs only, and row
    // limit, where 0 means no limit. The "since" case includes c, whose start time equals the
    // bound, so the bound is inclusive. The failed filter leaves out the interrupted run e even
    // though it has fewer passes than selections.
    const Case cases[] = {
        {"all", {}, {e.runId, a.runId, c.runId, b.runId, d.runId}},
        {"board 10", {10, std::nullopt, false, 0}, {a.runId, b.runId}},
        {"since", {std::nullopt, kT0 + 2 * kDay, false, 0}, {e.runId, a.runId, c.runId}},
        {"failed", {std::nullopt, std::nullopt, true, 0}, {c.runId, b.runId}},
        {"board 20 failed since", {20, kT0 + 1, true, 0}, {c.runId}},
        {"limit", {std::nullopt, std::nullopt, false, 2}, {e.runId, a.runId}},
        {"unknown board", {99, std::nullopt, false, 0}, {}},
    };
    for (const Case& k : cases) {
        std::vector<HistoryRow> rows;
        ASSERT_TRUE(store.History(k.filter, &rows).ok) << k.name;
        EXPECT_EQ(Ids(rows), k.ids) << k.name;
    }

    std::vector<HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    // Newest first, so row 0 is the interrupted run e.
    const HistoryRow& stopped = rows[0];
    EXPECT_TRUE(stopped.interrupted);
    EXPECT_EQ(stopped.verdicts[1], true);
    // A test that was selected but got no verdict before the stop has an empty verdict, not a
    // failure.
    EXPECT_EQ(stopped.verdicts[2], std::nullopt);
    EXPECT_TRUE(stopped.selected[2]);
    // In the table, a selected test without a verdict prints "?", a test outside the selection
    // prints "-", and a run without a board number shows "-" in the board column.
    const std::string table = results::FormatHistory(rows);
    EXPECT_NE(table.find(e.runId.substr(0, 8) + "  2025-12-16 12:00    20  STOPPED   pass pass ?"),
              std::string::npos)
        << table;
    EXPECT_NE(
        table.find(c.runId.substr(0, 8) + "  2025-12-14 12:00    20  FAIL      FAIL pass pass"),
        std::string::npos)
        << table;
    EXPECT_NE(table.find(d.runId.substr(0, 8) + "  2025-12-12 12:00     -  PASS      pass pass -"),
              std::string::npos)
        << table;
    // An empty listing is a fixed sentence, not an empty table.
    EXPECT_EQ(results::FormatHistory({}), "No runs match.\n");
}

// Runs whose yield is worked out by hand:
//   board 1: passes at once;
//   board 2: fails, then passes (one retest);
//   board 3: a partial run (not counted for the board), fails twice, passes;
//   board 4: a run ended early (own line), then passes;
//   board 5: failed before the period, passes in it;
//   no identifier: one complete failed run.
struct KnownSet {
    // The twelve runs in the order added; BoardSummary cases index into this vector by position.
    std::vector<RunRecord> runs;
    std::string textA = "ZAR sheet2: J2, IC7.\r\n";
    std::string textB = "Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n";
    std::string textC = "Software crash problem.\r\n";
    // The yield period starts at the base time, so only the run at hour -5 (board 5's failure with
    // text C) lies before it.
    int64_t since = kT0;

    KnownSet() {
        // hour is an offset from the base time in hours, converted at 3600000 ms each. Each text
        // becomes one diagnosis on the run; the other diagnosis fields are the same for all.
        auto add = [&](int ccb, int hour, uint8_t selected, uint8_t passed, bool stopped,
                       std::vector<std::string> texts = {}) {
            RunRecord r = MakeRun(ccb, kT0 + hour * 3600000LL, selected, passed, stopped);
            for (const std::string& t : texts) {
                r.diagnoses.push_back({1, 122, -1, t});
            }
            runs.push_back(r);
        };
        add(5, -5, 0x1F, 0x1D, false, {textC});
        add(1, 1, 0x1F, 0x1F, false);
        add(2, 2, 0x1F, 0x1D, false, {textA});
        add(2, 3, 0x1F, 0x1F, false);
        add(3, 4, 0x0F, 0x0F, false);
        // Text A twice in one run still counts as one run for that text.
        add(3, 5, 0x1F, 0x1B, false, {textA, textA, textB});
        add(3, 6, 0x1F, 0x1B, false, {textA});
        add(3, 7, 0x1F, 0x1F, false);
        add(4, 8, 0x1F, 0x03, true);
        add(4, 9, 0x1F, 0x1F, false);
        add(-1, 10, 0x1F, 0x0F, false, {textB});
        add(5, 11, 0x1F, 0x1F, false);
    }
};

TEST(SqliteStore, YieldOfAKnownSetOfRuns) {
    TempDir dir;
    SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    KnownSet set;
    // Writing in reverse order checks that Yield orders runs by their start time, not by the order
    // they were written.
    std::vector<RunRecord> shuffled = set.runs;
    std::reverse(shuffled.begin(), shuffled.end());
    for (const RunRecord& r : shuffled) {
        ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    }

    results::YieldReport y;
    ASSERT_TRUE(store.Yield(set.since, &y).ok);
    // 11 runs in the period: the twelve minus the one before it. The 5 boards are 1 to 5; the run
    // without an identifier is not a board.
    EXPECT_EQ(y.runs, 11);
    EXPECT_EQ(y.boards, 5);
    EXPECT_EQ(y.firstPassPassed, 3);  // boards 1, 4, 5
    // 3 of 5 boards passed their first complete run, 3 / 5 = 0.6. Board 4 counts because its
    // interrupted run is not its first complete run.
    EXPECT_DOUBLE_EQ(y.FirstPassYield(), 0.6);
    // Three retests: one for board 2 and two for board 3, whose three complete runs follow its
    // partial run.
    EXPECT_EQ(y.retests, 3);
    EXPECT_EQ(y.boardsRetested, 2);
    EXPECT_EQ(y.fewerTests, 1);
    EXPECT_EQ(y.interrupted, 1);
    EXPECT_EQ(y.noIdentifier, 1);
    // Board 3 comes before board 2, so retested boards appear ordered by complete runs, most
    // first, on this data.
    ASSERT_EQ(y.retested.size(), 2u);
    EXPECT_EQ(y.retested[0].ccbId, 3);
    EXPECT_EQ(y.retested[0].completeRuns, 3);
    EXPECT_FALSE(y.retested[0].firstPassed);
    EXPECT_TRUE(y.retested[0].lastPassed);
    EXPECT_EQ(y.retested[1].ccbId, 2);
    // Counted once per run it appeared in; text C lies before the period.
    ASSERT_EQ(y.failingTexts.size(), 2u);
    EXPECT_EQ(y.failingTexts[0].text, set.textA);
    // Text A appears in the runs at hours 2, 5 and 6, so 3. Text B appears in the runs at hours 5
    // and 10, so 2; the run without an identifier still counts toward texts.
    EXPECT_EQ(y.failingTexts[0].runs, 3);
    EXPECT_EQ(y.failingTexts[1].text, set.textB);
    EXPECT_EQ(y.failingTexts[1].runs, 2);

    const std::string text = results::FormatYield(y);
    EXPECT_NE(text.find("First-pass yield since 2025-12-12: 60.0 % (3 of 5 boards)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  fewer than five tests selected    1\n"), std::string::npos) << text;
    // Each text line shows its run count right-aligned before the text. A text of several lines is
    // shown on one, its lines joined by " / " and the line ends dropped, as the text B check
    // shows.
    EXPECT_NE(text.find("      3  ZAR sheet2: J2, IC7.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("      2  Problem on net IN(3). / CCB sheet 5,6: all components.\n"),
              std::string::npos)
        << text;

    // Over every run, board 5's first complete run is the failed one.
    ASSERT_TRUE(store.Yield(std::nullopt, &y).ok);
    // Without a start bound all 12 runs count. Board 5 now starts with a failure, so first passes
    // drop to 2, its pass becomes a fourth retest, and text C makes a third text.
    EXPECT_EQ(y.runs, 12);
    EXPECT_EQ(y.firstPassPassed, 2);
    EXPECT_EQ(y.retests, 4);
    EXPECT_EQ(y.failingTexts.size(), 3u);
}

// A session that found nobody on the line is kept (its error says so), but
// it is no failed board and no complete run: only a record with an error, no
// verdict at all and no stop reads as one.
TEST(SqliteStore, ASessionWithNoBoardIsKeptApartFromEveryBoard) {
    // A run counts as no-board only when it has an error, no verdicts and no stop. Each other
    // record here lacks exactly one of these.
    TempDir dir;
    SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    // Clears every verdict and duration, leaving the selection as MakeRun set it.
    auto noVerdicts = [](RunRecord r) {
        for (auto& t : r.tests) {
            t.passed.reset();
            t.durationMs.reset();
        }
        return r;
    };
    // The newest start time puts this run first in the history.
    RunRecord nobody = noVerdicts(MakeRun(-1, kT0 + 4000));
    nobody.error = "no board answered at 127.0.0.1:5 within 1.2 s";
    nobody.exitCode = 2;
    RunRecord errorAndVerdicts = MakeRun(7, kT0 + 3000);
    errorAndVerdicts.error = "a note";
    RunRecord stoppedEarly = noVerdicts(MakeRun(-1, kT0 + 2000, 0x1F, 0x1F, true));
    stoppedEarly.error = "stopped";
    const RunRecord noVerdictNoError = noVerdicts(MakeRun(-1, kT0 + 1000));
    for (const RunRecord* r : std::initializer_list<const RunRecord*>{
             &nobody, &errorAndVerdicts, &stoppedEarly, &noVerdictNoError}) {
        ASSERT_EQ(store.Write(*r).kind, WriteStatus::kStored);
    }
    // NoBoard is checked on the records themselves, then on what the store reads back.
    EXPECT_TRUE(nobody.NoBoard());
    for (const RunRecord* r : std::initializer_list<const RunRecord*>{
             &errorAndVerdicts, &stoppedEarly, &noVerdictNoError}) {
        EXPECT_FALSE(r->NoBoard()) << r->error;
    }

    std::vector<HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(Ids(rows), (std::vector<std::string>{nobody.runId, errorAndVerdicts.runId,
                                                   stoppedEarly.runId, noVerdictNoError.runId}));
    EXPECT_TRUE(rows[0].noBoard);
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_FALSE(rows[i].noBoard) << i;
    }
    const std::string table = results::FormatHistory(rows);
    EXPECT_NE(table.find(nobody.runId.substr(0, 8) + "  2025-12-12 12:00     -  NO BOARD  ?    ?"),
              std::string::npos)
        << table;
    // "NO BOARD" must occur exactly once in the table, so no other row is labelled that way.
    EXPECT_EQ(table.find("NO BOARD"), table.rfind("NO BOARD")) << table;
    rows.clear();
    // With the failed filter nothing matches: the no-board session is excluded, and no other run
    // here has a failed verdict.
    ASSERT_TRUE(store.History({std::nullopt, std::nullopt, true, 0}, &rows).ok);
    EXPECT_TRUE(rows.empty()) << "a session without a board is no failed run";

    RunRecord shown;
    ASSERT_TRUE(store.Show(nobody.runId, &shown).ok);
    const std::string text = results::FormatShow(shown);
    EXPECT_NE(text.find("Result    NO BOARD\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Error     no board answered at 127.0.0.1:5 within 1.2 s\n"),
              std::string::npos)
        << text;

    results::YieldReport y;
    ASSERT_TRUE(store.Yield(std::nullopt, &y).ok);
    // The four runs split into one no-board session, one board (7), one interrupted run and one
    // run without an identifier.
    EXPECT_EQ(y.runs, 4);
    EXPECT_EQ(y.noBoard, 1);
    EXPECT_EQ(y.boards, 1);  // board 7 alone
    EXPECT_EQ(y.interrupted, 1);
    EXPECT_EQ(y.noIdentifier, 1);
    // The same count from the records themselves.
    std::vector<results::RunOutline> outlines;
    // The outlines are given in the opposite order to the history, and ComputeYield must reach the
    // same counts as the store's Yield.
    for (const RunRecord* r : std::initializer_list<const RunRecord*>{
             &noVerdictNoError, &stoppedEarly, &errorAndVerdicts, &nobody}) {
        outlines.push_back(results::OutlineOf(*r));
    }
    results::YieldReport fromRecords;
    results::ComputeYield(outlines, &fromRecords);
    EXPECT_EQ(fromRecords.noBoard, 1);
    EXPECT_EQ(fromRecords.noIdentifier, 1);
    EXPECT_EQ(fromRecords.boards, 1);
}

// BoardSummary counts a board's earlier runs, optionally excluding one run id, and reports the
// start time of its latest failed run; WindowTitle formats both.
TEST(SqliteStore, BoardSummaryAndTheWindowTitle) {
    TempDir dir;
    SqliteRunStore store(dir / "history.db");
    ASSERT_TRUE(store.Open().ok);
    KnownSet set;
    for (const RunRecord& r : set.runs) {
        ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    }
    struct Case {
        int ccb;
        std::string except;
        int64_t runs;
        std::optional<int64_t> lastFailed;
        const char* title;
    };
    // Board 3 has four runs (hours 4 to 7); its latest failure is at hour 6. Excluding runs[7],
    // its hour-7 run, leaves 3. Board 5's latest failure is the run before the yield period, so
    // BoardSummary has no time bound. A single run gives the singular "run", and an unknown board
    // gives the "no earlier runs" form.
    const Case cases[] = {
        {3, "", 4, kT0 + 6 * 3600000LL,
         "Veltro \xE2\x80\x94 board 3: 4 earlier runs, last failed 2025-12-12"},
        {3, set.runs[7].runId, 3, kT0 + 6 * 3600000LL,
         "Veltro \xE2\x80\x94 board 3: 3 earlier runs, last failed 2025-12-12"},
        {5, "", 2, kT0 - 5 * 3600000LL,
         "Veltro \xE2\x80\x94 board 5: 2 earlier runs, last failed 2025-12-12"},
        {1, "", 1, std::nullopt, "Veltro \xE2\x80\x94 board 1: 1 earlier run, never failed"},
        {42, "", 0, std::nullopt, "Veltro \xE2\x80\x94 board 42: no earlier runs"},
    };
    for (const Case& c : cases) {
        results::BoardHistory h;
        ASSERT_TRUE(store.BoardSummary(c.ccb, &h, c.except).ok);
        EXPECT_EQ(h.earlierRuns, c.runs) << c.ccb;
        EXPECT_EQ(h.lastFailedMs, c.lastFailed) << c.ccb;
        EXPECT_EQ(results::WindowTitle(c.ccb, h), c.title);
    }
    // A time parsed from text, not taken from a stored run, goes through the same title
    // formatting.
    results::BoardHistory h;
    h.earlierRuns = 3;
    h.lastFailedMs = results::ParseIsoUtc("2026-12-01T15:30");
    EXPECT_EQ(results::WindowTitle(1234, h),
              "Veltro \xE2\x80\x94 board 1234: 3 earlier runs, last failed 2026-12-01");
}

// The first layout, as the first release wrote it.
const char* const kSchemaV1 = R"sql(
CREATE TABLE runs(id INTEGER PRIMARY KEY, run_id TEXT NOT NULL UNIQUE, ccb_id INTEGER NOT NULL,
    started_ms INTEGER NOT NULL, ended_ms INTEGER NOT NULL, station TEXT NOT NULL,
    operator TEXT NOT NULL, version TEXT NOT NULL, commit_id TEXT NOT NULL,
    port_kind TEXT NOT NULL, port_address TEXT NOT NULL, port_parity TEXT, board_address INTEGER,
    interrupted INTEGER NOT NULL, exit_code INTEGER, error TEXT);
CREATE INDEX runs_started ON runs(started_ms);
CREATE TABLE tests(run INTEGER NOT NULL, test INTEGER NOT NULL, selected INTEGER NOT NULL,
    passed INTEGER, duration_ms INTEGER, PRIMARY KEY(run, test)) WITHOUT ROWID;
CREATE TABLE readings(run INTEGER NOT NULL, seq INTEGER NOT NULL, test INTEGER NOT NULL,
    limit_id INTEGER NOT NULL, idx INTEGER NOT NULL, cycle INTEGER NOT NULL, value REAL,
    passed INTEGER NOT NULL, t_ms INTEGER NOT NULL, PRIMARY KEY(run, seq)) WITHOUT ROWID;
CREATE TABLE diagnoses(run INTEGER NOT NULL, seq INTEGER NOT NULL, test INTEGER NOT NULL,
    text_id INTEGER NOT NULL, param INTEGER NOT NULL, text BLOB NOT NULL,
    PRIMARY KEY(run, seq)) WITHOUT ROWID;
CREATE TABLE panes(run INTEGER PRIMARY KEY, output BLOB NOT NULL, info BLOB NOT NULL);
PRAGMA user_version=1;

INSERT INTO runs VALUES(1, '11111111-1111-4111-8111-111111111111', 700, 1765540800000,
    1765540831000, 'bench-2', 'ann', '0.1', 'c0ffee', 'tcp', '127.0.0.1:18888', NULL, NULL,
    0, 1, NULL);
INSERT INTO tests VALUES(1,0,1,1,15000),(1,1,1,0,2000),(1,2,1,1,100),(1,3,1,1,300),(1,4,1,1,50);
INSERT INTO readings VALUES(1,0,1,37,-1,1,4.5,0,16000);
INSERT INTO diagnoses VALUES(1,0,1,114,-1,
    CAST('Vcc out of tolerace or problem on analog input:' || char(10) || 'Net IN(23)' ||
         char(13,10) AS BLOB));
INSERT INTO panes VALUES(1, CAST('----POWER-------' || char(13,10) AS BLOB), CAST('' AS BLOB));

INSERT INTO runs VALUES(2, '22222222-2222-4222-8222-222222222222', 700, 1765544400000,
    1765544431000, 'bench-2', 'ann', '0.1', 'c0ffee', 'tcp', '127.0.0.1:18888', NULL, NULL,
    0, 0, NULL);
INSERT INTO tests VALUES(2,0,1,1,15000),(2,1,1,1,15000),(2,2,1,1,100),(2,3,1,1,300),(2,4,1,1,50);
INSERT INTO panes VALUES(2, CAST('ok' AS BLOB), CAST('' AS BLOB));

INSERT INTO runs VALUES(3, '33333333-3333-4333-8333-333333333333', -1, 1765548000000,
    1765548001000, 'bench-2', 'ann', '0.1', 'c0ffee', 'tcp', '127.0.0.1:18888', NULL, NULL,
    1, 130, NULL);
INSERT INTO tests VALUES(3,0,1,NULL,1000),(3,1,0,NULL,NULL),(3,2,0,NULL,NULL),(3,3,0,NULL,NULL),
    (3,4,0,NULL,NULL);
INSERT INTO diagnoses VALUES(3,0,0,114,-1,
    CAST('Vcc out of tolerace or problem on analog input:' || char(10) || 'Net IN(23)' ||
         char(13,10) AS BLOB));
INSERT INTO panes VALUES(3, CAST('' AS BLOB), CAST('' AS BLOB));
)sql";

// An old file that already holds data must be upgraded in place by Open, and its runs read as if
// written by the current code.
TEST(SqliteStore, MigratesAFileOfTheFirstLayout) {
    TempDir dir;
    const std::string path = dir / "history.db";
    {
        Peer peer(path);
        ASSERT_TRUE(peer.Exec(kSchemaV1));
    }
    SqliteRunStore store(path);
    const results::OpenStatus open = store.Open();
    ASSERT_TRUE(open.ok) << open.message;
    EXPECT_EQ(store.SchemaVersionOnFile(), results::kSchemaVersion);
    // After migration the file also carries the application id.
    EXPECT_EQ(Peer(path).Int("PRAGMA application_id"), results::kApplicationId);

    RunRecord first;
    ASSERT_TRUE(store.Show("11111111", &first).ok);
    EXPECT_EQ(first.ccbId, 700);
    EXPECT_EQ(first.tests[1].passed, false);
    EXPECT_EQ(first.tests[0].durationMs, 15000);
    ASSERT_EQ(first.readings.size(), 1u);
    EXPECT_EQ(first.readings[0].limit, 37);
    // The old layout stored reading times relative to the run's start: started_ms 1765540800000 +
    // t_ms 16000 = 1765540816000, now absolute.
    EXPECT_EQ(first.readings[0].timeMs, 1765540816000);
    ASSERT_EQ(first.diagnoses.size(), 1u);
    EXPECT_EQ(first.diagnoses[0].text,
              "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n");
    EXPECT_EQ(first.diagnoses[0].textId, 114);
    EXPECT_EQ(first.output, "----POWER-------\r\n");

    // The verdict masks the new layout reads come from the old tests table.
    std::vector<HistoryRow> rows;
    // Only run 1 has a failed test. Run 2 passed everything, and run 3 was interrupted with no
    // verdicts, so neither is listed.
    ASSERT_TRUE(store.History({std::nullopt, std::nullopt, true, 0}, &rows).ok);
    EXPECT_EQ(Ids(rows), std::vector<std::string>{"11111111-1111-4111-8111-111111111111"});
    results::YieldReport y;
    ASSERT_TRUE(store.Yield(std::nullopt, &y).ok);
    // All three old runs are for board 700. Run 1 failed, so the first pass is lost and run 2 is a
    // retest. Run 3 selects one test only, so it is counted under fewer tests.
    EXPECT_EQ(y.boards, 1);
    EXPECT_EQ(y.firstPassPassed, 0);
    EXPECT_EQ(y.retests, 1);
    EXPECT_EQ(y.fewerTests, 1);
    ASSERT_EQ(y.failingTexts.size(), 1u);
    // Runs 1 and 3 carry the same diagnosis text, which the migration stores once.
    EXPECT_EQ(y.failingTexts[0].runs, 2);  // one text kept once, used by two runs

    // New runs go in beside the migrated ones and share the kept texts.
    RunRecord r = MakeRun(700, 1765551600000);
    // A new run with the same diagnosis text must reuse the stored text, so diagnosis_texts keeps
    // one row while runs grows to four.
    r.diagnoses.push_back(first.diagnoses[0]);
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    Peer peer(path);
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM diagnosis_texts"), 1);
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM runs"), 4);
}

// A store that fails after it was opened (or cannot be opened at all) keeps
// the run in a file beside it, says so once, and the next open imports it.
struct FailureCase {
    // Shown by SCOPED_TRACE so a failure names its case.
    const char* name;
    // Breaks the store; returns what undoes the damage for the next start.
    std::function<std::function<void()>(SqliteRunStore&, const std::string& path)> breakIt;
    // When true, the damage is done before Open and Open is expected to fail. Otherwise Open must
    // succeed first and the store breaks afterwards.
    bool breakBeforeOpen;
    // A fragment the one-line Write message must contain, naming the cause.
    std::string expectInMessage;
};

TEST(SqliteStore, AStoreThatCannotBeWrittenLosesNothing) {
    // Declared outside the cases so the locking connection lives from breakIt until the heal
    // function resets it.
    std::shared_ptr<Peer> locker;
    const FailureCase cases[] = {
        {"read-only",
         [](SqliteRunStore& s, const std::string&) {
             // query_only makes every later write on the store's own connection fail while reads
             // still work.
             EXPECT_TRUE(s.Execute("PRAGMA query_only=1"));
             return std::function<void()>([] {});
         },
         false, "readonly"},
        {"full",
         [](SqliteRunStore& s, const std::string&) {
             EXPECT_TRUE(s.Execute("PRAGMA max_page_count=1"));  // no page more than now
             return std::function<void()>([] {});
         },
         false, "full"},
        {"locked",
         [&locker](SqliteRunStore&, const std::string& path) {
             // A second connection holds an exclusive transaction, so the store cannot write until
             // heal resets it.
             locker = std::make_shared<Peer>(path);
             locker->Exec("BEGIN EXCLUSIVE");
             return std::function<void()>([&locker] { locker.reset(); });
         },
         false, "locked"},
        {"garbage",
         [](SqliteRunStore&, const std::string& path) {
             // Plain filler bytes in place of the database, so Open sees a file that is not a
             // database.
             WriteFile(path, std::string(8192, 'G'));
             return std::function<void()>([path] { ::unlink(path.c_str()); });
         },
         true, "not a database"},
        {"directory",
         [](SqliteRunStore&, const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             // With a folder at the database path, Open cannot open the file at all; heal removes
             // the folder again.
             return std::function<void()>([path] { ::rmdir(path.c_str()); });
         },
         true, "cannot be opened"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "history.db";
        RunRecord r = FullRun(321, kT0);
        // Set by breakIt and called only after the broken store has been destroyed, so its
        // connection is closed before the damage is undone.
        std::function<void()> heal;
        {
            results::StoreOptions options;
            // A 200 ms busy timeout keeps the locked case from waiting long on the lock.
            options.busyTimeoutMs = 200;
            SqliteRunStore store(path, options);
            if (c.breakBeforeOpen) {
                heal = c.breakIt(store, path);
                EXPECT_FALSE(store.Open().ok);
            } else {
                ASSERT_TRUE(store.Open().ok);
                heal = c.breakIt(store, path);
            }
            const WriteStatus w = store.Write(r);
            EXPECT_EQ(w.kind, WriteStatus::kPending) << w.message;
            // A run kept in the pending folder still gives exit code 0: nothing was lost.
            EXPECT_EQ(w.ExitCode(), 0);
            EXPECT_NE(w.message.find(c.expectInMessage), std::string::npos) << w.message;
            // The message must name the pending folder and stay on one line.
            EXPECT_NE(w.message.find(store.PendingFolder()), std::string::npos) << w.message;
            EXPECT_EQ(w.message.find('\n'), std::string::npos) << w.message;
            // The pending file is named after the run id with a .json extension.
            EXPECT_TRUE(Exists(store.PendingFolder() + "/" + r.runId + ".json"));
        }
        heal();

        SqliteRunStore next(path);
        const results::OpenStatus open = next.Open();
        ASSERT_TRUE(open.ok) << open.message;
        // The next Open imports the kept run, leaves nothing pending, and says so in its message;
        // the imported record must equal the original.
        EXPECT_EQ(open.imported, 1);
        EXPECT_EQ(open.pendingLeft, 0);
        EXPECT_NE(open.message.find("Imported 1 run "), std::string::npos) << open.message;
        RunRecord back;
        ASSERT_TRUE(next.Show(r.runId, &back).ok);
        ExpectSameRecord(back, r);
        EXPECT_TRUE(ListDir(next.PendingFolder()).empty());

        // A second start finds nothing more to import.
        SqliteRunStore again(path);
        const results::OpenStatus second = again.Open();
        EXPECT_EQ(second.imported, 0);
        // Once the pending folder is empty, Open has nothing to report and its message is empty.
        EXPECT_TRUE(second.message.empty()) << second.message;
    }
}

// A pending file for a run already in the store must be removed without adding a second run or a
// second set of readings.
TEST(SqliteStore, ImportSkipsRunsTheStoreAlreadyHas) {
    TempDir dir;
    const std::string path = dir / "history.db";
    const RunRecord r = FullRun(5, kT0);
    {
        SqliteRunStore store(path);
        ASSERT_TRUE(store.Open().ok);
        ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
        // As if a crash came between the import and the removal of the file.
        ::mkdir(store.PendingFolder().c_str(), 0700);
        WriteFile(store.PendingFolder() + "/" + r.runId + ".json", results::ToJsonText(r));
    }
    SqliteRunStore store(path);
    const results::OpenStatus open = store.Open();
    ASSERT_TRUE(open.ok);
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_TRUE(ListDir(store.PendingFolder()).empty());
    Peer peer(path);
    EXPECT_EQ(peer.Int("SELECT COUNT(*) FROM readings"), static_cast<int64_t>(r.readings.size()));
}

// If the store is locked when it opens, Open still succeeds for queries, but the pending files
// stay until a later start can write them.
TEST(SqliteStore, PendingRunsWaitForAStoreThatIsLockedAtStart) {
    TempDir dir;
    const std::string path = dir / "history.db";
    {
        SqliteRunStore create(path);
        ASSERT_TRUE(create.Open().ok);
    }
    std::vector<RunRecord> runs;
    ::mkdir((path + ".pending").c_str(), 0700);
    for (int i = 0; i < 3; ++i) {
        runs.push_back(MakeRun(i, kT0 + i));
        WriteFile(path + ".pending/" + runs.back().runId + ".json",
                  results::ToJsonText(runs.back()));
    }
    {
        Peer locker(path);
        // The uncommitted insert inside the exclusive transaction keeps the lock held. When locker
        // closes at the end of the block, the transaction is rolled back and the lock released.
        ASSERT_TRUE(locker.Exec("BEGIN EXCLUSIVE; INSERT INTO panes VALUES(999, x'', x'')"));
        results::StoreOptions options;
        options.busyTimeoutMs = 200;
        SqliteRunStore store(path, options);
        const results::OpenStatus open = store.Open();
        ASSERT_TRUE(open.ok) << open.message;  // queries still work meanwhile
        EXPECT_EQ(open.imported, 0);
        // All three files are counted as left over and are still on disk.
        EXPECT_EQ(open.pendingLeft, 3);
        EXPECT_NE(open.message.find("3 runs in " + store.PendingFolder() +
                                    " could not be imported yet (database is locked)."),
                  std::string::npos)
            << open.message;
        EXPECT_EQ(ListDir(store.PendingFolder()).size(), 3u);
    }
    SqliteRunStore store(path);
    const results::OpenStatus open = store.Open();
    // With no lock, a fresh Open imports all three and each run can be shown.
    EXPECT_EQ(open.imported, 3);
    EXPECT_EQ(open.pendingLeft, 0);
    for (const RunRecord& r : runs) {
        RunRecord back;
        EXPECT_TRUE(store.Show(r.runId, &back).ok);
    }
}

// A .json file that does not parse is renamed with .bad appended and reported once. Files without
// the .json extension are left as they are, and valid files next to a bad one still import.
TEST(SqliteStore, APendingFileThatHoldsNoRecordIsSetAsideOnce) {
    TempDir dir;
    const std::string path = dir / "history.db";
    const std::string folder = path + ".pending";
    ::mkdir(folder.c_str(), 0700);
    const std::string bad = folder + "/01234567-89ab-4cde-8f01-23456789abcd.json";
    WriteFile(bad, "{ truncated");
    WriteFile(folder + "/notes.txt", "left alone");
    const RunRecord good = MakeRun(3, kT0);
    WriteFile(folder + "/" + good.runId + ".json", results::ToJsonText(good));

    SqliteRunStore store(path);
    const results::OpenStatus open = store.Open();
    ASSERT_TRUE(open.ok);
    EXPECT_EQ(open.imported, 1);
    EXPECT_NE(open.message.find("renamed *.bad"), std::string::npos) << open.message;
    EXPECT_EQ(ListDir(folder), (std::vector<std::string>{
                                   "01234567-89ab-4cde-8f01-23456789abcd.json.bad", "notes.txt"}));
    SqliteRunStore again(path);
    // The renamed file is not picked up again, so the second Open has nothing to say.
    EXPECT_TRUE(again.Open().message.empty());
}

// When the run can be neither stored nor kept as a pending file, or the record itself cannot be
// kept, Write returns kLost with exit code 3. It also hands back the record as JSON so the caller
// can still save it.
TEST(SqliteStore, WhenNothingCanBeWrittenTheCallerGetsTheRecordAndExitCode3) {
    struct Case {
        const char* name;
        // The returned path can run through a regular file, so neither the database nor its
        // pending folder can be created.
        std::function<std::string(const TempDir&)> prepare;  // returns the store path
        bool readOnly;
        std::function<void(RunRecord&)> spoil;  // what makes the record itself unkeepable
        const char* said;
    };
    // Cases that only change the record use an ordinary store path.
    const auto plainStore = [](const TempDir& d) { return d / "history.db"; };
    const Case cases[] = {
        {"store under a regular file",
         [](const TempDir& d) {
             WriteFile(d / "plain", "x");
             return d / "plain/history.db";
         },
         false, nullptr, "nor could it be kept beside it"},
        {"pending folder taken by a file",
         [](const TempDir& d) {
             WriteFile(d / "history.db.pending", "x");
             return d / "history.db";
         },
         true, nullptr, "nor could it be kept beside it"},
        // The next start would set such a file aside: it is never written.
        {"a record larger than a pending file may be", plainStore, true,
         [](RunRecord& r) { r.output.assign(results::kMaxPendingBytes, 'x'); },
         "the record is larger than 4194304 bytes"},
        {"a time beyond the calendar", plainStore, false,
         [](RunRecord& r) { r.endedMs = results::kLastUnixMs + 1; },
         "The run record's ended_ms 253402300800000 is out of range; it was not kept."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SqliteRunStore store(c.prepare(dir));
        // The result is not checked: in the first case Open fails, and Write is still expected to
        // report the loss.
        store.Open();
        if (c.readOnly) {
            ASSERT_TRUE(store.Execute("PRAGMA query_only=1"));
        }
        RunRecord r = FullRun(8, kT0);
        if (c.spoil) {
            c.spoil(r);
        }
        const WriteStatus w = store.Write(r);
        EXPECT_EQ(w.kind, WriteStatus::kLost);
        EXPECT_EQ(w.ExitCode(), 3);
        EXPECT_EQ(w.message.find('\n'), std::string::npos) << w.message;
        EXPECT_NE(w.message.find(c.said), std::string::npos) << w.message;
        // A lost run must leave no pending file behind.
        EXPECT_FALSE(Exists(store.PendingFolder() + "/" + r.runId + ".json"));
        // w.json must equal the record's own JSON even when the record could not be kept.
        const json back = json::parse(w.json);
        EXPECT_EQ(back, results::ToJson(r));
        if (!c.spoil) {
            ExpectSameRecord(results::RecordFromJson(back), r);
        }
    }
}

}  // namespace
}  // namespace veltro::testing
