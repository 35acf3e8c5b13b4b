// SqliteRunStore: the questions (history, show, yield, a board's past).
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

// Every query calls this when db_ is null; openError_ still holds the reason the last open gave.
QueryResult SqliteRunStore::NotOpen() const {
    return {false, "History store " + path_ + " is not open: " + openError_};
}

// SQLITE_CORRUPT and SQLITE_NOTADB are reported as a damaged file. Every other code, such as busy
// or I/O, is reported as a file that cannot be read.
QueryResult SqliteRunStore::Failed(int code, const std::string& error) const {
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        return {false, "History store " + path_ + " is damaged: " + error};
    }
    return {false, "History store " + path_ + " cannot be read: " + error};
}

// Only the clauses the filter asks for are added. Each parameter keeps its own number (?1 board,
// ?2 since, ?3 limit), so the binds below stay right whichever clauses are missing.
QueryResult SqliteRunStore::History(const HistoryFilter& filter, std::vector<HistoryRow>* rows) {
    rows->clear();
    if (db_ == nullptr) {
        return NotOpen();
    }
    // empty_ is set by OpenForQueries for a file no program has laid out yet. Its tables may not
    // exist, so the answer is an empty list without running a query.
    if (empty_) {
        return {};
    }
    // kNoBoardSql supplies column 10, the same no-board test that RunRecord::NoBoard makes.
    std::string sql =
        "SELECT r.run_id, r.started_ms, r.ended_ms, r.ccb_id, r.station, r.operator, r.selected, "
        "r.passed, r.failed, r.interrupted, " +
        std::string(kNoBoardSql) + " FROM runs r WHERE 1";
    if (filter.board) {
        sql += " AND r.ccb_id = ?1";
    }
    if (filter.sinceMs) {
        sql += " AND r.started_ms >= ?2";
    }
    if (filter.failedOnly) {
        sql += " AND r.failed != 0";
    }
    // Newest first. Runs that started in the same millisecond fall back to the row id, so the
    // order and any LIMIT cut stay the same from call to call.
    sql += " ORDER BY r.started_ms DESC, r.id DESC";
    if (filter.limit > 0) {
        sql += " LIMIT ?3";
    }
    Stmt q(db_, sql.c_str());
    if (!q.ok()) {
        return Failed(q.code(), q.error());
    }
    if (filter.board) {
        q.Int(1, *filter.board);
    }
    if (filter.sinceMs) {
        q.Int(2, *filter.sinceMs);
    }
    if (filter.limit > 0) {
        q.Int(3, static_cast<int64_t>(filter.limit));
    }
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        HistoryRow row;
        row.runId = q.ColBytes(0);
        // Times from the file are held to the calendar the history prints.
        row.startedMs = ClampUnixMs(q.ColInt(1));
        // Both ends are clamped before the difference is taken. A run stored with started 1000 and
        // ended 4500 shows a duration of 3500 ms.
        row.durationMs = SpanMs(row.startedMs, ClampUnixMs(q.ColInt(2)));
        row.ccbId = static_cast<int>(q.ColInt(3));
        row.station = q.ColBytes(4);
        row.operatorName = q.ColBytes(5);
        // Bit i of each mask stands for test i. For example, selected = 21 (binary 10101) marks
        // tests 0, 2 and 4. A passed bit wins over a failed bit, and a test with neither keeps no
        // verdict.
        const int64_t selected = q.ColInt(6), passed = q.ColInt(7), failed = q.ColInt(8);
        for (int i = 0; i < eng::kTestCount; ++i) {
            row.selected[i] = (selected >> i) & 1;
            if ((passed >> i) & 1) {
                row.verdicts[i] = true;
            } else if ((failed >> i) & 1) {
                row.verdicts[i] = false;
            }
        }
        row.interrupted = q.ColInt(9) != 0;
        row.noBoard = q.ColInt(10) != 0;
        rows->push_back(std::move(row));
    }
    // A step error part way through drops the rows already read, so the caller never sees half a
    // history.
    if (rc != SQLITE_DONE) {
        rows->clear();
        return Failed(q.code(), q.error());
    }
    return {};
}

// The key is lower-cased and must be hex digits and dashes. A length of 36 is a whole 8-4-4-4-12
// id and is matched exactly; anything shorter is treated as a prefix.
QueryResult SqliteRunStore::Show(const std::string& runIdText, RunRecord* record) {
    if (db_ == nullptr) {
        return NotOpen();
    }
    const std::string key = Lower(runIdText);
    if (key.empty() || key.size() > 36 ||
        key.find_first_not_of("0123456789abcdef-") != std::string::npos) {
        return {false, "\"" + runIdText + "\" is no run id"};
    }
    if (empty_) {
        return {false, "no run " + runIdText + " in " + path_};
    }
    // Ids are matched in any case: earlier releases kept them as they came.
    Stmt q(db_, key.size() == 36
                    ? "SELECT id FROM runs WHERE lower(run_id) = ?1 ORDER BY id LIMIT 1"
                    : "SELECT id FROM runs WHERE substr(lower(run_id), 1, ?2) = ?1 LIMIT 2");
    if (!q.ok()) {
        return Failed(q.code(), q.error());
    }
    q.Text(1, key);
    // The prefix query compares the first key.size() characters, passed as ?2. LIMIT 2 is enough
    // to tell one match from several.
    if (key.size() != 36) {
        q.Int(2, static_cast<int64_t>(key.size()));
    }
    std::vector<int64_t> ids;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
        ids.push_back(q.ColInt(0));
    }
    if (rc != SQLITE_DONE) {
        return Failed(q.code(), q.error());
    }
    if (ids.empty()) {
        return {false, "no run " + runIdText + " in " + path_};
    }
    // When two runs share the prefix, the user is asked to type more of the id rather than being
    // shown either run.
    if (ids.size() > 1) {
        return {false, "\"" + runIdText + "\" names more than one run; give more of its id"};
    }
    return Load(ids[0], record);
}

// Loads the run row, then its tests, readings, diagnoses and panes, each statement in its own
// block. The result is built in a local record and moved into `out` only after every step
// succeeds, so on failure `out` stays as it was.
QueryResult SqliteRunStore::Load(int64_t id, RunRecord* out) {
    RunRecord r;
    {
        Stmt q(db_,
               "SELECT run_id, ccb_id, started_ms, ended_ms, station, operator, version, "
               "commit_id, port_kind, port_address, port_parity, board_address, interrupted, "
               "exit_code, error FROM runs WHERE id = ?");
        if (!q.ok()) {
            return Failed(q.code(), q.error());
        }
        q.Int(1, id);
        const int rc = q.Step();
        // The id came from Show's lookup. If it is gone now, the row vanished between the two
        // statements.
        if (rc == SQLITE_DONE) {
            return {false, "History store " + path_ + " no longer holds the run"};
        }
        if (rc != SQLITE_ROW) {
            return Failed(q.code(), q.error());
        }
        r.runId = q.ColBytes(0);
        r.ccbId = static_cast<int>(q.ColInt(1));
        r.startedMs = ClampUnixMs(q.ColInt(2));
        r.endedMs = ClampUnixMs(q.ColInt(3));
        r.station = q.ColBytes(4);
        r.operatorName = q.ColBytes(5);
        r.version = q.ColBytes(6);
        r.commit = q.ColBytes(7);
        r.port.kind = q.ColBytes(8);
        r.port.address = q.ColBytes(9);
        const std::string parity = q.ColBytes(10);
        // Only a one-character value is a parity. A NULL or longer value becomes 0, as for
        // non-serial ports.
        r.port.parity = parity.size() == 1 ? parity[0] : 0;
        // A NULL board address becomes -1, matching PortInfo's "no address".
        r.port.boardAddress = q.ColNull(11) ? -1 : static_cast<int>(q.ColInt(11));
        r.interrupted = q.ColInt(12) != 0;
        if (!q.ColNull(13)) {
            r.exitCode = static_cast<int>(q.ColInt(13));
        }
        r.error = q.ColBytes(14);
    }
    // Every step is checked: a damaged page ends the answer with an error,
    // never with part of the run.
    {
        Stmt q(db_, "SELECT test, selected, passed, duration_ms FROM tests WHERE run = ?");
        if (!q.ok()) {
            return Failed(q.code(), q.error());
        }
        q.Int(1, id);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            const int64_t i = q.ColInt(0);
            // Test numbers outside 0..kTestCount-1 are skipped, so a bad row cannot index past the
            // tests array.
            if (i < 0 || i >= eng::kTestCount) {
                continue;
            }
            TestRecord& t = r.tests[i];
            t.selected = q.ColInt(1) != 0;
            if (!q.ColNull(2)) {
                t.passed = q.ColInt(2) != 0;
            }
            if (!q.ColNull(3)) {
                t.durationMs = q.ColInt(3);
            }
        }
        if (rc != SQLITE_DONE) {
            return Failed(q.code(), q.error());
        }
    }
    {
        Stmt q(db_,
               "SELECT test, limit_id, idx, cycle, value, passed, t_ms FROM readings "
               "WHERE run = ? ORDER BY seq");
        if (!q.ok()) {
            return Failed(q.code(), q.error());
        }
        q.Int(1, id);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            ReadingRecord x;
            x.test = static_cast<int>(q.ColInt(0));
            x.limit = static_cast<eng::LimitId>(q.ColInt(1));
            x.index = static_cast<int>(q.ColInt(2));
            x.cycle = static_cast<int>(q.ColInt(3));
            x.value = q.ColReal(4);
            x.passed = q.ColInt(5) != 0;
            // t_ms is stored as an offset from the run's start. Clamping the offset to
            // ±kLastUnixMs keeps the sum far from int64 overflow. For example, a start of
            // 1700000000000 plus an offset of 2500 gives 1700000002500, which is then clamped to
            // the calendar.
            const int64_t offset = std::min(std::max(q.ColInt(6), -kLastUnixMs), kLastUnixMs);
            x.timeMs = ClampUnixMs(r.startedMs + offset);
            r.readings.push_back(x);
        }
        if (rc != SQLITE_DONE) {
            return Failed(q.code(), q.error());
        }
    }
    {
        // Each diagnosis's text is looked up through text_ref in diagnosis_texts (schema 2 and
        // later). The inner join drops any diagnosis whose text row is missing.
        Stmt q(db_,
               "SELECT d.test, d.string_id, d.param, t.text FROM diagnoses d "
               "JOIN diagnosis_texts t ON t.id = d.text_ref WHERE d.run = ? ORDER BY d.seq");
        if (!q.ok()) {
            return Failed(q.code(), q.error());
        }
        q.Int(1, id);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            r.diagnoses.push_back(DiagnosisRecord{static_cast<int>(q.ColInt(0)),
                                                  static_cast<int>(q.ColInt(1)),
                                                  static_cast<int>(q.ColInt(2)), q.ColBytes(3)});
        }
        if (rc != SQLITE_DONE) {
            return Failed(q.code(), q.error());
        }
    }
    {
        // A run has at most one panes row. With none, both panes stay empty and the load still
        // succeeds.
        Stmt q(db_, "SELECT output, info FROM panes WHERE run = ?");
        if (!q.ok()) {
            return Failed(q.code(), q.error());
        }
        q.Int(1, id);
        const int rc = q.Step();
        if (rc == SQLITE_ROW) {
            r.output = q.ColBytes(0);
            r.info = q.ColBytes(1);
        } else if (rc != SQLITE_DONE) {
            return Failed(q.code(), q.error());
        }
    }
    *out = std::move(r);
    return {};
}

// The report is reset first, so each error path below returns an empty report, not the previous
// one.
QueryResult SqliteRunStore::Yield(std::optional<int64_t> sinceMs, YieldReport* report) {
    *report = YieldReport{};
    report->sinceMs = sinceMs;
    if (db_ == nullptr) {
        return NotOpen();
    }
    if (empty_) {
        return {};
    }
    // With no sinceMs, the smallest int64 lets every run through the `>=` test.
    const int64_t since = sinceMs.value_or(std::numeric_limits<int64_t>::min());
    // One read transaction, so the counts and the texts see the same runs.
    std::string error;
    if (!Execute("BEGIN", &error)) {
        return Failed(sqlite3_errcode(db_), error);
    }
    // EndRead ends the read transaction on every return, including the error returns below.
    struct EndRead {
        SqliteRunStore* s;
        ~EndRead() { s->Execute("COMMIT"); }
    } endRead{this};

    // Runs come out oldest first, with ties broken by row id, and ComputeYield works from these
    // outlines alone.
    std::vector<RunOutline> runs;
    {
        const std::string sql =
            "SELECT r.ccb_id, r.started_ms, r.selected, r.passed, r.interrupted, " +
            std::string(kNoBoardSql) +
            " FROM runs r WHERE r.started_ms >= ? ORDER BY r.started_ms, r.id";
        Stmt q(db_, sql.c_str());
        if (!q.ok()) {
            return Failed(q.code(), q.error());
        }
        q.Int(1, since);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            RunOutline o;
            o.ccbId = static_cast<int>(q.ColInt(0));
            o.startedMs = ClampUnixMs(q.ColInt(1));
            // The masks fit in uint8_t because kTestCount bits are used.
            o.selected = static_cast<uint8_t>(q.ColInt(2));
            o.passed = static_cast<uint8_t>(q.ColInt(3));
            o.interrupted = q.ColInt(4) != 0;
            o.noBoard = q.ColInt(5) != 0;
            runs.push_back(o);
        }
        // Counts gathered before a step error are wiped, not reported.
        if (rc != SQLITE_DONE) {
            *report = YieldReport{};
            return Failed(q.code(), q.error());
        }
    }
    ComputeYield(runs, report);
    {
        // COUNT(DISTINCT d.run) counts each text once per run even when a run repeats it. Texts
        // are ranked by that count, most first, with ties in text order.
        Stmt q(db_,
               "SELECT t.text, n FROM (SELECT d.text_ref AS ref, COUNT(DISTINCT d.run) AS n "
               "FROM runs r JOIN diagnoses d ON d.run = r.id WHERE r.started_ms >= ? "
               "GROUP BY d.text_ref) JOIN diagnosis_texts t ON t.id = ref "
               "ORDER BY n DESC, t.text");
        if (!q.ok()) {
            return Failed(q.code(), q.error());
        }
        q.Int(1, since);
        int rc;
        while ((rc = q.Step()) == SQLITE_ROW) {
            report->failingTexts.push_back(RankedText{q.ColBytes(0), q.ColInt(1)});
        }
        if (rc != SQLITE_DONE) {
            *report = YieldReport{};
            return Failed(q.code(), q.error());
        }
    }
    return {};
}

// Runs of this board are counted, leaving out the run whose id matches exceptRunId regardless of
// case. MAX over only the failed runs gives the start of the latest failure, or NULL when none
// failed.
QueryResult SqliteRunStore::BoardSummary(int ccbId, BoardHistory* summary,
                                         const std::string& exceptRunId) {
    *summary = BoardHistory{};
    if (db_ == nullptr) {
        return NotOpen();
    }
    if (empty_) {
        return {};
    }
    Stmt q(db_,
           "SELECT COUNT(*), MAX(CASE WHEN failed != 0 THEN started_ms END) FROM runs "
           "WHERE ccb_id = ? AND lower(run_id) != ?");
    if (!q.ok()) {
        return Failed(q.code(), q.error());
    }
    q.Int(1, ccbId);
    q.Text(2, Lower(exceptRunId));
    // COUNT with MAX always yields exactly one row, so anything other than SQLITE_ROW is an error.
    if (q.Step() != SQLITE_ROW) {
        return Failed(q.code(), q.error());
    }
    summary->earlierRuns = q.ColInt(0);
    if (!q.ColNull(1)) {
        summary->lastFailedMs = q.ColInt(1);
    }
    return {};
}

}  // namespace veltro::results
