// history, show and yield in process: what they answer and how they fail,
// on stores made for each case in a folder of their own.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/history_commands.h"
#include "cli/process.h"
#include "results/json.h"
#include "results/sqlite_store.h"
#include "support/child_process.h"

namespace veltro::cli {
namespace {

using test::Exists;
using test::TempDir;

// The two ids agree in their first eight characters, so "aaaaaaaa" names both and a query must
// call it ambiguous.
const std::string kFirst = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kSecond = "aaaaaaaa-0000-4000-8000-000000000002";

// A run with only test 4 (TTCrx) selected, a one-second duration and a fixed start. Its transcript
// line is what `show` returns as the tail of the report.
veltro::results::RunRecord Record(const std::string& id, int ccbId, bool passed) {
    veltro::results::RunRecord r;
    r.runId = id;
    r.ccbId = ccbId;
    r.startedMs = 1796083200000;  // 2026-12-01
    r.endedMs = r.startedMs + 1000;
    r.tests[4].selected = true;
    r.tests[4].passed = passed;
    r.tests[4].durationMs = 1000;
    // 26 bytes with the CR LF; the substr(size - 26) check compares exactly this line.
    r.output = "-------TTCrx (BGA)------\r\n";
    return r;
}

// The exit code stays -1 until AnswerQuery has run.
struct Answer {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the query in this process with both streams captured in string streams, so no child or
// terminal is involved.
Answer Ask(Command command, const std::string& db, const std::string& runId = "") {
    Options o;
    o.command = command;
    o.dbPath = db;
    o.runId = runId;
    std::ostringstream out, err;
    Answer a;
    a.code = AnswerQuery(o, out, err);
    a.out = out.str();
    a.err = err.str();
    return a;
}

TEST(Queries, AMissingStoreIsReportedAndNeverCreated) {
    TempDir dir;
    // A path below a folder that does not exist, so any attempt to create the store would have to
    // make the folder.
    const std::string db = dir / "none/history.db";
    const struct {
        Command command;
        int code;
        const char* out;  // the start of stdout
        const char* err;
    } cases[] = {
        {Command::kHistory, 0, "No runs match.\n", "veltro-run: there is no history at "},
        {Command::kYield, 0, "First-pass yield over all stored runs: no board had a complete run\n",
         "veltro-run: there is no history at "},
        {Command::kShow, 2, "", "veltro-run: no run aaaa: there is no history at "},
    };
    // history and yield exit 0 with an empty answer and "yet" at the end of the message. show
    // exits 2, and its message has no "yet".
    for (const auto& c : cases) {
        const Answer a = Ask(c.command, db, "aaaa");
        EXPECT_EQ(a.code, c.code) << c.err;
        EXPECT_EQ(a.out.rfind(c.out, 0), 0u) << a.out;
        EXPECT_EQ(a.err, std::string(c.err) + db + (c.code == 0 ? " yet\n" : "\n"));
        // Checked after each command, so whichever one created the folder is the one that fails.
        EXPECT_FALSE(Exists(dir / "none"));
    }
}

TEST(Queries, ShowNamesOneRunOrSaysWhyNotInOneLine) {
    TempDir dir;
    const std::string db = dir / "history.db";
    {
        // The store lives in its own scope, so it is closed before the queries open the file.
        veltro::results::SqliteRunStore store(db);
        ASSERT_TRUE(store.Open().ok);
        ASSERT_EQ(store.Write(Record(kFirst, 1234, true)).kind,
                  veltro::results::WriteStatus::kStored);
        ASSERT_EQ(store.Write(Record(kSecond, 99, false)).kind,
                  veltro::results::WriteStatus::kStored);
    }
    // In turn the cases try a full id, the first id in capitals, a prefix both ids share, an
    // unknown prefix, a board number given as a run, and text that has no id form. Each case
    // checks the exit code, the start of stdout and the whole of stderr.
    const struct {
        std::string run;
        int code;
        std::string out;  // the start of stdout
        std::string err;
    } cases[] = {
        {kSecond, 0, "Run       " + kSecond + "\nBoard     99\nResult    FAIL\n", ""},
        {"AAAAAAAA-0000-4000-8000-000000000001", 0, "Run       " + kFirst + "\nBoard     1234\n",
         ""},
        {"aaaaaaaa", 2, "",
         "veltro-run: \"aaaaaaaa\" names more than one run; give more of its id\n"},
        {"bbbbbbbb", 2, "", "veltro-run: no run bbbbbbbb in " + db + "\n"},
        {"1234", 2, "", "veltro-run: no run 1234 in " + db + "\n"},
        {"run-7", 2, "", "veltro-run: \"run-7\" is no run id\n"},
    };
    for (const auto& c : cases) {
        const Answer a = Ask(Command::kShow, db, c.run);
        EXPECT_EQ(a.code, c.code) << c.run;
        EXPECT_EQ(a.out.rfind(c.out, 0), 0u) << c.run << "\n" << a.out;
        EXPECT_EQ(a.err, c.err) << c.run;
        if (c.code == 0) {
            // Ends with the report, byte for byte.
            EXPECT_NE(a.out.find("\nReport:\nResult Summary:\r\n"), std::string::npos);
            EXPECT_EQ(a.out.substr(a.out.size() - 26), "-------TTCrx (BGA)------\r\n");
        }
    }
}

// A bench's day in the store: the table fits a terminal of 80 columns, and
// every run it lists is found again by `show` from the table's short id,
// also when a filter leaves out a run whose id starts the same way.
TEST(Queries, TheHistoryTableFitsEightyColumnsAndItsShortIdsNameOneRun) {
    TempDir dir;
    const std::string db = dir / "history.db";
    const struct {
        const char* id;
        int ccbId;
        uint8_t passed;  // bit i: test i passed
        const char* operatorName;
    } runs[] = {
        {"3f2a9c1e-5b7d-4c21-9e0f-1a2b3c4d5e6f", 1234, 0x1B, "anna"},
        {"3f2a9c1e-77aa-4c21-9e0f-1a2b3c4d5e6f", 1240, 0x1F, "k.berger"},
        {"7c01d2aa-0b9e-44f1-8a3d-91aa0c3d2b10", 1234, 0x1F, "anna"},
        {"0b9e44f1-91aa-4c3d-8b10-7c01d2aa3f2a", 65535, 0x1E, "j.doe"},
        {"91aa0c3d-3f2a-4c1e-9b7d-0b9e44f17c01", -1, 0x00, "root"},
    };
    {
        veltro::results::SqliteRunStore store(db);
        ASSERT_TRUE(store.Open().ok);
        // Each run starts a minute after the one before, so no two rows share a start time.
        int64_t minute = 0;
        for (const auto& run : runs) {
            veltro::results::RunRecord r = Record(run.id, run.ccbId, true);
            r.startedMs += 60000 * minute++;
            r.operatorName = run.operatorName;
            for (int i = 0; i < 5; ++i) {
                r.tests[i].selected = true;
                // Bit i of the mask sets test i. For example, 0x1B sets bits 0, 1, 3 and 4, so the
                // first run fails only ADC/DAC.
                r.tests[i].passed = ((run.passed >> i) & 1) != 0;
                r.tests[i].durationMs = 6000;
            }
            ASSERT_EQ(store.Write(r).kind, veltro::results::WriteStatus::kStored);
        }
    }
    const struct {
        const char* name;
        std::optional<int> board;
        size_t rows;
    } tables[] = {
        {"all", std::nullopt, 5},
        {"board 1234, its twin left out", 1234, 2},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        Options o;
        o.command = Command::kHistory;
        o.dbPath = db;
        o.board = t.board;
        std::ostringstream out, err;
        ASSERT_EQ(AnswerQuery(o, out, err), 0) << err.str();
        std::istringstream table(out.str());
        std::vector<std::string> lines;
        for (std::string line; std::getline(table, line);) {
            EXPECT_LE(line.size(), 80u) << line;
            lines.push_back(line);
        }
        // One header line, then one line per run.
        ASSERT_EQ(lines.size(), t.rows + 1) << out.str();
        for (size_t i = 1; i < lines.size(); ++i) {
            // The short id is the text before the first space.
            const std::string shortId = lines[i].substr(0, lines[i].find(' '));
            // At least eight characters and shorter than the 36 of a full id.
            EXPECT_GE(shortId.size(), 8u) << lines[i];
            EXPECT_LT(shortId.size(), 36u) << lines[i];
            const Answer shown = Ask(Command::kShow, db, shortId);
            EXPECT_EQ(shown.code, 0) << lines[i] << "\n" << shown.err;
            const std::string named = shown.out.substr(0, shown.out.find('\n'));
            // show's first line must name a run whose id starts with the short id.
            EXPECT_EQ(named.rfind("Run       " + shortId, 0), 0u) << lines[i] << "\n" << named;
        }
    }
}

// A store of the two runs above, closed, so that its file holds them all.
void MakeStore(const std::string& db) {
    // ASSERT in a void helper only returns from the helper; the calling case then goes on with
    // whatever file exists. The store closes when the function ends.
    veltro::results::SqliteRunStore store(db);
    ASSERT_TRUE(store.Open().ok);
    ASSERT_EQ(store.Write(Record(kFirst, 1234, true)).kind, veltro::results::WriteStatus::kStored);
    ASSERT_EQ(store.Write(Record(kSecond, 99, false)).kind, veltro::results::WriteStatus::kStored);
}

// Opens the file with a bare sqlite handle, outside the store class, so the file can take a schema
// of another program's making.
void Sql(const std::string& db, const char* sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(handle);
}

TEST(Queries, AStoreThatCannotBeReadExitsTwoAndStaysAsItWas) {
    // Each case makes a file the store must refuse. All three commands must then exit 2 with empty
    // stdout and one line giving the reason, and the file must keep its bytes.
    const struct {
        const char* name;
        std::function<void(const std::string& db)> make;
        std::string reason;  // after "History store PATH"
    } cases[] = {
        {"garbage", [](const std::string& db) { test::WriteFile(db, std::string(4096, 'x')); },
         " cannot be opened: file is not a database"},
        {"a damaged store",
         [](const std::string& db) {
             MakeStore(db);
             // Every page after the first, where the runs are, overwritten.
             std::string bytes = test::ReadFile(db);
             // A file longer than 4096 bytes has pages after the first, so the overwrite leaves
             // the header intact but ruins the runs.
             ASSERT_GT(bytes.size(), 4096u);
             std::fill(bytes.begin() + 4096, bytes.end(), '\xA5');
             test::WriteFile(db, bytes);
         },
         " is damaged: database disk image is malformed"},
        {"another program's file",
         [](const std::string& db) {
             // No application_id is set, so it reads 0. The expected reason names both that and
             // user_version 3.
             Sql(db, "CREATE TABLE contacts(name); PRAGMA user_version=3");
         },
         " cannot be opened: it is not a Veltro history store (application_id 0, user_version 3)"},
        {"a folder", [](const std::string& db) { ::mkdir(db.c_str(), 0700); },
         " cannot be opened: it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string db = dir / "history.db";
        c.make(db);
        // Snapshot compared after the three commands, at the end of the case.
        const auto before = veltro::test::ReadRegularFile(db);
        for (Command command : {Command::kHistory, Command::kShow, Command::kYield}) {
            const Answer a = Ask(command, db, kFirst);
            EXPECT_EQ(a.code, 2);
            EXPECT_EQ(a.out, "");
            EXPECT_EQ(a.err, "veltro-run: History store " + db + c.reason + "\n");
        }
        EXPECT_EQ(veltro::test::ReadRegularFile(db), before);
    }
}

// The three questions only read: the file keeps its bytes, and runs left
// beside it wait for the next run, which takes them in.
TEST(Queries, OnlyReadAndLeavePendingRunsToTheNextRun) {
    for (const bool withStore : {true, false}) {
        SCOPED_TRACE(withStore ? "beside a store" : "no store yet");
        TempDir dir;
        const std::string db = dir / "history.db";
        if (withStore) {
            veltro::results::SqliteRunStore store(db);
            ASSERT_TRUE(store.Open().ok);
            ASSERT_EQ(store.Write(Record(kFirst, 1234, true)).kind,
                      veltro::results::WriteStatus::kStored);
        }
        // Pending runs live in a folder named after the store with ".pending", one JSON file per
        // run named by its id.
        ASSERT_EQ(::mkdir((db + ".pending").c_str(), 0700), 0);
        const std::string pending = db + ".pending/" + kSecond + ".json";
        test::WriteFile(pending, veltro::results::ToJsonText(Record(kSecond, 99, false)));
        const auto before = veltro::test::ReadRegularFile(db);

        const std::string waiting =
            "veltro-run: 1 run in " + db +
            ".pending is not in the history yet; the next run takes it in.\n";
        const Answer history = Ask(Command::kHistory, db);
        EXPECT_EQ(history.code, 0);
        EXPECT_EQ(
            history.err,
            (withStore ? "" : "veltro-run: there is no history at " + db + " yet\n") + waiting);
        // The table shows short ids; both runs' ids begin alike, so the
        // stored run is the only row and the pending one is none.
        size_t rows = 0;
        std::istringstream table(history.out);
        for (std::string line; std::getline(table, line);) {
            rows += line.rfind(kFirst.substr(0, 8), 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(rows, withStore ? 1u : 0u) << history.out;
        // A pending run is not visible to show until a run imports it, so show fails with 2.
        const Answer show = Ask(Command::kShow, db, kSecond);
        EXPECT_EQ(show.code, 2);
        const Answer yield = Ask(Command::kYield, db);
        EXPECT_EQ(yield.code, 0);

        // The store file is byte for byte as before, and the pending file is left unread-into and
        // in place.
        EXPECT_EQ(veltro::test::ReadRegularFile(db), before);
        EXPECT_EQ(test::ReadFile(pending), veltro::results::ToJsonText(Record(kSecond, 99, false)));
    }
}

// An archived copy on a read-only mount. CI runs as root, for whom every
// folder can be written: the questions are asked by a child that has made
// itself `nobody`, and the folder is root's.
TEST(Queries, AStoreInAFolderThatCannotBeWrittenIsStillAnswered) {
    // dir holds the store and is made unwritable. outDir is open to everyone, so the child can
    // write its answers there after giving up root.
    TempDir dir;
    TempDir outDir;
    const std::string db = dir / "history.db";
    MakeStore(db);
    const std::string report = outDir / "answers";
    test::WriteFile(report, "");
    ASSERT_EQ(::chmod(outDir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(report.c_str(), 0666), 0);
    const bool root = ::geteuid() == 0;
    // As root the folder stays root's at 0755, which the dropped user cannot write. A non-root
    // user instead loses its own write bit through 0555.
    ASSERT_EQ(::chmod(dir.path().c_str(), root ? 0755 : 0555), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);

    const int code = veltro::test::RunInChild([&] {
        // The group is changed first: after setuid the process can no longer change its group.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return 90;
        }
        if (::access(dir.path().c_str(), W_OK) == 0) {
            return 91;  // the folder could still be written: the test shows nothing
        }
        // Only the exit code comes back from the child, so the three answers travel through this
        // file.
        std::ofstream out(report, std::ios::binary);
        for (const auto& [command, run] :
             {std::pair{Command::kHistory, std::string()}, std::pair{Command::kShow, kSecond},
              std::pair{Command::kYield, std::string()}}) {
            const Answer a = Ask(command, db, run);
            // Each answer is its code line, stderr, stdout and then the "\n--\n" separator.
            out << a.code << "\n" << a.err << a.out << "\n--\n";
        }
        return out ? 0 : 92;
    });
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_EQ(code, 0);
    const std::string answers = test::ReadFile(report);
    const std::vector<std::string> parts = [&] {
        std::vector<std::string> p;
        size_t at = 0;
        // Splits on the separator; the text after the last separator is empty and is dropped.
        for (size_t next; (next = answers.find("\n--\n", at)) != std::string::npos; at = next + 4) {
            p.push_back(answers.substr(at, next - at));
        }
        return p;
    }();
    ASSERT_EQ(parts.size(), 3u) << answers;
    // The history table starts right after the code line, so that query wrote nothing to stderr.
    EXPECT_EQ(parts[0].rfind("0\nRUN ", 0), 0u) << parts[0];
    EXPECT_NE(parts[0].find(kFirst), std::string::npos) << parts[0];
    EXPECT_NE(parts[0].find(kSecond), std::string::npos) << parts[0];
    EXPECT_EQ(parts[1].rfind("0\nRun       " + kSecond + "\n", 0), 0u) << parts[1];
    EXPECT_EQ(parts[2].rfind("0\nFirst-pass yield", 0), 0u) << parts[2];
    // Nothing was made beside the store: no journal, lock file or pending folder.
    EXPECT_EQ(test::ListDir(dir.path()), std::vector<std::string>{"history.db"});
}

}  // namespace
}  // namespace veltro::cli
