// The texts veltro-run prints for history, show and yield, whole: operators read
// them and scripts may grep them, so they change only on purpose.
#include <gtest/gtest.h>

#include "engine/limits.h"
#include "history_fixtures.h"
#include "results/format.h"

namespace veltro::testing {
namespace {

namespace eng = veltro::engine;

TEST(FormatShow, TheWholeListingOfARun) {
    // Mask 0x1F selects all five tests and 0x1D passes all but bit 1, so Pwr fails. MakeRun gives
    // test i 1000 + i ms, printed as 1.0 s.
    results::RunRecord r = MakeRun(1234, 1765540800000, 0x1F, 0x1D);
    r.runId = "0123abcd-0000-4000-8000-000000000001";
    // With its verdict reset, ADC/DAC stays selected but has none, which the listing prints as
    // "?".
    r.tests[2].passed.reset();  // ADC/DAC cut short
    // An empty test record is an unselected one, listed as "-" with "not selected" where the
    // duration would be.
    r.tests[4] = {};
    // An interrupted run is judged FAIL here with "(ended early)" after it, and its exit code is
    // printed as given.
    r.interrupted = true;
    r.exitCode = 130;
    // The header counts all three readings and the two out of limits, but only those two are
    // listed, so Vdd is left out. An index of -1 adds no brackets, cycle 37 adds "#37" and cycle 0
    // adds nothing; range and unit come from the engine's limit table.
    r.readings = {
        {eng::kPwr, eng::kCcbVcc, -1, 37, 5.3, false, 1765540811000},
        {eng::kPwr, eng::kCcbVdd, -1, 37, 3.3, true, 1765540811000},
        {eng::kAdcDac, eng::kAdcNoise, 5, 0, 6, false, 1765540812000},
    };
    // The text's inner line break becomes " / " and its closing CRLF is dropped, as OneLine does.
    r.diagnoses = {
        {eng::kPwr, 114, -1, "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n"}};
    // The report starts with the Result Summary block, which holds 1 only for tests that passed
    // (Comm and Bus here). Blank CRLF lines follow, then the output as stored with its CRs kept.
    r.output = "----POWER-------\r\nVcc=5.3";
    EXPECT_EQ(results::FormatShow(r),
              "Run       0123abcd-0000-4000-8000-000000000001\n"
              "Board     1234\n"
              "Result    FAIL (ended early)\n"
              "Started   2025-12-12T12:00:00.000Z\n"
              "Duration  31.0 s\n"
              "Station   bench-1\n"
              "Operator  tester\n"
              "Tester    0.1 (commit abc)\n"
              "Port      tcp 127.0.0.1:18888\n"
              "Exit code 130\n"
              "Tests\n"
              "  Comm     pass  1.0 s\n"
              "  Pwr      FAIL  1.0 s\n"
              "  ADC/DAC  ?     1.0 s\n"
              "  Bus      pass  1.0 s\n"
              "  TTCrx    -     not selected\n"
              "Readings  3, 2 out of limits\n"
              "  Pwr      Ccb.Vcc                         5.3 V     [4.75, 5.25] #37\n"
              "  ADC/DAC  ADC.noise[5]                      6 count [0, 4]\n"
              "Diagnosis 1 text\n"
              "  [114] Vcc out of tolerace or problem on analog input: / Net IN(23)\n"
              "Report:\n"
              "Result Summary:\r\nTest0=1\r\nTest1=0\r\nTest2=0\r\nTest3=1\r\nTest4=0\r\n"
              "\r\n\r\n\r\n----POWER-------\r\nVcc=5.3");
}

TEST(FormatYield, TheWholeTable) {
    results::YieldReport y;
    y.sinceMs = 1764547200000;  // 2025-12-01
    // No field holds the line for complete runs with identified boards; it is what the other
    // categories leave: 16 - 1 - 1 - 1 - 2 = 11.
    y.runs = 16;
    y.boards = 8;
    // Six first-pass passes among eight boards give the 75.0 % in the heading.
    y.firstPassPassed = 6;
    y.retests = 3;
    // Retests per board divides retests by all boards, not by those retested: 3 / 8 = 0.375,
    // printed 0.38.
    y.boardsRetested = 2;
    y.fewerTests = 1;
    y.interrupted = 1;
    y.noIdentifier = 1;
    y.noBoard = 2;
    // Each retested board shows its run count and its first and last verdicts: board 31 failed
    // first and passed last.
    y.retested = {{31, 3, false, true}, {7, 2, false, false}};
    // Failing texts are folded onto one line, so the CRLF inside the second becomes " / " and each
    // closing one is dropped.
    y.failingTexts = {{"ZAR sheet2: J2, IC7.\r\n", 4},
                      {"Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n", 1}};
    EXPECT_EQ(results::FormatYield(y),
              "First-pass yield since 2025-12-01: 75.0 % (6 of 8 boards)\n"
              "Runs                                16\n"
              "  complete, boards identified       11\n"
              "  complete, no board identifier     1\n"
              "  fewer than five tests selected    1\n"
              "  ended early                       1\n"
              "  no board answered                 2\n"
              "Retests per board                   0.38 (3 on 2 boards)\n"
              "\n"
              "Boards retested\n"
              "  BOARD   RUNS  FIRST  LAST\n"
              "     31      3  FAIL   pass\n"
              "      7      2  FAIL   FAIL\n"
              "\n"
              "Failing diagnosis texts (runs in which each appeared)\n"
              "   RUNS  TEXT\n"
              "      4  ZAR sheet2: J2, IC7.\n"
              "      1  Problem on net IN(3). / CCB sheet 5,6: all components.\n");

    // An empty report still prints every count. With no boards the heading says so instead of
    // giving a percentage, the ratio is 0.00, and both tables are left out; with no since time the
    // heading reads over all stored runs.
    results::YieldReport empty;
    EXPECT_EQ(results::FormatYield(empty),
              "First-pass yield over all stored runs: no board had a complete run\n"
              "Runs                                0\n"
              "  complete, boards identified       0\n"
              "  complete, no board identifier     0\n"
              "  fewer than five tests selected    0\n"
              "  ended early                       0\n"
              "  no board answered                 0\n"
              "Retests per board                   0.00 (0 on 0 boards)\n");
}

// A row of the table: bit i of `selected` selects test i, of `passed` gives
// it a pass, of `open` leaves it without a verdict.
results::HistoryRow Row(const std::string& id, int64_t startedMs, int ccbId, uint8_t selected,
                        uint8_t passed, const std::string& operatorName, uint8_t open = 0) {
    results::HistoryRow r;
    r.runId = id;
    r.startedMs = startedMs;
    r.ccbId = ccbId;
    r.operatorName = operatorName;
    for (int i = 0; i < eng::kTestCount; ++i) {
        r.selected[i] = (selected >> i) & 1;
        // An open bit leaves a selected test without a verdict, shown as "?", whatever its passed
        // bit says.
        if (r.selected[i] && !((open >> i) & 1)) {
            r.verdicts[i] = ((passed >> i) & 1) != 0;
        }
    }
    // Any open bit marks the row interrupted, which the table prints as STOPPED.
    r.interrupted = open != 0;
    return r;
}

// Cuts at each newline; text after the last newline is dropped, so a table whose lines all end in
// one gives exactly its rows.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

TEST(FormatHistory, TheWholeTableInEightyColumns) {
    // Row two passes 0x1B, failing bit 2 (ADC). Row three selects 0x1C, so Comm and Pwr show "-".
    // Row four leaves tests 2 to 4 open and has board -1, printed "-".
    const std::vector<results::HistoryRow> rows = {
        Row("3f2a9c1e-5b7d-4c21-9e0f-1a2b3c4d5e6f", 1796119261000, 1234, 0x1F, 0x1F, "anna"),
        Row("7c01d2aa-0b9e-44f1-8a3d-91aa0c3d2b10", 1796119141000, 1234, 0x1F, 0x1B, "operator10"),
        Row("0b9e44f1-91aa-4c3d-8b10-7c01d2aa3f2a", 1796058120000, 65535, 0x1C, 0x1C, "j.doe"),
        Row("91aa0c3d-3f2a-4c1e-9b7d-0b9e44f17c01", 1796058000000, -1, 0x1F, 0x03, "root", 0x1C),
    };
    // Ids are cut to eight characters because those already tell the four runs apart, and boards
    // are right-aligned so 65535 fills its column.
    const std::string table = results::FormatHistory(rows);
    EXPECT_EQ(table,
              "RUN       STARTED (UTC)    BOARD  RESULT    Comm Pwr  ADC  Bus  TTCrx OPERATOR\n"
              "3f2a9c1e  2026-12-01 10:01  1234  PASS      pass pass pass pass pass  anna\n"
              "7c01d2aa  2026-12-01 09:59  1234  FAIL      pass pass FAIL pass pass  operator10\n"
              "0b9e44f1  2026-11-30 17:02 65535  PASS      -    -    pass pass pass  j.doe\n"
              "91aa0c3d  2026-11-30 17:00     -  STOPPED   pass pass ?    ?    ?     root\n");
    // Every row, the longest operator name included, must fit in 80 columns.
    for (const std::string& line : Lines(table)) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    EXPECT_EQ(results::FormatHistory({}), "No runs match.\n");
}

// The prefix grows for every row until each names one run among those
// shown and stored; `show` then finds the run by it.
TEST(FormatHistory, ShortIdsTellEveryStoredRunApart) {
    const std::string a = "3f2a9c1e-5b7d-4c21-9e0f-1a2b3c4d5e6f";
    const std::string b = "3f2a9c1e-77aa-4c21-9e0f-1a2b3c4d5e6f";  // a's first 9 characters
    const std::string c = "7c01d2aa-0b9e-44f1-8a3d-91aa0c3d2b10";
    const std::string d = "7c01d2aa-0b9e-44f1-8a3d-91aa0c3d2b11";  // all but the last
    const struct {
        const char* name;
        std::vector<std::string> shown;
        std::vector<std::string> stored;
        size_t length;
    } cases[] = {
        {"apart at once", {a, c}, {}, 8},
        {"two shown share 9", {a, b, c}, {}, 10},
        {"a stored one shares 9", {a}, {b, c}, 10},
        {"stored ones alike, not shown", {a}, {c, d}, 8},
        {"the row itself among the stored", {a, c}, {a, c}, 8},
        {"case does not tell apart", {a}, {"3F2A9C1E-5B7D-4C21-9E0F-1A2B3C4D5E6F"}, 8},
        {"case does not hide a twin", {"3F2A9C1E-5B7D-4C21-9E0F-1A2B3C4D5E6F"}, {b}, 10},
        {"all but the last", {c}, {d}, 36},
        {"ids shorter than the minimum", {"ab1", "ab2"}, {}, 3},
    };
    // Worked lengths: a and b agree in nine characters, so ten are needed. c and d differ only in
    // the last, so all 36 are needed. A stored copy of the row's own id is no twin, and case is
    // ignored. An id shorter than eight gives its own length.
    for (const auto& k : cases) {
        EXPECT_EQ(results::ShortIdLength(k.shown, k.stored), k.length) << k.name;
    }

    // The table uses one length for every row; the header follows it.
    const std::string table = results::FormatHistory(
        {Row(a, 1796119261000, 1, 0x1F, 0x1F, "anna"), Row(c, 1796119141000, 2, 0x1F, 0x1F, "bo")},
        {b});
    // With b stored, both rows take ten characters and the header pads RUN to match: 3 + 9 = 12 =
    // 10 + 2.
    const std::vector<std::string> lines = Lines(table);
    ASSERT_EQ(lines.size(), 3u) << table;
    EXPECT_EQ(lines[0].substr(0, 19), "RUN" + std::string(9, ' ') + "STARTED") << table;
    EXPECT_EQ(lines[1].substr(0, 12), a.substr(0, 10) + "  ") << table;
    EXPECT_EQ(lines[2].substr(0, 12), c.substr(0, 10) + "  ") << table;
}

// OneLine turns each LF or CRLF inside the text into " / " and drops one at the end. A line left
// empty between two breaks leaves an empty piece, as in "a /  / b".
TEST(OneLine, DiagnosisTextsOnOneLine) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"ZAR sheet2: J2, IC7.\r\n", "ZAR sheet2: J2, IC7."},
        {"Input VCC too low or problem on analog input:\nNet IN(21)\r\n",
         "Input VCC too low or problem on analog input: / Net IN(21)"},
        {"Unexpected problen on RAM\r\n", "Unexpected problen on RAM"},
        {"no end", "no end"},
        {"a\r\n\r\nb", "a /  / b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(results::OneLine(c.text), c.line);
    }
}

}  // namespace
}  // namespace veltro::testing
