// The shared store's schema on the server, in its own namespace `veltro`,
// numbered like the local file's: veltro.schema_version holds the version,
// and InitShare brings a server from any older version to this program's
// with an administrator's connection. A station never changes the schema:
// it reads the version and refuses to write against one it does not know.
//
// What a line's own tools read (psql, a dashboard, a spreadsheet):
// - veltro.run_overview: one row per run: run_id, station, operator, board
//   (NULL when none was found), started and ended (timestamptz), duration_s,
//   result (PASS, FAIL, STOPPED, NO TESTS, ?), one column per test (comm,
//   pwr, adc_dac, bus, ttcrx: pass, FAIL, ? for no verdict, - when not
//   selected), interrupted, exit_code, error, version, commit_id, port;
// - veltro.reading_overview: one row per reading: run_id, station, board,
//   time, test, seq, name, idx, cycle, value, unit, low, high (NULL: no
//   bound), outcome (pass or FAIL), limit_id.
// Each reading keeps the bounds it was judged against; veltro.limits holds
// each program version's limit table (limit_id -> name, unit, low, high).
//
// Thread use: plain functions; each makes or uses one connection on the
// caller's thread.
#pragma once

#include <string>
#include <vector>

#include "share/pg.h"

namespace veltro::share {

constexpr int kShareSchemaVersion = 1;
constexpr const char* kDefaultStationRole = "veltro_station";

struct InitResult {
    bool ok = false;
    int fromVersion = 0;  // 0: the server had no schema
    int toVersion = 0;
    std::string message;              // one line: what was done, or why not
    std::vector<std::string> grants;  // for the station role: see GrantStatements
};

// Creates or migrates the schema in one transaction, so that a failure
// leaves the server as it was and two administrators at once wait for each
// other. Refuses a schema newer than this program's.
InitResult InitShare(const std::string& adminConninfo,
                     const std::string& stationRole = kDefaultStationRole,
                     const pg::ConnectOptions& options = {});

// What an administrator runs so that `role` may add runs and read, and
// never change or delete what is there.
std::vector<std::string> GrantStatements(const std::string& role);

// Reads the schema version on the server into `version`: 0 when there is
// no schema. A failed result when it cannot be read.
pg::Result ReadSchemaVersion(pg::Connection& connection, int* version);

// Adds this program's limit table under `version` unless the server has one
// for it already. Inside the caller's transaction.
pg::Result AddLimitTable(pg::Connection& connection, const std::string& version);

}  // namespace veltro::share
