// history, show and yield in process: what they answer and how they fail,
// on stores made for each case in a folder of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/history_commands.h"
#include "cli/process.h"
#include "history/sqlite_store.h"

namespace veltro::cli {
namespace {

using test::Exists;
using test::TempDir;

const std::string kFirst = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kSecond = "aaaaaaaa-0000-4000-8000-000000000002";

veltro::history::RunRecord Record(const std::string& id, int ccbId, bool passed) {
    veltro::history::RunRecord r;
    r.runId = id;
    r.ccbId = ccbId;
    r.startedMs = 1796083200000;  // 2026-12-01
    r.endedMs = r.startedMs + 1000;
    r.tests[4].selected = true;
    r.tests[4].passed = passed;
    r.tests[4].durationMs = 1000;
    r.output = "-------TTCrx (BGA)------\r\n";
    return r;
}

struct Answer {
    int code = -1;
    std::string out;
    std::string err;
};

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
    for (const auto& c : cases) {
        const Answer a = Ask(c.command, db, "aaaa");
        EXPECT_EQ(a.code, c.code) << c.err;
        EXPECT_EQ(a.out.rfind(c.out, 0), 0u) << a.out;
        EXPECT_EQ(a.err, std::string(c.err) + db + (c.code == 0 ? " yet\n" : "\n"));
        EXPECT_FALSE(Exists(dir / "none"));
    }
}

TEST(Queries, ShowNamesOneRunOrSaysWhyNotInOneLine) {
    TempDir dir;
    const std::string db = dir / "history.db";
    {
        veltro::history::SqliteRunStore store(db);
        ASSERT_TRUE(store.Open().ok);
        ASSERT_EQ(store.Write(Record(kFirst, 1234, true)).kind,
                  veltro::history::WriteStatus::kStored);
        ASSERT_EQ(store.Write(Record(kSecond, 99, false)).kind,
                  veltro::history::WriteStatus::kStored);
    }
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
        veltro::history::SqliteRunStore store(db);
        ASSERT_TRUE(store.Open().ok);
        int64_t minute = 0;
        for (const auto& run : runs) {
            veltro::history::RunRecord r = Record(run.id, run.ccbId, true);
            r.startedMs += 60000 * minute++;
            r.operatorName = run.operatorName;
            for (int i = 0; i < 5; ++i) {
                r.tests[i].selected = true;
                r.tests[i].passed = ((run.passed >> i) & 1) != 0;
                r.tests[i].durationMs = 6000;
            }
            ASSERT_EQ(store.Write(r).kind, veltro::history::WriteStatus::kStored);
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
        ASSERT_EQ(lines.size(), t.rows + 1) << out.str();
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::string shortId = lines[i].substr(0, lines[i].find(' '));
            EXPECT_GE(shortId.size(), 8u) << lines[i];
            EXPECT_LT(shortId.size(), 36u) << lines[i];
            const Answer shown = Ask(Command::kShow, db, shortId);
            EXPECT_EQ(shown.code, 0) << lines[i] << "\n" << shown.err;
            const std::string named = shown.out.substr(0, shown.out.find('\n'));
            EXPECT_EQ(named.rfind("Run       " + shortId, 0), 0u) << lines[i] << "\n" << named;
        }
    }
}

TEST(Queries, AStoreThatCannotBeReadExitsTwo) {
    TempDir dir;
    test::WriteFile(dir / "garbage.db", std::string(4096, 'x'));
    for (Command command : {Command::kHistory, Command::kShow, Command::kYield}) {
        const Answer a = Ask(command, dir / "garbage.db", kFirst);
        EXPECT_EQ(a.code, 2);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.err.rfind(
                      "veltro-run: History store " + dir / "garbage.db" + " cannot be opened: ", 0),
                  0u)
            << a.err;
        EXPECT_EQ(a.err.find('\n'), a.err.size() - 1) << a.err;
    }
}

}  // namespace
}  // namespace veltro::cli
