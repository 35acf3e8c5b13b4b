// The check table read as data. What each row makes a test do is covered by
// the record checks and the runs; here: the rows fit together with the limit
// and string tables they point into.

#include "engine/checks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/limits.h"
#include "engine/strings.h"
#include "engine/test_state.h"

namespace ve = veltro::engine;

namespace {

std::string Describe(const ve::CheckRow& row) {
    return std::string(ve::Limit(row.limit).name) + "[" + std::to_string(row.index) + "] of " +
           (row.test >= 0 && row.test < ve::kTestCount ? ve::kTestNames[row.test] : "?");
}

}  // namespace

TEST(CheckTable, EveryRowPointsAtALimitAndAText) {
    const std::vector<ve::CheckRow> rows = ve::AllChecks();
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        const std::string where = Describe(row);
        EXPECT_GE(row.test, 0) << where;
        EXPECT_LT(row.test, ve::kTestCount) << where;
        EXPECT_LT(row.limit, ve::kLimitCount) << where;
        EXPECT_GE(row.index, -1) << where;

        const ve::CheckText& text = row.text;
        if (text.id == 0) {
            EXPECT_EQ(text.param, -1) << where;
            EXPECT_FALSE(text.dacBits) << where;
            continue;
        }
        // 103 is the worker's start-up message, never a diagnosis.
        EXPECT_GE(text.id, 104) << where;
        EXPECT_LE(text.id, ve::kLastStringId) << where;
        EXPECT_STRNE(ve::StringText(text.id), "") << where;
        EXPECT_EQ(text.dacBits, text.id == 135) << where;
        if (text.id == 106) {
            EXPECT_STRNE(ve::UnexpectedPart(text.param), "") << where;
        } else if (text.id == 125) {
            // The text names the channel the row reads.
            EXPECT_EQ(text.param, row.index) << where;
            EXPECT_GE(text.param, 0) << where;
            EXPECT_LT(text.param, ve::kAdcChannels) << where;
        } else {
            EXPECT_EQ(text.param, -1) << where;
        }
    }
}

TEST(CheckTable, EachReadingIsJudgedOnceAndEveryLimitByOneRowAtLeast) {
    std::set<std::tuple<ve::LimitId, int, int, int>> seen;
    std::vector<bool> judged(ve::kLimitCount, false);
    for (const auto& row : ve::AllChecks()) {
        EXPECT_TRUE(seen.insert({row.limit, row.index, row.text.id, row.text.param}).second)
            << "two rows for " << Describe(row);
        if (row.limit < ve::kLimitCount) {
            judged[row.limit] = true;
        }
    }
    // An entry no row judges would never reach a reading or a history row.
    for (ve::LimitId id = 0; id < ve::kLimitCount; ++id) {
        EXPECT_TRUE(judged[id]) << ve::Limit(id).name << " is judged by no check";
    }
}
