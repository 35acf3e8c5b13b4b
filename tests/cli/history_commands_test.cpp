// history, show and yield in process: what they answer and how they fail,
// on stores made for each case in a folder of their own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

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
