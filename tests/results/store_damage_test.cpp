// Stores that are damaged, altered by hand, another program's, or no file
// at all, and pending folders holding what no run left there: each is
// refused or set aside with its reason, never half read, and never written.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "history_fixtures.h"
#include "results/format.h"
#include "results/json.h"
#include "results/sqlite_store.h"
#include "support/bounded_call.h"
#include "support/child_process.h"

namespace veltro::testing {
namespace {

using nlohmann::json;
using results::OpenStatus;
using results::RunRecord;
using results::SqliteRunStore;
using results::WriteStatus;

constexpr int64_t kT0 = 1765540800000;  // 2025-12-12 12:00 UTC

// Every regular file in a folder with its bytes, and the other names with
// none: what a refusal must leave as it was.
std::map<std::string, std::string> FolderBytes(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : ListDir(dir)) {
        files[name] = test::ReadRegularFile(dir + "/" + name).value_or("<not a file>");
    }
    return files;
}

// ---------------------------------------------------------------------------
// Another program's SQLite file is never adopted.

// Tables named like the history's, but not put there by it.
const std::string kLookAlikeTables =
    "CREATE TABLE runs(x); CREATE TABLE tests(x); CREATE TABLE readings(x); "
    "CREATE TABLE diagnoses(x); CREATE TABLE panes(x); CREATE TABLE diagnosis_texts(x);";

TEST(StoreOwnership, AnotherProgramsFileIsLeftByteForByte) {
    const struct {
        const char* name;
        std::string sql;
        const char* reason;
    } cases[] = {
        {"an address book",
         "CREATE TABLE contacts(name TEXT, phone TEXT); INSERT INTO contacts VALUES('Ann', '555');",
         "not a Veltro history store (application_id 0, user_version 0)"},
        {"another program's newer file", "CREATE TABLE future(x); PRAGMA user_version=9;",
         "not a Veltro history store (application_id 0, user_version 9)"},
        {"look-alike tables under another program's mark",
         kLookAlikeTables + "PRAGMA application_id=1234; PRAGMA user_version=2;",
         "not a Veltro history store (application_id 1234, user_version 2)"},
        {"look-alike tables of no version we made", kLookAlikeTables + "PRAGMA user_version=7;",
         "not a Veltro history store (application_id 0, user_version 7)"},
        {"an empty database that someone numbered", "PRAGMA user_version=5;",
         "not a Veltro history store (application_id 0, user_version 5)"},
        {"ours, from a newer program",
         "CREATE TABLE future(x); PRAGMA user_version=9; PRAGMA application_id=" +
             std::to_string(results::kApplicationId) + ";",
         "schema version 9, newer than this program's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "contacts.db";
        {
            Peer peer(path);
            ASSERT_TRUE(peer.Exec(c.sql));
        }
        const std::map<std::string, std::string> before = FolderBytes(dir.path());
        ASSERT_EQ(before.size(), 1u);

        SqliteRunStore store(path);
        const OpenStatus open = store.Open();
        EXPECT_FALSE(open.ok);
        EXPECT_FALSE(store.IsOpen());
        EXPECT_EQ(open.message.rfind("History store " + path + " cannot be opened: ", 0), 0u)
            << open.message;
        EXPECT_NE(open.message.find(c.reason), std::string::npos) << open.message;
        EXPECT_EQ(FolderBytes(dir.path()), before);  // no WAL switch, no journal, no tables

        SqliteRunStore reader(path);
        EXPECT_FALSE(reader.OpenForQueries().ok);
        EXPECT_EQ(FolderBytes(dir.path()), before);

        // The run goes beside the file, never into it.
        const RunRecord r = MakeRun(1, kT0);
        EXPECT_EQ(store.Write(r).kind, WriteStatus::kPending);
        EXPECT_EQ(test::ReadRegularFile(path), before.begin()->second);
        EXPECT_TRUE(Exists(store.PendingFolder() + "/" + r.runId + ".json"));
    }
}

// A store this program made before it marked its files: the earlier layouts
// are brought up to date and marked, their runs kept.
TEST(StoreOwnership, AStoreMadeBeforeTheMarkIsMarkedAndKeepsItsRuns) {
    TempDir dir;
    const std::string path = dir / "history.db";
    const RunRecord r = FullRun(42, kT0);
    {
        SqliteRunStore store(path);
        ASSERT_TRUE(store.Open().ok);
        ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    }
    {
        // The second layout as the release before the mark left it.
        Peer peer(path);
        ASSERT_TRUE(peer.Exec(
            "PRAGMA application_id=0; PRAGMA user_version=2; DROP INDEX runs_run_id_lower;"));
    }
    SqliteRunStore store(path);
    const OpenStatus open = store.Open();
    ASSERT_TRUE(open.ok) << open.message;
    EXPECT_EQ(store.SchemaVersionOnFile(), results::kSchemaVersion);
    Peer peer(path);
    EXPECT_EQ(peer.Int("PRAGMA application_id"), results::kApplicationId);
    RunRecord back;
    ASSERT_TRUE(store.Show(r.runId, &back).ok);
    EXPECT_EQ(results::ToJson(back), results::ToJson(r));
}

// ---------------------------------------------------------------------------
// A path that names no regular file.

// The store's answers, from a child whose hang an alarm ends.
struct ChildOutcome {
    int code = 0;  // the child's exit code; -signal when it was killed
    std::string lines;
};

ChildOutcome OpenAndWriteInChild(const std::string& path, const std::string& report) {
    ChildOutcome o;
    o.code = test::RunInChild(
        [&] {
            SqliteRunStore store(path);
            const OpenStatus open = store.Open();
            const WriteStatus w = store.Write(MakeRun(7, kT0));
            std::ofstream out(report);
            out << open.ok << "\n" << open.message << "\n" << w.kind << "\n" << w.message << "\n";
            return out ? 0 : 1;
        },
        20);
    o.lines = ReadFile(report);
    return o;
}

TEST(StorePath, ThatIsNoRegularFileIsRefusedAndNothingGoesBesideADevice) {
    const struct {
        const char* name;
        int (*make)(const char* path);
        WriteStatus::Kind write;
    } cases[] = {
        {"a FIFO", [](const char* p) { return ::mkfifo(p, 0600); }, WriteStatus::kLost},
        // A node of its own, like /dev/null, so nothing can land in /dev.
        {"a device", [](const char* p) { return ::mknod(p, S_IFCHR | 0600, ::makedev(1, 3)); },
         WriteStatus::kLost},
        // A folder is a place like any other: the run waits beside it.
        {"a folder", [](const char* p) { return ::mkdir(p, 0700); }, WriteStatus::kPending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, out;
        const std::string path = dir / "history.db";
        if (c.make(path.c_str()) != 0) {
            ASSERT_EQ(errno, EPERM) << "cannot make " << c.name;
            continue;  // no right to make device nodes here
        }
        const ChildOutcome o = OpenAndWriteInChild(path, out / "report");
        ASSERT_EQ(o.code, 0) << "the store hung or crashed on " << c.name;
        std::istringstream lines(o.lines);
        std::string ok, message, kind, written;
        std::getline(lines, ok);
        std::getline(lines, message);
        std::getline(lines, kind);
        std::getline(lines, written);
        EXPECT_EQ(ok, "0");
        EXPECT_EQ(message, "History store " + path + " cannot be opened: it is not a regular file");
        EXPECT_EQ(kind, std::to_string(c.write)) << written;
        std::vector<std::string> left = {"history.db"};
        if (c.write == WriteStatus::kPending) {
            left.push_back("history.db.pending");
        } else {
            EXPECT_NE(written.find("not a regular file"), std::string::npos) << written;
        }
        EXPECT_EQ(ListDir(dir.path()), left);
    }
}

// ---------------------------------------------------------------------------
// Damage and hand edits.

// Overwrites a leaf page in the middle of `table`, as a failing disk would.
void DamageLeafPage(const std::string& path, const std::string& table) {
    int64_t page = 0, pageSize = 0;
    {
        Peer peer(path);
        pageSize = peer.Int("PRAGMA page_size");
        const int64_t leaves = peer.Int("SELECT COUNT(*) FROM dbstat WHERE name = '" + table +
                                        "' AND pagetype = 'leaf'");
        ASSERT_GE(leaves, 3) << table << " is too small to damage in its middle";
        page = peer.Int("SELECT pageno FROM dbstat WHERE name = '" + table +
                        "' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET " +
                        std::to_string(leaves / 2));
    }
    ASSERT_GT(page, 1);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize);
    f << std::string(static_cast<size_t>(pageSize), '\xA5');
    ASSERT_TRUE(f.good());
}

TEST(DamagedStore, EveryQuestionFailsWithThePathInsteadOfAPartAnswer) {
    // Which questions read the damaged page; Show finds a run through the
    // index of ids, whatever page of runs is damaged.
    const struct {
        const char* table;
        std::optional<bool> showFails;
        bool historyFails, yieldFails;
    } cases[] = {
        {"readings", true, false, false},
        {"runs", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        TempDir dir;
        const std::string path = dir / "history.db";
        const RunRecord full = FullRun(1234, kT0);
        {
            SqliteRunStore store(path);
            ASSERT_TRUE(store.Open().ok);
            for (int i = 0; i < 80; ++i) {
                ASSERT_EQ(store.Write(MakeRun(i, kT0 + i)).kind, WriteStatus::kStored);
            }
            ASSERT_EQ(store.Write(full).kind, WriteStatus::kStored);
        }  // the last connection folds the log into the file
        DamageLeafPage(path, c.table);

        SqliteRunStore store(path);
        ASSERT_TRUE(store.OpenForQueries().ok);
        const std::string damaged = "History store " + path + " is damaged: ";
        RunRecord back;
        const results::QueryResult show = store.Show(full.runId, &back);
        if (c.showFails) {
            EXPECT_EQ(!show.ok, *c.showFails) << back.readings.size() << " readings";
        }
        std::vector<results::HistoryRow> rows;
        const results::QueryResult list = store.History({}, &rows);
        EXPECT_EQ(!list.ok, c.historyFails) << rows.size() << " rows";
        results::YieldReport y;
        const results::QueryResult yield = store.Yield(std::nullopt, &y);
        EXPECT_EQ(!yield.ok, c.yieldFails) << y.runs << " runs";
        for (const results::QueryResult* q : {&show, &list, &yield}) {
            if (!q->ok) {
                EXPECT_EQ(q->error.rfind(damaged, 0), 0u) << q->error;
            }
        }
    }
}

TEST(AlteredStore, TellsSQLitesOwnReasonAtTheWriteAndAtEachLaterStart) {
    TempDir dir;
    const std::string path = dir / "history.db";
    const RunRecord r = MakeRun(5, kT0);
    const std::string reason = "(table runs has no column named operator)";
    {
        SqliteRunStore store(path);
        ASSERT_TRUE(store.Open().ok);
        ASSERT_TRUE(store.Execute("ALTER TABLE runs RENAME COLUMN operator TO who"));
        const WriteStatus w = store.Write(r);
        EXPECT_EQ(w.kind, WriteStatus::kPending);
        EXPECT_NE(w.message.find("could not take the run " + reason), std::string::npos)
            << w.message;
    }
    SqliteRunStore store(path);
    const OpenStatus open = store.Open();
    EXPECT_TRUE(open.ok);
    EXPECT_EQ(open.pendingLeft, 1);
    EXPECT_NE(open.message.find("1 run in " + store.PendingFolder() +
                                " could not be imported yet " + reason + "."),
              std::string::npos)
        << open.message;
}

// ---------------------------------------------------------------------------
// What the file holds is not trusted either.

TEST(StoreIds, ARunKeptWithAnUpperCaseIdIsFoundAndNeverStoredTwice) {
    TempDir dir;
    const std::string path = dir / "history.db";
    SqliteRunStore store(path);
    ASSERT_TRUE(store.Open().ok);
    RunRecord r = MakeRun(77, kT0);
    r.runId = "abcdef01-2345-4678-9abc-def012345678";
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    {
        // As a release that kept ids as it got them stored a hand-made file.
        Peer peer(path);
        ASSERT_TRUE(peer.Exec("UPDATE runs SET run_id = upper(run_id)"));
    }
    for (const std::string& key : {r.runId, std::string("ABCDEF01-2345-4678-9ABC-DEF012345678"),
                                   std::string("abcdef01-23"), std::string("ABCDEF")}) {
        RunRecord back;
        const results::QueryResult q = store.Show(key, &back);
        EXPECT_TRUE(q.ok) << key << ": " << q.error;
        EXPECT_EQ(back.ccbId, 77) << key;
    }
    // The same run again, as a pending file would bring it: still one run.
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    std::vector<results::HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    EXPECT_EQ(rows.size(), 1u);
    results::BoardHistory h;
    ASSERT_TRUE(store.BoardSummary(77, &h, r.runId).ok);
    EXPECT_EQ(h.earlierRuns, 0);
}

TEST(StoreTimes, TimesBeyondTheCalendarInTheFileAreShownAtItsEnds) {
    TempDir dir;
    const std::string path = dir / "history.db";
    SqliteRunStore store(path);
    ASSERT_TRUE(store.Open().ok);
    const RunRecord r = FullRun(3, kT0);
    ASSERT_EQ(store.Write(r).kind, WriteStatus::kStored);
    {
        Peer peer(path);
        ASSERT_TRUE(
            peer.Exec("UPDATE runs SET started_ms = 9223372036854775807, "
                      "ended_ms = -9223372036854775807 - 1; "
                      "UPDATE readings SET t_ms = 9223372036854775807 WHERE seq = 0;"));
    }
    std::vector<results::HistoryRow> rows;
    ASSERT_TRUE(store.History({}, &rows).ok);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(results::FormatHistory(rows).find("9999-12-31 23:59 "), std::string::npos)
        << results::FormatHistory(rows);
    RunRecord back;
    ASSERT_TRUE(store.Show(r.runId, &back).ok);
    const std::string shown = results::FormatShow(back);
    EXPECT_NE(shown.find("Started   9999-12-31T23:59:59.999Z\n"), std::string::npos) << shown;
    EXPECT_EQ(back.readings[0].timeMs, results::kLastUnixMs);
    results::YieldReport y;
    EXPECT_TRUE(store.Yield(kT0, &y).ok);
    EXPECT_EQ(y.runs, 1);
}

// ---------------------------------------------------------------------------
// The pending folder: only regular files of a bounded size are read, and
// what is no record is set aside once, by name, with its reason.

std::string RecordText(const std::function<void(json&)>& change) {
    json doc = results::ToJson(MakeRun(11, kT0));
    change(doc);
    return doc.dump();
}

TEST(PendingImport, EntriesThatAreNoRecordAreSetAsideByNameAndNeverHangTheStart) {
    TempDir dir;
    const std::string path = dir / "history.db";
    const std::string folder = path + ".pending";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const auto name = [](int i) {
        char text[48];
        std::snprintf(text, sizeof text, "0000000%d-0000-4000-8000-000000000000.json", i);
        return std::string(text);
    };
    ASSERT_EQ(::mkfifo((folder + "/" + name(1)).c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((folder + "/" + name(2)).c_str(), 0700), 0);
    {
        // 63 MiB that take no disk: past the cap, never read.
        const int fd = ::open((folder + "/" + name(3)).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, 63 << 20), 0);
        ::close(fd);
    }
    WriteFile(folder + "/" + name(4), RecordText([](json& d) { d["ccb_id"] = 99999999999; }));
    WriteFile(folder + "/" + name(5),
              RecordText([](json& d) { d["exit_code"] = int64_t{1} << 40; }));
    WriteFile(folder + "/" + name(6),
              RecordText([](json& d) { d["started_ms"] = int64_t{1} << 60; }));
    RunRecord good = MakeRun(12, kT0);
    good.operatorName = "Jos\xFF\xFE";  // no UTF-8, kept byte for byte
    WriteFile(folder + "/" + good.runId + ".json", results::ToJsonText(good));

    SqliteRunStore store(path);
    // A start that waits on the FIFO is let go by a writer that comes and goes.
    const std::string fifo = folder + "/" + name(1);
    test::BoundedCall<OpenStatus> opening([&store] { return store.Open(); },
                                          [fifo] {
                                              const int fd =
                                                  ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                                              if (fd >= 0) {
                                                  ::close(fd);
                                              }
                                          });
    const OpenStatus open = opening.get(std::chrono::seconds(20));
    ASSERT_TRUE(open.ok) << open.message;
    EXPECT_EQ(open.imported, 1);
    for (const std::string& said : {
             "6 files in " + folder + " held no run record and were renamed *.bad: ",
             name(1) + " (a FIFO)",
             name(2) + " (a folder)",
             name(3) + " (larger than " + std::to_string(results::kMaxPendingBytes) + " bytes)",
             name(4) + " (not a run record: ccb_id 99999999999 is out of range)",
             name(5) + " (not a run record: exit_code 1099511627776 is out of range)",
             name(6) + " (not a run record: started_ms 1152921504606846976 is out of range)",
         }) {
        EXPECT_NE(open.message.find(said), std::string::npos) << said << "\n" << open.message;
    }
    std::vector<std::string> setAside;
    for (int i = 1; i <= 6; ++i) {
        setAside.push_back(name(i) + ".bad");
    }
    EXPECT_EQ(ListDir(folder), setAside);
    RunRecord back;
    ASSERT_TRUE(store.Show(good.runId, &back).ok);
    EXPECT_EQ(back.operatorName, good.operatorName);

    // Told once: the next start finds nothing to say.
    SqliteRunStore again(path);
    const OpenStatus second = again.Open();
    EXPECT_TRUE(second.message.empty()) << second.message;
}

}  // namespace
}  // namespace veltro::testing
