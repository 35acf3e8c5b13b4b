// The shared store as a station uses it: runs land whole and come back as
// the local store gives them, its answers to history, show and yield are the
// local store's, each run is there exactly once whatever failed when, and a
// store that cannot take a run says why without showing a password.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "history_fixtures.h"
#include "results/format.h"
#include "results/json.h"
#include "results/report_text.h"
#include "results/sqlite_store.h"
#include "share/schema.h"
#include "share/share_store.h"
#include "share_fixtures.h"
#include "support/child_process.h"

namespace veltro::testing {
namespace {

using results::HistoryFilter;
using results::HistoryRow;
using results::RunRecord;
using results::SqliteRunStore;
using results::WriteStatus;
using results::YieldReport;
using share::ShareStore;
using share::UploadStatus;

constexpr int64_t kT0 = 1765540800000;  // 2025-12-12 12:00 UTC
// 60 × 60 × 1000 ms. A run built at kT0 + n * kHour starts n hours after kT0, so a negative n lies
// before any period asked "since kT0".
constexpr int64_t kHour = 3600000;

// Each test gets its own database (db_), a fresh SQLite store in a temporary folder, and a
// ShareStore that connects as the station role. Members are built in declaration order, so db_ and
// dir_ exist before local_ and share_ use them.
class ShareStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each step stops the test if it fails. The schema and grants come from the administrator
        // before the local store opens.
        ASSERT_TRUE(db_.ok());
        ASSERT_TRUE(db_.InitAndGrant());
        ASSERT_TRUE(local_.Open().ok);
    }

    // Into both stores, as a station keeps it and then uploads it.
    void Keep(const RunRecord& r) {
        // Both stores must take the run as new, so a test must not pass the same run to Keep
        // twice. A second Keep of one run would find the local write not stored and the upload
        // alreadyThere.
        ASSERT_EQ(local_.Write(r).kind, WriteStatus::kStored);
        const UploadStatus u = share_.Upload(r);
        ASSERT_EQ(u.kind, UploadStatus::kUploaded) << u.message;
        EXPECT_FALSE(u.alreadyThere);
        EXPECT_TRUE(u.message.empty());
    }

    // These counts go through the administrator's connection, not through the store under test.
    int64_t Runs() { return db_.Count("SELECT count(*) FROM veltro.runs"); }
    int64_t Readings() { return db_.Count("SELECT count(*) FROM veltro.readings"); }
    int64_t Diagnoses() { return db_.Count("SELECT count(*) FROM veltro.diagnoses"); }

    TestDatabase db_{FixtureServer()};
    veltro::test::TempDir dir_{"veltro-share"};
    SqliteRunStore local_{dir_ / "history.db"};
    ShareStore share_{db_.Station()};
};

// Turns a row into one line holding every field the tests compare, so a mismatch prints as a plain
// string difference. Each test adds two letters: s or - for selected, then P, F, or ? when there
// is no verdict. For example, a selected test that passed gives "sP", and an unselected one with
// no verdict gives "-?".
std::string Describe(const HistoryRow& r) {
    std::string s = r.runId + " " + std::to_string(r.startedMs) + " " +
                    std::to_string(r.durationMs) + " " + std::to_string(r.ccbId) + " " + r.station +
                    " " + r.operatorName + (r.interrupted ? " stopped" : "");
    for (int i = 0; i < veltro::engine::kTestCount; ++i) {
        s += std::string(" ") + (r.selected[i] ? "s" : "-") +
             (r.verdicts[i] ? (*r.verdicts[i] ? "P" : "F") : "?");
    }
    return s;
}

std::vector<std::string> Describe(const std::vector<HistoryRow>& rows) {
    std::vector<std::string> out;
    for (const HistoryRow& r : rows) {
        out.push_back(Describe(r));
    }
    return out;
}

// The formatted table is compared first, then the raw counts, so a difference that formatting
// hides still fails. failingTexts are compared index by index, so both stores must list the texts
// in the same order. The size ASSERT keeps the loop within the shorter list.
void ExpectSameYield(const YieldReport& got, const YieldReport& want, const std::string& what) {
    // The table shows every count and every retested board.
    EXPECT_EQ(results::FormatYield(got), results::FormatYield(want)) << what;
    EXPECT_EQ(got.runs, want.runs) << what;
    EXPECT_EQ(got.boards, want.boards) << what;
    EXPECT_EQ(got.firstPassPassed, want.firstPassPassed) << what;
    ASSERT_EQ(got.failingTexts.size(), want.failingTexts.size()) << what;
    for (size_t i = 0; i < got.failingTexts.size(); ++i) {
        EXPECT_EQ(got.failingTexts[i].text, want.failingTexts[i].text) << what;
        EXPECT_EQ(got.failingTexts[i].runs, want.failingTexts[i].runs) << what;
    }
}

TEST_F(ShareStoreTest, WholeRunsComeBackAsTheLocalStoreGivesThem) {
    std::vector<RunRecord> runs;
    RunRecord full = FullRun(1234, kT0);
    // A NaN, an infinity, and a value that needs all 17 significant digits to come back as the
    // same double.
    full.readings[10].value = std::nan("");
    full.readings[11].value = std::numeric_limits<double>::infinity();
    full.readings[12].value = 5.0010000000000003;
    // The explicit length 9 keeps the string going past its NUL. It also carries a byte that is
    // not valid UTF-8, a backslash-N and a tab.
    full.output += std::string("\xFF\x00tail\\N\t", 9);  // bytes of any kind survive
    // The explicit length keeps the text past its embedded NUL, so the bytes after it must survive
    // too.
    full.diagnoses.push_back({3, 130, 2, std::string("tab\there\\ and \xE9\x00\r\n", 17)});
    full.exitCode = 1;
    full.port = {"secondary", "/dev/ttyUSB0", 'd', 17};
    runs.push_back(full);
    // Board id -1, as for a run without identifier, and stopped (the last argument). Its error
    // text and exit code 130 go along with it.
    RunRecord stopped = MakeRun(-1, kT0 + kHour, 0x1F, 0x03, true);
    stopped.error = "Port tcp 127.0.0.1:1 cannot be opened";
    stopped.exitCode = 130;
    // A non-ASCII UTF-8 name with an apostrophe, which a quoted SQL literal would have to escape.
    stopped.operatorName = "Zo\xC3\xAB O'Brien";
    runs.push_back(stopped);
    // No test selected and no output: the empty cases of both.
    RunRecord none = MakeRun(55, kT0 + 2 * kHour, 0x00, 0x00);
    none.output.clear();
    runs.push_back(none);

    for (const RunRecord& r : runs) {
        Keep(r);
    }
    for (const RunRecord& r : runs) {
        // The full id and its first 8 and 20 characters. Each prefix matches only this run here,
        // so both stores must resolve it to the same record.
        for (const std::string& key : {r.runId, r.runId.substr(0, 8), r.runId.substr(0, 20)}) {
            RunRecord fromShare, fromLocal;
            const results::QueryResult q = share_.Show(key, &fromShare);
            ASSERT_TRUE(q.ok) << q.error;
            ASSERT_TRUE(local_.Show(key, &fromLocal).ok);
            // The JSON form carries every field.
            EXPECT_EQ(results::ToJson(fromShare), results::ToJson(fromLocal)) << key;
            // Compared with the record written as well, so a loss that both stores shared would
            // still fail.
            EXPECT_EQ(results::ToJson(fromShare), results::ToJson(r)) << key;
            EXPECT_EQ(fromShare.output, r.output);
            EXPECT_EQ(results::ReportText(fromShare), results::ReportText(fromLocal));
            EXPECT_EQ(results::FormatShow(fromShare), results::FormatShow(fromLocal));
        }
    }
    RunRecord back;
    ASSERT_TRUE(share_.Show(full.runId, &back).ok);
    // NaN is unequal to itself, so EXPECT_EQ cannot check it and isnan is used instead.
    EXPECT_TRUE(std::isnan(back.readings[10].value));
    EXPECT_EQ(back.readings[11].value, std::numeric_limits<double>::infinity());
    EXPECT_EQ(back.readings[12].value, 5.0010000000000003);
    EXPECT_EQ(back.diagnoses.back().text, full.diagnoses.back().text);
    EXPECT_EQ(results::ReportText(back), results::ReportText(full));
}

TEST_F(ShareStoreTest, ShowTakesWhatTheLocalStoreTakes) {
    // The two ids differ only in their last digit, so any prefix up to that digit names both runs.
    RunRecord a = MakeRun(1, kT0), b = MakeRun(2, kT0 + 1);
    a.runId = "0000aaaa-0000-4000-8000-000000000001";
    b.runId = "0000aaaa-0000-4000-8000-000000000002";
    Keep(a);
    Keep(b);
    struct Case {
        const char* key;
        int ccb;  // 0: no run
        const char* says;
    };
    // Traces: the upper-case id still finds run 1. "0000aaaa" and "0000aaaa-" match both runs.
    // "0000aaaa0" matches neither, since both ids have a dash in the ninth place. 37 characters,
    // the SQL-looking text and the empty key are refused as no run id at all. The "ffff" error
    // also carries the store's host= part.
    const Case cases[] = {
        {"0000aaaa-0000-4000-8000-000000000002", 2, ""},
        {"0000AAAA-0000-4000-8000-000000000001", 1, ""},
        {"0000aaaa", 0, "names more than one run"},
        {"0000aaaa-", 0, "names more than one run"},
        {"ffff", 0, "no run ffff in host="},
        {"0000aaaa0", 0, "no run"},
        {"0000aaaa-0000-4000-8000-0000000000013", 0, "is no run id"},
        {"x'; DROP TABLE veltro.runs; --", 0, "is no run id"},
        {"", 0, "is no run id"},
    };
    // For each key the share store must agree with the local one on success. The ccb field says
    // which run is expected, or 0 for none. A failure must contain the expected phrase.
    for (const Case& c : cases) {
        RunRecord fromShare, fromLocal;
        const results::QueryResult q = share_.Show(c.key, &fromShare);
        EXPECT_EQ(q.ok, local_.Show(c.key, &fromLocal).ok) << c.key;
        EXPECT_EQ(q.ok, c.ccb != 0) << c.key << ": " << q.error;
        if (q.ok) {
            EXPECT_EQ(fromShare.ccbId, c.ccb) << c.key;
        } else {
            EXPECT_NE(q.error.find(c.says), std::string::npos) << c.key << ": " << q.error;
        }
    }
    // The SQL-looking key left both runs in place.
    EXPECT_EQ(Runs(), 2);
}

// Runs of two stations: boards passing at once, retested (board 2 on the
// other bench), partial, stopped, without identifier, and one before the
// period; diagnosis texts in the failed ones.
std::vector<RunRecord> LineOfRuns() {
    const std::string textA = "ZAR sheet2: J2, IC7.\r\n";
    const std::string textB = "Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n";
    const std::string textC = "Software crash problem.\r\n";
    std::vector<RunRecord> runs;
    // selected and passed are the bit sets MakeRun takes. 0x1F runs are complete and 0x0F runs are
    // the partial ones. Every diagnosis gets the same fixed leading fields and only its text
    // varies.
    auto add = [&](const char* station, int ccb, int hour, uint8_t selected, uint8_t passed,
                   bool stopped, std::vector<std::string> texts = {}) {
        RunRecord r = MakeRun(ccb, kT0 + hour * kHour, selected, passed, stopped);
        r.station = station;
        for (const std::string& t : texts) {
            r.diagnoses.push_back({1, 122, -1, t});
        }
        runs.push_back(r);
    };
    // Hour -5: the run before the period, which any query since kT0 leaves out.
    add("bench-1", 5, -5, 0x1F, 0x1D, false, {textC});
    add("bench-1", 1, 1, 0x1F, 0x1F, false);
    add("bench-1", 2, 2, 0x1F, 0x1D, false, {textA});
    add("bench-2", 2, 3, 0x1F, 0x1F, false);
    add("bench-2", 3, 4, 0x0F, 0x0F, false);
    add("bench-2", 3, 5, 0x1F, 0x1B, false, {textA, textA, textB});
    add("bench-1", 3, 6, 0x1F, 0x1B, false, {textA});
    add("bench-2", 3, 7, 0x1F, 0x1F, false);
    // Board 4 is stopped with two tests passed, then passes on bench-2 at hour 9.
    add("bench-1", 4, 8, 0x1F, 0x03, true);
    add("bench-2", 4, 9, 0x1F, 0x1F, false);
    // Board id -1: the run without identifier, which counts as a run but names no board.
    add("bench-2", -1, 10, 0x1F, 0x0F, false, {textB});
    add("bench-1", 5, 11, 0x1F, 0x1F, false);
    return runs;
}

// Every history filter, yield period and board summary is asked of both stores, and the answers
// must match line for line.
TEST_F(ShareStoreTest, HistoryYieldAndBoardsAnswerAsTheLocalStore) {
    std::vector<RunRecord> runs = LineOfRuns();
    // Uploaded out of order: the answers go by start time.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        Keep(*it);
    }
    struct Case {
        const char* name;
        HistoryFilter filter;
    };
    // Filter fields in order are board, since, failed only, and limit, where 0 means no limit (the
    // "all" case returns every run). "board 3 failed since" starts one millisecond after board 3's
    // hour-5 failure, so only its hour-6 failure is left.
    const Case cases[] = {
        {"all", {}},
        {"board 3", {3, std::nullopt, false, 0}},
        {"since", {std::nullopt, kT0 + 4 * kHour, false, 0}},
        {"failed", {std::nullopt, std::nullopt, true, 0}},
        {"board 3 failed since", {3, kT0 + 5 * kHour + 1, true, 0}},
        {"limit", {std::nullopt, std::nullopt, false, 3}},
        {"unknown board", {99, std::nullopt, false, 0}},
    };
    for (const Case& c : cases) {
        std::vector<HistoryRow> fromShare, fromLocal;
        const results::QueryResult q = share_.History(c.filter, &fromShare);
        ASSERT_TRUE(q.ok) << c.name << ": " << q.error;
        ASSERT_TRUE(local_.History(c.filter, &fromLocal).ok);
        EXPECT_EQ(Describe(fromShare), Describe(fromLocal)) << c.name;
        EXPECT_EQ(results::FormatHistory(fromShare), results::FormatHistory(fromLocal)) << c.name;
    }
    std::vector<HistoryRow> all;
    ASSERT_TRUE(share_.History({}, &all).ok);
    EXPECT_EQ(all.size(), runs.size());

    // No period, kT0 (which drops the hour -5 run), mid-line at hour 6, and hour 99, which is
    // after every run and so gives an empty yield.
    for (const std::optional<int64_t>& since :
         {std::optional<int64_t>(), std::optional<int64_t>(kT0),
          std::optional<int64_t>(kT0 + 6 * kHour), std::optional<int64_t>(kT0 + 99 * kHour)}) {
        YieldReport fromShare, fromLocal;
        const results::QueryResult q = share_.Yield(since, &fromShare);
        ASSERT_TRUE(q.ok) << q.error;
        ASSERT_TRUE(local_.Yield(since, &fromLocal).ok);
        ExpectSameYield(fromShare, fromLocal, since ? results::IsoUtc(*since) : "all");
    }
    YieldReport y;
    ASSERT_TRUE(share_.Yield(kT0, &y).ok);
    EXPECT_EQ(y.boards, 5);  // the set is not empty of what yield counts
    EXPECT_EQ(y.retested.size(), 2u);

    // Boards run once, retested, with a run before the period, unknown (42) and unidentified (-1).
    // Each is asked with and without runs[7], board 3's hour-7 pass, left out of the summary.
    for (int ccb : {1, 2, 3, 5, 42, -1}) {
        for (const std::string& except : {std::string(), runs[7].runId}) {
            results::BoardHistory fromShare, fromLocal;
            ASSERT_TRUE(share_.BoardSummary(ccb, &fromShare, except).ok);
            ASSERT_TRUE(local_.BoardSummary(ccb, &fromLocal, except).ok);
            EXPECT_EQ(fromShare.earlierRuns, fromLocal.earlierRuns) << ccb;
            EXPECT_EQ(fromShare.lastFailedMs, fromLocal.lastFailedMs) << ccb;
        }
    }
}

TEST_F(ShareStoreTest, OneStationsRunsAndEachStationsPartOfTheYield) {
    const std::vector<RunRecord> runs = LineOfRuns();
    // This store holds only bench-2's runs, as that station's own store would.
    SqliteRunStore bench2(dir_ / "bench-2.db");
    ASSERT_TRUE(bench2.Open().ok);
    for (const RunRecord& r : runs) {
        Keep(r);
        if (r.station == "bench-2") {
            ASSERT_EQ(bench2.Write(r).kind, WriteStatus::kStored);
        }
    }
    // One station's runs are what its own store would hold.
    std::vector<HistoryRow> fromShare, fromLocal;
    ASSERT_TRUE(share_.History({}, "bench-2", &fromShare).ok);
    ASSERT_TRUE(bench2.History({}, &fromLocal).ok);
    EXPECT_EQ(Describe(fromShare), Describe(fromLocal));
    // bench-2 has six runs in the line, including the partial run and the run without identifier.
    EXPECT_EQ(fromShare.size(), 6u);
    ASSERT_TRUE(share_.History({3, std::nullopt, true, 0}, "bench-1", &fromShare).ok);
    ASSERT_EQ(fromShare.size(), 1u);
    EXPECT_EQ(fromShare[0].runId, runs[6].runId);
    // An unknown station gives an empty answer, not an error.
    ASSERT_TRUE(share_.History({}, "bench-9", &fromShare).ok);
    EXPECT_TRUE(fromShare.empty());

    YieldReport one, own;
    // nullptr: no per-station breakdown is asked for.
    ASSERT_TRUE(share_.Yield(kT0, "bench-2", &one, nullptr).ok);
    ASSERT_TRUE(bench2.Yield(kT0, &own).ok);
    ExpectSameYield(one, own, "bench-2");

    // Each station's line is the yield of its runs alone: bench-1 ran
    // boards 1, 2, 3 and 5 complete, and passed 1 and 5 first; bench-2
    // passed board 2 (which bench-1 failed) and 4, and failed 3.
    YieldReport line;
    std::vector<share::StationYield> stations;
    // An empty station name asks for the whole line plus one StationYield per station, listed by
    // name.
    ASSERT_TRUE(share_.Yield(kT0, "", &line, &stations).ok);
    ASSERT_EQ(stations.size(), 2u);
    // Runs count stopped, partial and unidentified runs, while boards count only complete ones.
    // That gives bench-1 5 runs and 4 boards, and bench-2 6 runs and 3 boards. The table below
    // shows 2 of 4 as 50.0 % and 2 of 3 as 66.7 %.
    const share::StationYield want[] = {{"bench-1", 5, 4, 2}, {"bench-2", 6, 3, 2}};
    for (size_t i = 0; i < 2; ++i) {
        const share::StationYield& s = stations[i];
        EXPECT_EQ(s.station, want[i].station);
        EXPECT_EQ(s.runs, want[i].runs) << s.station;
        EXPECT_EQ(s.boards, want[i].boards) << s.station;
        EXPECT_EQ(s.firstPassPassed, want[i].firstPassPassed) << s.station;
        YieldReport alone;
        ASSERT_TRUE(share_.Yield(kT0, s.station, &alone, nullptr).ok);
        EXPECT_EQ(s.runs, alone.runs) << s.station;
        EXPECT_EQ(s.boards, alone.boards) << s.station;
        EXPECT_EQ(s.firstPassPassed, alone.firstPassPassed) << s.station;
    }
    EXPECT_EQ(line.boards, 5);
    EXPECT_EQ(share::FormatStationYield(stations),
              "\nBy station (the yield of its own runs)\n"
              "  STATION                 RUNS  BOARDS  FIRST-PASS YIELD\n"
              "  bench-1                    5       4  50.0 %\n"
              "  bench-2                    6       3  66.7 %\n");
    // An empty list prints nothing, not even the heading.
    EXPECT_EQ(share::FormatStationYield({}), "");
}

TEST_F(ShareStoreTest, ASecondUploadChangesNothing) {
    const RunRecord r = FullRun(9, kT0);
    Keep(r);
    const int64_t readings = Readings();
    EXPECT_EQ(readings, static_cast<int64_t>(r.readings.size()));
    // The upload time is kept as text so it can be compared exactly at the end, which shows that
    // the later uploads never rewrote the row.
    const std::string uploaded =
        db_.Sql("SELECT uploaded::text FROM veltro.runs WHERE run_id = $1", {r.runId}).Text(0, 0);
    for (int i = 0; i < 2; ++i) {
        const UploadStatus again = share_.Upload(r);
        EXPECT_EQ(again.kind, UploadStatus::kUploaded);
        EXPECT_TRUE(again.alreadyThere);
    }
    // From another station's store too, with its id in capitals.
    RunRecord shouted = r;
    for (char& c : shouted.runId) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ShareStore other(db_.Station());
    EXPECT_TRUE(other.Upload(shouted).alreadyThere);
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(Readings(), readings);
    // FullRun carries two diagnoses, stored once.
    EXPECT_EQ(Diagnoses(), 2);
    EXPECT_EQ(
        db_.Sql("SELECT uploaded::text FROM veltro.runs WHERE run_id = $1", {r.runId}).Text(0, 0),
        uploaded);
}

// A server of its own, so that it can be stopped before a run and killed in
// the middle of an upload; the hook holds the upload between its readings
// and COMMIT, so the kill lands there every time.
TEST(ShareStoreFailures, EveryRunGoesExactlyOnceWhateverStoppedTheServer) {
    // A PrivateServer so this test can halt and restart it without touching the fixture's shared
    // server.
    PrivateServer server;
    ASSERT_TRUE(server.ok());
    TestDatabase db(server.folder());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.InitAndGrant());

    bool killInUpload = false;
    bool killed = false;
    share::ShareOptions options;
    // killInUpload arms the hook for one upload only and is cleared inside it, so the retries
    // later pass through the hook without harm. killed records whether Halt worked, so a failure
    // can be told apart from a missed kill.
    options.beforeCommit = [&] {
        if (killInUpload) {
            killInUpload = false;
            killed = server.Halt();
        }
    };
    ShareStore store(db.Station(), options);
    const RunRecord before = FullRun(1, kT0);
    const RunRecord during = FullRun(2, kT0 + kHour);

    // Stopped before the run.
    ASSERT_TRUE(server.Halt());
    // With the server down, the upload waits rather than failing for good, and the reason is
    // reported as unreachable.
    UploadStatus u = store.Upload(before);
    EXPECT_EQ(u.kind, UploadStatus::kWaiting);
    EXPECT_EQ(u.reason, UploadStatus::kUnreachable);
    EXPECT_NE(u.message.find("cannot be reached"), std::string::npos) << u.message;
    EXPECT_STREQ(share::ReasonText(u.reason), "server down");
    ASSERT_TRUE(server.Restart());

    // Killed between the readings and COMMIT.
    killInUpload = true;
    // The hook halts the server after the readings are sent and before COMMIT, so the upload sees
    // its connection drop.
    u = store.Upload(during);
    ASSERT_TRUE(killed) << u.message;
    EXPECT_EQ(u.kind, UploadStatus::kWaiting);
    EXPECT_EQ(u.reason, UploadStatus::kUnreachable) << u.message;
    EXPECT_NE(u.message.find("could not take run " + during.runId), std::string::npos) << u.message;
    ASSERT_TRUE(server.Restart());
    // After the restart nothing of the killed upload remains: no run and no readings.
    EXPECT_EQ(db.Count("SELECT count(*) FROM veltro.runs"), 0);
    EXPECT_EQ(db.Count("SELECT count(*) FROM veltro.readings"), 0);

    // The retries bring each run once, and whole.
    for (int pass = 0; pass < 2; ++pass) {
        for (const RunRecord* r : {&before, &during}) {
            u = store.Upload(*r);
            EXPECT_EQ(u.kind, UploadStatus::kUploaded) << u.message;
            EXPECT_EQ(u.alreadyThere, pass == 1);
        }
    }
    EXPECT_EQ(db.Count("SELECT count(*) FROM veltro.runs"), 2);
    EXPECT_EQ(db.Count("SELECT count(*) FROM veltro.readings"),
              static_cast<int64_t>(before.readings.size() + during.readings.size()));
    // 4 is two diagnoses for each FullRun.
    EXPECT_EQ(db.Count("SELECT count(*) FROM veltro.diagnoses"), 4);

    // Restarted while the station's connection lay idle: the next run goes
    // at once, on a fresh connection.
    ASSERT_TRUE(server.Halt());
    ASSERT_TRUE(server.Restart());
    // The store's old connection died with the restart. The upload must still succeed within this
    // one call, rather than come back waiting.
    const RunRecord after = MakeRun(3, kT0 + 2 * kHour);
    u = store.Upload(after);
    EXPECT_EQ(u.kind, UploadStatus::kUploaded) << u.message;
    EXPECT_FALSE(u.alreadyThere);
    EXPECT_EQ(db.Count("SELECT count(*) FROM veltro.runs"), 3);
}

TEST_F(ShareStoreTest, AStationThatDiesInAnUploadLeavesNothingHalfStored) {
    const RunRecord r = FullRun(3, kT0);
    // The child runs its own ShareStore and ends in the hook with exit code 9 before COMMIT.
    // RunInChild gives back that code.
    const int code = veltro::test::RunInChild([&] {
        share::ShareOptions options;
        options.beforeCommit = [] { ::_exit(9); };
        ShareStore dying(db_.Station(), options);
        dying.Upload(r);
        return 1;  // the hook never ran
    });
    // Code 9 proves the child died inside the hook, so the empty count that follows is about an
    // interrupted upload.
    ASSERT_EQ(code, 9);
    EXPECT_EQ(Runs(), 0);
    // The parent's upload then stores the run as new, with every reading.
    const UploadStatus u = share_.Upload(r);
    EXPECT_EQ(u.kind, UploadStatus::kUploaded) << u.message;
    EXPECT_FALSE(u.alreadyThere);
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(Readings(), static_cast<int64_t>(r.readings.size()));
}

constexpr int kStations = 8;
// 8 × 10 = 80 runs. Each is uploaded twice, by its owner and by the station before it.
constexpr int kRunsEach = 10;

// The station goes in the first eight hex digits and the run in the last twelve, so every id is
// distinct and shaped like a UUID. For example, station 3, run 7 gives
// "00000003-0000-4000-8000-000000000007".
std::string RunIdOf(int station, int run) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", station, run);
    return id;
}

RunRecord RunOf(int station, int run) {
    // Board id station × 100 + run, with runs one minute apart.
    RunRecord r = FullRun(station * 100 + run, kT0 + run * 60000);
    r.runId = RunIdOf(station, run);
    r.station = "bench-" + std::to_string(station);
    return r;
}

// Eight stations upload at once, each its own ten runs and its neighbour's
// (as a retry after a lost answer would): every run lands once, whole.
TEST_F(ShareStoreTest, EightStationsAtOnceStoreEachRunOnce) {
    // A start gate: each child blocks in read until the parent has closed both ends, and then the
    // read returns at once in every child, so all stations start together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int s = 0; s < kStations; ++s) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            // The child closes its own write end first, or the read would never see end of file.
            // alarm(100) then ends a hung child with a signal, before the parent's 110-second
            // deadline.
            char byte;
            (void)!::read(go[0], &byte, 1);  // returns when the parent lets all go
            ::alarm(100);
            ShareStore station(db_.Station());
            int fresh = 0;
            for (int run = 0; run < kRunsEach; ++run) {
                // (s + 1) % kStations makes station 7's neighbour station 0, so every run has
                // exactly two uploaders.
                for (int owner : {s, (s + 1) % kStations}) {
                    const UploadStatus u = station.Upload(RunOf(owner, run));
                    if (u.kind != UploadStatus::kUploaded) {
                        std::fprintf(stderr, "%s\n", u.message.c_str());
                        ::_exit(100);
                    }
                    // The count of runs this child stored as new is its exit status, at most 20.
                    // The failure code 100 is above that range.
                    fresh += u.alreadyThere ? 0 : 1;
                }
            }
            ::_exit(fresh);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);

    // WNOHANG polling lets a stuck child be killed at the deadline instead of blocking the wait.
    int fresh = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(110);
    for (pid_t pid : pids) {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A child still running at the deadline is killed and reaped so no process is left behind.
        if (done != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "station " << pid << " did not finish";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "station ended by signal " << WTERMSIG(status);
        // A status above 20 can only be the 100 a child exits with when an upload came back not
        // uploaded.
        EXPECT_LE(WEXITSTATUS(status), 2 * kRunsEach) << "a station's upload waited";
        fresh += WEXITSTATUS(status);
    }
    // Of the two uploads of each run, exactly one stored it.
    EXPECT_EQ(fresh, kStations * kRunsEach);
    EXPECT_EQ(Runs(), kStations * kRunsEach);
    // Counts the runs that have exactly FullRun's number of readings, so a run stored in part
    // would lower the total.
    const int64_t each = static_cast<int64_t>(RunOf(0, 0).readings.size());
    EXPECT_EQ(db_.Count("SELECT count(*) FROM (SELECT run_id FROM veltro.readings"
                        " GROUP BY run_id HAVING count(*) = $1) whole",
                        {each}),
              kStations * kRunsEach);
    EXPECT_EQ(Diagnoses(), 2 * kStations * kRunsEach);
    // Each run must be stored once and under its owner's station, even when the neighbour's upload
    // was the one that stored it.
    for (int s = 0; s < kStations; ++s) {
        for (int run = 0; run < kRunsEach; ++run) {
            EXPECT_EQ(
                db_.Count("SELECT count(*) FROM veltro.runs WHERE run_id = $1 AND station = $2",
                          {RunIdOf(s, run), "bench-" + std::to_string(s)}),
                1)
                << s << "/" << run;
        }
    }
}

TEST_F(ShareStoreTest, AStoreThatCannotTakeARunSaysWhyAndNeverShowsThePassword) {
    // Every string below holds a password: the station's own, or a wrong one.
    const std::string wrong = "Zq8-wr0ng-Pw";
    const std::string right = TestDatabase::kStationPassword;
    const std::string folder = FixtureServer();
    // An empty folder has no server socket, so a connection there finds no server at all.
    veltro::test::TempDir empty("veltro-share");
    // noSchema gets no InitShare. noGrants gets the schema from the administrator, but no grants
    // for its station role.
    TestDatabase noSchema(folder);
    ASSERT_TRUE(noSchema.ok());
    TestDatabase noGrants(folder);
    ASSERT_TRUE(noGrants.ok());
    ASSERT_TRUE(share::InitShare(noGrants.Admin()).ok);
    struct Case {
        const char* what;
        std::string conninfo;
        UploadStatus::Reason reason;
        const char* says;
    };
    // The missing-database case uses the URI form, so the password must be hidden in that shape as
    // well as in key=value form.
    const Case cases[] = {
        {"refused credentials", Conninfo(folder, db_.role(), db_.name(), wrong),
         UploadStatus::kRefused, "password authentication failed for user"},
        {"a missing database",
         "postgresql://" + db_.role() + ":" + right + "@/no_such_db?host=" + folder,
         UploadStatus::kRefused, "database \"no_such_db\" does not exist"},
        {"no server", Conninfo(empty.path(), db_.role(), db_.name(), right),
         UploadStatus::kUnreachable, "cannot be reached"},
        {"no schema yet", noSchema.Station(), UploadStatus::kNoSchema, "has no schema yet"},
        {"no grants", noGrants.Station(), UploadStatus::kRefused,
         "permission denied for schema veltro"},
        {"no run id", db_.Station(), UploadStatus::kBadRecord, "no valid run id"},
    };
    for (const Case& c : cases) {
        ShareStore store(c.conninfo);
        RunRecord r = MakeRun(1, kT0);
        // Only the bad-record case changes the run. It goes to db_ with a valid station conninfo,
        // so only the id can be refused.
        if (c.reason == UploadStatus::kBadRecord) {
            r.runId = "run-1";
        }
        const UploadStatus u = store.Upload(r);
        EXPECT_EQ(u.kind, UploadStatus::kWaiting) << c.what;
        EXPECT_EQ(u.reason, c.reason) << c.what << ": " << u.message;
        EXPECT_NE(u.message.find(c.says), std::string::npos) << c.what << ": " << u.message;
        // For every failing case, Write reports the run as pending.
        const WriteStatus w = store.Write(r);
        EXPECT_EQ(w.kind, WriteStatus::kPending) << c.what;

        // Gathers every text this store gives, plus InitShare's message for the same conninfo;
        // none may contain either password.
        std::vector<std::string> said = {u.message, store.Name(), w.message};
        std::vector<HistoryRow> rows;
        said.push_back(store.History({}, &rows).error);
        RunRecord shown;
        said.push_back(store.Show("0000", &shown).error);
        YieldReport y;
        said.push_back(store.Yield(std::nullopt, &y).error);
        said.push_back(share::InitShare(c.conninfo).message);
        for (const std::string& text : said) {
            EXPECT_EQ(text.find(wrong), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(text.find(right), std::string::npos) << c.what << ": " << text;
        }
        EXPECT_NE(store.Name().find("***"), std::string::npos) << c.what;
    }
    // No case stored a run in db_, not even the bad record.
    EXPECT_EQ(Runs(), 0);
}

}  // namespace
}  // namespace veltro::testing
