// The text report is written from the run's record; it must be byte for byte
// the report the worker's final state gives, as the window saves it, for every
// board the tests run: each fault scenario, single tests, no test at all, and
// a run stopped half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "history_fixtures.h"
#include "results/report_text.h"
#include "sim/scenario.h"

namespace veltro::testing {
namespace {

namespace eng = veltro::engine;

struct ReportCase {
    std::string name;
    veltro::sim::Scenario scenario;
    CPgm::Selection selection;
    bool stopInPwr = false;
};

std::vector<ReportCase> Cases() {
    std::vector<ReportCase> cases;
    const CPgm::Selection all{1, 1, 1, 1, 1};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(VELTRO_SCENARIO_DIR)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        cases.push_back({file.filename().string(), veltro::sim::LoadScenarioFile(file), all});
    }
    veltro::sim::Scenario healthy;
    healthy.SetBoardId(1234);
    cases.push_back({"healthy", healthy, all});
    for (int test = 0; test < eng::kTestCount; ++test) {
        CPgm::Selection only{};
        only[test] = 1;
        cases.push_back({std::string("only ") + eng::kTestNames[test], healthy, only});
    }
    cases.push_back({"no test", healthy, CPgm::Selection{}});
    cases.push_back({"stopped in Pwr", healthy, all, true});
    return cases;
}

TEST(ReportFromRecord, IsTheReportOfTheWorkersFinalStateForEveryRunTheTestsMake) {
    const std::vector<ReportCase> cases = Cases();
    ASSERT_GT(cases.size(), 9u) << "no scenario files in " << VELTRO_SCENARIO_DIR;
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig rig(c.scenario);
        if (c.stopInPwr) {
            rig.screen.SetHook([&rig](const TestState& s) {
                if (s.Progress[eng::kPwr] >= 10) {
                    rig.pgm->RequestStop();
                }
            });
        }
        const std::optional<results::RunRecord> record = rig.Run(c.selection);
        ASSERT_TRUE(record.has_value()) << "the run did not end in time";
        const TestState shown = rig.screen.Last();
        ASSERT_EQ(shown.RunDone, 1);
        EXPECT_EQ(record->interrupted, c.stopInPwr);
        EXPECT_EQ(results::ReportText(*record), results::FormatReport(shown));
        EXPECT_EQ(record->ccbId, shown.CcbId);
    }
}

}  // namespace
}  // namespace veltro::testing
