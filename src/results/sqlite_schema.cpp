// SqliteRunStore: the schema and its migrations.
#include "results/sqlite_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include "platform/profile.h"
#include "results/json.h"
#include "results/sqlite_store_detail.h"
#include "results/yield.h"

namespace veltro::results {

namespace eng = veltro::engine;
using namespace sqlite_detail;

namespace {

// Each entry brings the file from the version before it to its own number.
// Never edit an entry once released: add one.
const char* const kMigrations[] = {
    // 1: the first layout.
    R"sql(
CREATE TABLE runs(
    id INTEGER PRIMARY KEY,
    run_id TEXT NOT NULL UNIQUE,
    ccb_id INTEGER NOT NULL,
    started_ms INTEGER NOT NULL,
    ended_ms INTEGER NOT NULL,
    station TEXT NOT NULL,
    operator TEXT NOT NULL,
    version TEXT NOT NULL,
    commit_id TEXT NOT NULL,
    port_kind TEXT NOT NULL,
    port_address TEXT NOT NULL,
    port_parity TEXT,
    board_address INTEGER,
    interrupted INTEGER NOT NULL,
    exit_code INTEGER,
    error TEXT);
CREATE INDEX runs_started ON runs(started_ms);
CREATE TABLE tests(
    run INTEGER NOT NULL,
    test INTEGER NOT NULL,
    selected INTEGER NOT NULL,
    passed INTEGER,
    duration_ms INTEGER,
    PRIMARY KEY(run, test)) WITHOUT ROWID;
CREATE TABLE readings(
    run INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    test INTEGER NOT NULL,
    limit_id INTEGER NOT NULL,
    idx INTEGER NOT NULL,
    cycle INTEGER NOT NULL,
    value REAL,
    passed INTEGER NOT NULL,
    t_ms INTEGER NOT NULL,
    PRIMARY KEY(run, seq)) WITHOUT ROWID;
CREATE TABLE diagnoses(
    run INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    test INTEGER NOT NULL,
    text_id INTEGER NOT NULL,
    param INTEGER NOT NULL,
    text BLOB NOT NULL,
    PRIMARY KEY(run, seq)) WITHOUT ROWID;
CREATE TABLE panes(
    run INTEGER PRIMARY KEY,
    output BLOB NOT NULL,
    info BLOB NOT NULL);
)sql",
    // 2: yield reads one table: each run carries its selection and verdicts
    // as bit masks; diagnosis texts are kept once, not with every run.
    R"sql(
ALTER TABLE runs ADD COLUMN selected INTEGER NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN passed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN failed INTEGER NOT NULL DEFAULT 0;
UPDATE runs SET
    selected = (SELECT COALESCE(SUM(1 << test), 0) FROM tests
                WHERE run = runs.id AND selected = 1),
    passed = (SELECT COALESCE(SUM(1 << test), 0) FROM tests
              WHERE run = runs.id AND selected = 1 AND passed = 1),
    failed = (SELECT COALESCE(SUM(1 << test), 0) FROM tests
              WHERE run = runs.id AND selected = 1 AND passed = 0);
CREATE INDEX runs_board ON runs(ccb_id, started_ms);
CREATE TABLE diagnosis_texts(
    id INTEGER PRIMARY KEY,
    text BLOB NOT NULL UNIQUE);
INSERT OR IGNORE INTO diagnosis_texts(text) SELECT text FROM diagnoses ORDER BY run, seq;
CREATE TABLE diagnoses_new(
    run INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    test INTEGER NOT NULL,
    string_id INTEGER NOT NULL,
    param INTEGER NOT NULL,
    text_ref INTEGER NOT NULL,
    PRIMARY KEY(run, seq)) WITHOUT ROWID;
INSERT INTO diagnoses_new
    SELECT d.run, d.seq, d.test, d.text_id, d.param, t.id
    FROM diagnoses d JOIN diagnosis_texts t ON t.text = d.text;
DROP TABLE diagnoses;
ALTER TABLE diagnoses_new RENAME TO diagnoses;
)sql",
    // 3: the file carries the history's mark (set with the version), and a
    // run is found by its id in any case: earlier releases kept ids of
    // hand-made files as they came.
    R"sql(
CREATE INDEX runs_run_id_lower ON runs(lower(run_id));
)sql",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion,
              "one migration per schema version");

}  // namespace

int SqliteRunStore::SchemaVersionOnFile() {
    if (db_ == nullptr) {
        return -1;
    }
    Stmt q(db_, "PRAGMA user_version");
    return q.ok() && q.Step() == SQLITE_ROW ? static_cast<int>(q.ColInt(0)) : -1;
}

bool SqliteRunStore::Migrate(std::string* error) {
    if (!Execute("BEGIN IMMEDIATE", error)) {
        return false;
    }
    // Again under the write lock: another runner may have made the file
    // since the first look.
    Layout layout;
    if (!ReadLayout(&layout, error)) {
        Execute("ROLLBACK");
        return false;
    }
    if (const std::string refusal = layout.Refusal(); !refusal.empty()) {
        Execute("ROLLBACK");
        *error = refusal;
        return false;
    }
    if (layout.UpToDate()) {
        return Execute("COMMIT", error);
    }
    for (int64_t v = layout.version; v < kSchemaVersion; ++v) {
        if (!Execute(kMigrations[v], error)) {
            *error = "migration to schema version " + std::to_string(v + 1) + " failed: " + *error;
            Execute("ROLLBACK");
            return false;
        }
    }
    if (!Execute("PRAGMA application_id=" + std::to_string(kApplicationId) +
                     "; PRAGMA user_version=" + std::to_string(kSchemaVersion),
                 error)) {
        Execute("ROLLBACK");
        return false;
    }
    if (!Execute("COMMIT", error)) {
        Execute("ROLLBACK");
        return false;
    }
    return true;
}

}  // namespace veltro::results
