// The schema on the server: made and brought up to date by an
// administrator, refused when newer than this program, readable by a line's
// own tools through its two views, and closed to a station for anything but
// adding runs and reading.
#include <cmath>

#include <gtest/gtest.h>

#include "engine/limits.h"
#include "history_fixtures.h"
#include "share/schema.h"
#include "share/share_store.h"
#include "share_fixtures.h"

namespace veltro::testing {
namespace {

namespace pg = veltro::share::pg;
using share::InitShare;
using share::ShareStore;
using share::UploadStatus;

constexpr int64_t kT0 = 1765540800000;  // 2025-12-12 12:00 UTC

class SchemaTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(db_.ok()); }
    TestDatabase db_{FixtureServer()};
};

TEST_F(SchemaTest, InitMakesTheSchemaOnceAndGivesTheStationsGrants) {
    const share::InitResult first = InitShare(db_.Admin(), "line station");
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.fromVersion, 0);
    EXPECT_EQ(first.toVersion, share::kShareSchemaVersion);
    EXPECT_NE(first.message.find("now has the schema, version 1."), std::string::npos)
        << first.message;
    EXPECT_EQ(first.grants,
              (std::vector<std::string>{
                  "GRANT USAGE ON SCHEMA veltro TO \"line station\";",
                  "GRANT SELECT ON ALL TABLES IN SCHEMA veltro TO \"line station\";",
                  "GRANT INSERT ON veltro.runs, veltro.readings, veltro.diagnoses, veltro.limits "
                  "TO \"line station\";"}));

    const share::InitResult again = InitShare(db_.Admin());
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.fromVersion, share::kShareSchemaVersion);
    EXPECT_NE(again.message.find("up to date"), std::string::npos) << again.message;
    EXPECT_EQ(again.grants, share::GrantStatements(share::kDefaultStationRole));
    EXPECT_EQ(db_.Count("SELECT count(*) FROM veltro.schema_version"), 1);
    EXPECT_EQ(db_.Count("SELECT max(version) FROM veltro.schema_version"),
              share::kShareSchemaVersion);
}

TEST_F(SchemaTest, ANewerSchemaIsLeftAloneAndTakesNoRuns) {
    ASSERT_TRUE(db_.InitAndGrant());
    db_.Sql("UPDATE veltro.schema_version SET version = version + 1");

    const share::InitResult init = InitShare(db_.Admin());
    EXPECT_FALSE(init.ok);
    EXPECT_NE(init.message.find("has schema version 2, newer than this program's (1)"),
              std::string::npos)
        << init.message;
    EXPECT_TRUE(init.grants.empty());
    EXPECT_EQ(db_.Count("SELECT max(version) FROM veltro.schema_version"), 2);

    ShareStore station(db_.Station());
    const UploadStatus u = station.Upload(MakeRun(7, kT0));
    EXPECT_EQ(u.kind, UploadStatus::kWaiting);
    EXPECT_EQ(u.reason, UploadStatus::kSchemaNewer);
    EXPECT_NE(u.message.find("schema version 2, newer than this program's (1)"), std::string::npos)
        << u.message;
    EXPECT_STREQ(share::ReasonText(u.reason), "schema newer than this program");
    EXPECT_EQ(db_.Count("SELECT count(*) FROM veltro.runs"), 0);
}

TEST_F(SchemaTest, AStationMayOnlyAddRunsAndRead) {
    ASSERT_TRUE(db_.InitAndGrant());
    ShareStore station(db_.Station());
    ASSERT_EQ(station.Upload(FullRun(1234, kT0)).kind, UploadStatus::kUploaded);
    const int64_t readings = db_.Count("SELECT count(*) FROM veltro.readings");
    ASSERT_GT(readings, 1000);

    pg::Connection c;
    std::string error;
    ASSERT_TRUE(c.Connect(db_.Station(), {}, &error)) << error;
    const char* const refused[] = {
        "UPDATE veltro.runs SET ccb_id = 1",
        "DELETE FROM veltro.runs",
        "UPDATE veltro.readings SET passed = true",
        "DELETE FROM veltro.readings",
        "DELETE FROM veltro.diagnoses",
        "UPDATE veltro.limits SET high = 1e9",
        "DELETE FROM veltro.limits",
        "TRUNCATE veltro.runs",
        "UPDATE veltro.schema_version SET version = 9",
        "INSERT INTO veltro.schema_version VALUES (9)",
        "ALTER TABLE veltro.runs ADD COLUMN x integer",
        "DROP TABLE veltro.readings",
        "CREATE TABLE veltro.x(a integer)",
    };
    for (const char* sql : refused) {
        const pg::Result r = c.Exec(sql);
        EXPECT_FALSE(r.ok()) << sql;
        EXPECT_EQ(r.SqlState(), "42501") << sql << ": " << r.Error();
    }
    for (const char* sql :
         {"SELECT count(*) FROM veltro.run_overview",
          "SELECT count(*) FROM veltro.reading_overview", "SELECT count(*) FROM veltro.limits"}) {
        const pg::Result r = c.Exec(sql);
        EXPECT_TRUE(r.ok()) << sql << ": " << r.Error();
    }
    EXPECT_EQ(db_.Count("SELECT count(*) FROM veltro.runs"), 1);
    EXPECT_EQ(db_.Count("SELECT count(*) FROM veltro.readings"), readings);
}

TEST_F(SchemaTest, TheViewsTellEachRunAndReadingWithoutOurCode) {
    ASSERT_TRUE(db_.InitAndGrant());
    ShareStore station(db_.Station());
    results::RunRecord r = FullRun(1234, kT0);  // Pwr failed on Vcc in its last cycle
    r.station = "bench-7";
    r.readings[0].value = std::nan("");
    ASSERT_EQ(station.Upload(r).kind, UploadStatus::kUploaded);

    pg::Result run = db_.Sql(
        "SELECT station, board, started, result, comm, pwr, adc_dac, bus, ttcrx, duration_s"
        " FROM veltro.run_overview WHERE run_id = $1",
        {r.runId});
    ASSERT_EQ(run.Rows(), 1);
    EXPECT_EQ(run.Text(0, 0), "bench-7");
    EXPECT_EQ(run.Int(0, 1), 1234);
    const pg::Result utc = db_.Sql("SELECT $1::timestamptz = to_timestamp($2 / 1000.0)",
                                   {results::IsoUtc(r.startedMs), r.startedMs});
    EXPECT_TRUE(utc.Bool(0, 0));
    const std::vector<std::string> words = {"FAIL", "pass", "FAIL", "pass", "pass", "pass"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(run.Text(0, 3 + i), words[i]) << i;
    }
    EXPECT_DOUBLE_EQ(run.Double(0, 9), (r.endedMs - r.startedMs) / 1000.0);

    const pg::Result failed = db_.Sql(
        "SELECT test, name, value, unit, low, high, outcome, cycle FROM veltro.reading_overview"
        " WHERE run_id = $1 AND outcome = 'FAIL'",
        {r.runId});
    ASSERT_EQ(failed.Rows(), 1);
    EXPECT_EQ(failed.Text(0, 0), "Pwr");
    EXPECT_EQ(failed.Text(0, 1), "Ccb.Vcc");
    EXPECT_EQ(failed.Double(0, 2), 4.5);
    EXPECT_EQ(failed.Text(0, 3), "V");
    EXPECT_EQ(failed.Double(0, 4), 4.75);
    EXPECT_EQ(failed.Double(0, 5), 5.25);
    EXPECT_EQ(failed.Text(0, 6), "FAIL");
    EXPECT_EQ(failed.Int(0, 7), 50);

    // An open bound is no bound; a value that was no number is NULL.
    const pg::Result vccin = db_.Sql(
        "SELECT low, high FROM veltro.reading_overview WHERE run_id = $1 AND name = 'Sb.Vccin'",
        {r.runId});
    ASSERT_EQ(vccin.Rows(), 1);
    EXPECT_EQ(vccin.Double(0, 0), 5.3);
    EXPECT_TRUE(vccin.IsNull(0, 1));
    EXPECT_EQ(db_.Count("SELECT count(*) FROM veltro.reading_overview WHERE run_id = $1 AND"
                        " value IS NULL",
                        {r.runId}),
              1);
    EXPECT_EQ(
        db_.Count("SELECT count(*) FROM veltro.reading_overview WHERE run_id = $1", {r.runId}),
        static_cast<int64_t>(r.readings.size()));

    // The program version's whole limit table, once however many runs.
    ASSERT_EQ(station.Upload(FullRun(1235, kT0 + 1)).kind, UploadStatus::kUploaded);
    EXPECT_EQ(db_.Count("SELECT count(*) FROM veltro.limits WHERE version = $1", {r.version}),
              veltro::engine::kLimitCount);
    const pg::Result vcc = db_.Sql(
        "SELECT name, unit, low, high FROM veltro.limits WHERE version = $1 AND limit_id = $2",
        {r.version, static_cast<int>(veltro::engine::kCcbVcc)});
    ASSERT_EQ(vcc.Rows(), 1);
    EXPECT_EQ(vcc.Text(0, 0), "Ccb.Vcc");
    EXPECT_EQ(vcc.Text(0, 1), "V");
    EXPECT_EQ(vcc.Double(0, 2), 4.75);
    EXPECT_EQ(vcc.Double(0, 3), 5.25);
}

}  // namespace
}  // namespace veltro::testing
