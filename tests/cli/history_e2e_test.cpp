// The history of runs through the real veltro-run against the real zar-sim:
// what a run leaves in the store, what history, show and yield then answer,
// and where the run goes when the store cannot take it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/process.h"
#include "results/json.h"
#include "results/run_record.h"
#include "results/sqlite_store.h"

namespace veltro::cli::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kScenarios = VELTRO_SCENARIO_DIR;
constexpr auto kQueryLimit = 60s;

// A profile in a folder of its own, so the store beside it is this test's.
std::string WriteProfile(const TempDir& dir) {
    ::mkdir((dir / "bench").c_str(), 0755);
    const std::string path = dir / "bench/profile.ini";
    WriteFile(path, "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort=1\r\n");
    return path;
}

std::vector<std::string> Split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size()) {
        parts.push_back(text.substr(at, next - at));
    }
    parts.push_back(text.substr(at));
    return parts;
}

// The runs of a history table, top to bottom: each row's short id, or the
// one of `known` it is the start of.
std::vector<std::string> RunIds(const std::string& table, const std::vector<std::string>& known) {
    std::vector<std::string> ids;
    for (const std::string& line : Split(table, "\n")) {
        const std::string first = line.substr(0, line.find(' '));
        if (first.size() < 8 || first.find_first_not_of("0123456789abcdef-") != std::string::npos) {
            continue;
        }
        ids.push_back(first);
        for (const std::string& id : known) {
            if (id.rfind(first, 0) == 0) {
                ids.back() = id;
            }
        }
    }
    return ids;
}

// The transcript part of a report: after the summary and three empty lines.
std::string TranscriptOf(const std::string& report) {
    const size_t at = report.find("\r\n\r\n\r\n\r\n");
    return at == std::string::npos ? std::string("<no summary>") : report.substr(at + 8);
}

// ---------------------------------------------------------------------------

TEST(Recording, ARunLandsBesideTheProfileAndShowGivesBackItsReport) {
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path());
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    const std::string profile = WriteProfile(dir);
    const Finished run =
        RunToEnd(dir, {"--profile", profile, "--port", sim.endpoint(), "--tests", "adc,bus,ttcrx",
                       "--report", dir / "report.txt", "--json", dir / "run.json", "--csv",
                       dir / "readings.csv", "--operator", "Anna K", "--quiet"});
    ASSERT_TRUE(run.code.has_value()) << "veltro-run hung\n" << run.err;
    ASSERT_EQ(*run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("History store"), std::string::npos) << run.err;
    EXPECT_TRUE(Exists(dir / "bench/history.db"));
    // Nothing fell back to the user's folders.
    EXPECT_FALSE(Exists(dir / "home"));
    EXPECT_FALSE(Exists(dir / "xdg"));

    const json summary = json::parse(ReadFile(dir / "run.json"));
    const std::string runId = summary["run_id"];
    const json& readings = summary["readings"];
    ASSERT_GT(readings.size(), 100u);
    const std::string report = ReadFile(dir / "report.txt");
    ASSERT_EQ(report.rfind("Result Summary:\r\nTest0=0\r\nTest1=0\r\nTest2=1\r\n", 0), 0u);

    // A prefix of the id is enough; the report comes back byte for byte.
    const Finished shown =
        RunToEnd(dir, {"--profile", profile, "show", runId.substr(0, 8)}, kQueryLimit);
    ASSERT_TRUE(shown.code.has_value());
    ASSERT_EQ(*shown.code, 0) << shown.err;
    const size_t at = shown.out.find("\nReport:\n");
    ASSERT_NE(at, std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.substr(at + 9), report);
    const std::string head = shown.out.substr(0, at + 1);
    for (const std::string& line :
         {"Run       " + runId + "\n", std::string("\nBoard     1234\n"),
          std::string("\nResult    PASS\n"), std::string("\nOperator  Anna K\n"),
          "\nPort      tcp 127.0.0.1:" + sim.endpoint() + "\n", std::string("\nExit code 0\n"),
          std::string("\n  Comm     -     not selected\n"), std::string("\n  TTCrx    pass  "),
          "\nReadings  " + std::to_string(readings.size()) + ", 0 out of limits\n"}) {
        EXPECT_NE(head.find(line), std::string::npos) << line << "\n" << head;
    }

    // The CSV: one row per reading, in the record's order, with its values.
    const std::string csv = ReadFile(dir / "readings.csv");
    std::vector<std::string> lines = Split(csv, "\r\n");
    ASSERT_EQ(lines.back(), "");  // every row ends with CR LF
    lines.pop_back();
    ASSERT_EQ(lines.size(), readings.size() + 1) << csv.substr(0, 400);
    EXPECT_EQ(lines[0], "run_id,board,test,name,value,unit,low,high,outcome,time,index,cycle");
    const std::string day = summary["started"].get<std::string>().substr(0, 10);
    int jtagIdRows = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = Split(lines[i], ",");
        ASSERT_EQ(f.size(), 12u) << lines[i];
        const json& r = readings[i - 1];
        EXPECT_EQ(f[0], runId);
        EXPECT_EQ(f[1], "1234");
        EXPECT_EQ(f[2], std::vector<std::string>({"", "", "ADC/DAC", "Bus", "TTCrx"})
                            .at(r["test"].get<size_t>()))
            << lines[i];
        EXPECT_EQ(std::strtod(f[4].c_str(), nullptr), r["value"].get<double>()) << lines[i];
        EXPECT_EQ(f[8], "pass") << lines[i];
        EXPECT_EQ(f[9].substr(0, 10), day) << lines[i];
        jtagIdRows += lines[i].find(
                          ",TTCrx,TTCrx.JtagId,2403353877.0,,2403353877.0,"
                          "2403353877.0,pass,") != std::string::npos;
    }
    // ID=8F404515, read ten times.
    EXPECT_EQ(jtagIdRows, 10) << csv.substr(0, 400);
}

TEST(Queries, HistoryAndYieldOverRealRuns) {
    // One complete run that passes (30 s of the board's pauses), then two
    // short ones: a failing scenario and a healthy board.
    TempDir dir;
    const std::string profile = WriteProfile(dir);
    struct Step {
        const char* scenario;
        const char* tests;
        int code;
    };
    const Step steps[] = {
        {"", "all", 0},
        {"noisy_adc_channel.json", "adc,bus,ttcrx", 1},
        {"", "adc,bus,ttcrx", 0},
    };
    std::vector<std::string> ids;
    std::vector<std::string> started;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.scenario) + " " + step.tests);
        Sim sim("--tcp 127.0.0.1:0", dir.path(),
                *step.scenario ? kScenarios + "/" + step.scenario : "");
        ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
        const Finished run =
            RunToEnd(dir, {"--profile", profile, "--port", sim.endpoint(), "--tests", step.tests,
                           "--json", dir / "run.json", "--quiet"});
        ASSERT_TRUE(run.code.has_value()) << "veltro-run hung\n" << run.err;
        ASSERT_EQ(*run.code, step.code) << run.err;
        const json summary = json::parse(ReadFile(dir / "run.json"));
        ids.push_back(summary["run_id"]);
        started.push_back(summary["started"]);
    }
    // The second run's start to the second: later than the first run's.
    const std::string since = started[1].substr(0, 19) + "Z";

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> rows;  // run ids, newest first
    } tables[] = {
        {{"history"}, {ids[2], ids[1], ids[0]}},
        {{"history", "--failed"}, {ids[1]}},
        {{"history", "--board", "1234"}, {ids[2], ids[1], ids[0]}},
        {{"history", "--board", "4321"}, {}},
        {{"history", "--since", since}, {ids[2], ids[1]}},
        {{"history", "--since", since, "--failed"}, {ids[1]}},
        // --db and --profile after the subcommand's name work as well.
        {{"history", "--failed", "--db", dir / "bench/history.db"}, {ids[1]}},
    };
    for (const auto& t : tables) {
        std::vector<std::string> args = {"--profile", profile};
        args.insert(args.end(), t.args.begin(), t.args.end());
        const Finished q = RunToEnd(dir, args, kQueryLimit);
        SCOPED_TRACE(Split(q.out, "\n")[0]);
        ASSERT_TRUE(q.code.has_value());
        EXPECT_EQ(*q.code, 0) << q.err;
        EXPECT_EQ(RunIds(q.out, ids), t.rows) << q.out;
        if (t.rows.empty()) {
            EXPECT_EQ(q.out, "No runs match.\n");
        }
    }
    const Finished failed = RunToEnd(dir, {"--profile", profile, "history", "--failed"});
    ASSERT_TRUE(failed.code.has_value());
    EXPECT_NE(failed.out.find(ids[1].substr(0, 8) + "  " + started[1].substr(0, 10) + " " +
                              started[1].substr(11, 5) + "  1234  FAIL      -    -    FAIL pass " +
                              "pass  "),
              std::string::npos)
        << failed.out;

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } yields[] = {
        {{"yield"},
         {"First-pass yield over all stored runs: 100.0 % (1 of 1 boards)\n",
          "\nRuns                                3\n", "\n  complete, boards identified       1\n",
          "\n  fewer than five tests selected    2\n", "\n  ended early                       0\n",
          "\nRetests per board                   0.00 (0 on 0 boards)\n",
          "\n      1  Problem on net IN(3). / CCB sheet 5,6: all components.\n"}},
        {{"yield", "--since", since},
         {"First-pass yield since " + since.substr(0, 10) + ": no board had a complete run\n",
          "\nRuns                                2\n",
          "\n  fewer than five tests selected    2\n"}},
    };
    for (const auto& y : yields) {
        std::vector<std::string> args = {"--profile", profile};
        args.insert(args.end(), y.args.begin(), y.args.end());
        const Finished q = RunToEnd(dir, args, kQueryLimit);
        ASSERT_TRUE(q.code.has_value());
        EXPECT_EQ(*q.code, 0) << q.err;
        for (const std::string& line : y.lines) {
            EXPECT_NE(q.out.find(line), std::string::npos) << line << "\n" << q.out;
        }
    }
}

// ---------------------------------------------------------------------------
// A store that cannot take the run. CI runs as root: a file of garbage and
// a path below a regular file stand in for the stores that refuse.

TEST(FailingStore, TheRunIsKeptBesideItAndTakenInAtTheNextStart) {
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path());
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    const std::string profile = WriteProfile(dir);
    const std::string db = dir / "garbage.db";
    WriteFile(db, std::string(8192, 'x'));
    const Finished run =
        RunToEnd(dir, {"--profile", profile, "--port", sim.endpoint(), "--tests", "ttcrx", "--db",
                       db, "--json", dir / "run.json", "--quiet"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    EXPECT_EQ(*run.code, 0) << run.err;  // the store never fails the test
    const std::string runId = json::parse(ReadFile(dir / "run.json"))["run_id"];
    const std::string kept = db + ".pending/" + runId + ".json";
    EXPECT_EQ(ListDir(db + ".pending"), std::vector<std::string>{runId + ".json"});
    // Told once where the run went.
    const std::string told = "it was kept in " + kept + " and goes in at the next start.\n";
    EXPECT_NE(run.err.find(told), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(told), run.err.rfind(told)) << run.err;
    EXPECT_FALSE(Exists(dir / "bench/history.db"));

    // The store is usable again. A question only reads: it says the run
    // waits, and leaves it for the next run, which takes it in.
    ASSERT_EQ(std::remove(db.c_str()), 0);
    const Finished q = RunToEnd(dir, {"history", "--db", db}, kQueryLimit);
    ASSERT_TRUE(q.code.has_value());
    EXPECT_EQ(*q.code, 0) << q.err;
    EXPECT_NE(q.err.find("1 run in " + db +
                         ".pending is not in the history yet; the next run takes it in."),
              std::string::npos)
        << q.err;
    EXPECT_EQ(ListDir(db + ".pending"), std::vector<std::string>{runId + ".json"});
    EXPECT_FALSE(Exists(db));

    const Finished next =
        RunToEnd(dir, {"--profile", profile, "--port", sim.endpoint(), "--tests", "ttcrx", "--db",
                       db, "--json", dir / "next.json", "--quiet"});
    ASSERT_TRUE(next.code.has_value()) << next.err;
    EXPECT_EQ(*next.code, 0) << next.err;
    EXPECT_NE(next.err.find("Imported 1 run kept in " + db + ".pending."), std::string::npos)
        << next.err;
    const std::string nextId = json::parse(ReadFile(dir / "next.json"))["run_id"];
    const Finished both = RunToEnd(dir, {"history", "--db", db}, kQueryLimit);
    ASSERT_TRUE(both.code.has_value());
    EXPECT_EQ(*both.code, 0) << both.err;
    EXPECT_EQ(RunIds(both.out, {nextId, runId}), (std::vector<std::string>{nextId, runId}))
        << both.out;
    EXPECT_TRUE(ListDir(db + ".pending").empty());
}

// A store path that is a folder or a FIFO can never hold the run: refused
// before the port opens, with nothing made beside it.
TEST(FailingStore, APathThatIsNoRegularFileStopsTheRunBeforeItStarts) {
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path());
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    const std::string profile = WriteProfile(dir);
    const struct {
        const char* name;
        int (*make)(const char* path);
    } cases[] = {
        {"folder", [](const char* p) { return ::mkdir(p, 0700); }},
        {"fifo", [](const char* p) { return ::mkfifo(p, 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = dir / c.name;
        ASSERT_EQ(c.make(db.c_str()), 0);
        const Finished run = RunToEnd(dir,
                                      {"--profile", profile, "--port", sim.endpoint(), "--tests",
                                       "ttcrx", "--db", db, "--json", dir / "run.json", "--quiet"},
                                      kQueryLimit);
        ASSERT_TRUE(run.code.has_value()) << "veltro-run hung\n" << run.err;
        EXPECT_EQ(*run.code, 2) << run.err;
        EXPECT_EQ(run.err, "veltro-run: History store " + db +
                               " cannot be opened: it is not a regular file\n");
        EXPECT_FALSE(Exists(db + ".pending"));
        EXPECT_FALSE(Exists(dir / "run.json"));
    }
}

// The stop signals are caught before anything that can wait: here the
// import of a pending run into a store another process holds locked.
TEST(FailingStore, CtrlCWhileTheStoreIsBusyStopsTheRun) {
    TempDir dir;
    const std::string profile = WriteProfile(dir);
    const std::string db = dir / "bench/history.db";
    {
        veltro::results::SqliteRunStore store(db);
        ASSERT_TRUE(store.Open().ok);
    }
    veltro::results::RunRecord waiting;
    waiting.runId = veltro::results::NewRunId();
    waiting.startedMs = waiting.endedMs = 1796083200000;
    ASSERT_EQ(::mkdir((db + ".pending").c_str(), 0700), 0);
    WriteFile(db + ".pending/" + waiting.runId + ".json", veltro::results::ToJsonText(waiting));

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeHolder(holder, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO panes VALUES(999, x'', x'')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    Child run(Args({"--profile", profile, "--tests", "ttcrx"}), dir / "run.out", dir / "run.err",
              Env(dir));
    // The import waits up to 10 s for the lock; the handler must be there
    // well before that.
    bool caught = false;
    for (int i = 0; i < 160 && !caught && run.Running(); ++i) {
        const std::string status = ReadFile("/proc/" + std::to_string(run.pid()) + "/status");
        const size_t at = status.find("SigCgt:\t");
        caught = at != std::string::npos &&
                 (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1u << (SIGINT - 1))) != 0;
        if (!caught) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(caught) << "no Ctrl-C handler while the store was busy";
    run.Signal(SIGINT);
    closeHolder.reset();  // the lock goes: the start goes on and sees the stop
    const std::optional<int> code = run.Wait(kQueryLimit);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 130);
    EXPECT_NE((run.Out() + run.Err()).find("veltro-run: stopped by Ctrl-C before the tests began"),
              std::string::npos)
        << run.Out() << run.Err();
}

TEST(FailingStore, NowhereToKeepTheRunExitsThreeWithTheRecordOnStderr) {
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path());
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    const std::string profile = WriteProfile(dir);
    WriteFile(dir / "plain", "a file, not a folder");
    // Neither the store nor its pending folder can exist below a file.
    const Finished run = RunToEnd(dir, {"--profile", profile, "--port", sim.endpoint(), "--tests",
                                        "adc,ttcrx", "--db", dir / "plain/history.db", "--report",
                                        dir / "report.txt", "--json", dir / "run.json", "--quiet"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    EXPECT_EQ(*run.code, 3) << run.err;
    EXPECT_NE(run.err.find("nor could it be kept beside it: "), std::string::npos) << run.err;

    // The record is the last thing on stderr, whole.
    const size_t at = run.err.find("\n{\n");
    ASSERT_NE(at, std::string::npos) << run.err;
    const json record = json::parse(run.err.substr(at + 1));
    const std::string report = ReadFile(dir / "report.txt");
    EXPECT_EQ(record["output"], TranscriptOf(report));
    EXPECT_EQ(report.rfind("Result Summary:\r\nTest0=0\r\nTest1=0\r\nTest2=1\r\nTest3=0\r\n"
                           "Test4=1\r\n",
                           0),
              0u)
        << report;
    EXPECT_EQ(record["ccb_id"], 1234);
    EXPECT_EQ(record["tests"][4]["passed"], true);
    EXPECT_GT(record["readings"].size(), 50u);
    const json summary = json::parse(ReadFile(dir / "run.json"));
    EXPECT_EQ(summary["run_id"], record["run_id"]);
    EXPECT_EQ(summary["exit_code"], 3);
}

}  // namespace
}  // namespace veltro::cli::test
