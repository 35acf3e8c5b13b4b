// The texts veltro-run prints for show and yield, whole: operators read
// them and scripts may grep them, so they change only on purpose.
#include <gtest/gtest.h>

#include "engine/limits.h"
#include "history/format.h"
#include "history_fixtures.h"

namespace veltro::testing {
namespace {

namespace eng = veltro::engine;

// MakeRun selects all five tests (0x1F) and passes those set in 0x1D, so test 1, Pwr, is the one
// FAIL. The edits below then give the other marks the listing can show.
TEST(FormatShow, TheWholeListingOfARun) {
    history::RunRecord r = MakeRun(1234, 1765540800000, 0x1F, 0x1D);
    r.runId = "0123abcd-0000-4000-8000-000000000001";
    // A selected test with no pass or fail value prints as "?". The emptied test 4 prints as "-
    // not selected", and both show as 0 in the report's summary.
    r.tests[2].passed.reset();  // ADC/DAC cut short
    r.tests[4] = {};
    // Interrupted gives "FAIL (ended early)" in the Result line.
    r.interrupted = true;
    r.exitCode = 130;
    // Only readings whose flag is false are listed, so three stored give "2 out of limits". An
    // index of -1 prints no [n], and 0 in the fourth field prints no #.
    r.readings = {
        {eng::kPwr, eng::kCcbVcc, -1, 37, 5.3, false, 1765540811000},
        {eng::kPwr, eng::kCcbVdd, -1, 37, 3.3, true, 1765540811000},
        {eng::kAdcDac, eng::kAdcNoise, 5, 0, 6, false, 1765540812000},
    };
    // Line breaks inside a diagnosis print as " / " and the closing CRLF is dropped, as OneLine
    // below does.
    r.diagnoses = {
        {eng::kPwr, 114, -1, "Vcc out of tolerace or problem on analog input:\nNet IN(23)\r\n"}};
    // The output text comes last, unchanged, after the report's summary and three more CRLFs.
    r.output = "----POWER-------\r\nVcc=5.3";
    EXPECT_EQ(history::FormatShow(r),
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

// 6 of 8 boards passing first time gives 75.0 %. 3 retests over 8 boards is 0.375, printed as
// 0.38. The complete, identified count is 16 - 1 - 1 - 1 - 2 = 11.
TEST(FormatYield, TheWholeTable) {
    history::YieldReport y;
    y.sinceMs = 1764547200000;  // 2025-12-01
    y.runs = 16;
    y.boards = 8;
    y.firstPassPassed = 6;
    y.retests = 3;
    y.boardsRetested = 2;
    y.fewerTests = 1;
    y.interrupted = 1;
    y.noIdentifier = 1;
    y.noBoard = 2;
    // Each entry is board, runs, then whether the first and the last run passed.
    y.retested = {{31, 3, false, true}, {7, 2, false, false}};
    y.failingTexts = {{"ZAR sheet2: J2, IC7.\r\n", 4},
                      {"Problem on net IN(3).\r\nCCB sheet 5,6: all components.\r\n", 1}};
    EXPECT_EQ(history::FormatYield(y),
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

    // With nothing set there is no start date, no percentage and neither table, only the counts at
    // zero.
    history::YieldReport empty;
    EXPECT_EQ(history::FormatYield(empty),
              "First-pass yield over all stored runs: no board had a complete run\n"
              "Runs                                0\n"
              "  complete, boards identified       0\n"
              "  complete, no board identifier     0\n"
              "  fewer than five tests selected    0\n"
              "  ended early                       0\n"
              "  no board answered                 0\n"
              "Retests per board                   0.00 (0 on 0 boards)\n");
}

// Every line break becomes " / " except a trailing CRLF. An empty line between two breaks stays,
// which gives two separators.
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
        EXPECT_EQ(history::OneLine(c.text), c.line);
    }
}

}  // namespace
}  // namespace veltro::testing
