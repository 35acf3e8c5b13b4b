// SqliteRunStore: writing a run, or keeping it beside the store.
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

// A statement that writes: false with `error` set unless it ran to the end.
bool StepDone(Stmt& statement, std::string* error) {
    // Only SQLITE_DONE counts as finished, since SQLITE_ROW would mean the statement still yields
    // rows. The error is the statement's own kept text, read before a later statement can replace
    // the connection's message.
    if (statement.Step() != SQLITE_DONE) {
        *error = statement.error();
        return false;
    }
    return true;
}

}  // namespace

bool SqliteRunStore::Has(const std::string& runId, bool* has, std::string* error) {
    // Both sides are lowercased, and Insert stores the id lowercased too, so a run id matches in
    // whatever case it arrives. One row is enough to answer.
    Stmt q(db_, "SELECT 1 FROM runs WHERE lower(run_id) = ?");
    if (!q.ok()) {
        *error = q.error();
        return false;
    }
    q.Text(1, Lower(runId));
    // SQLITE_ROW means a run with this id is stored and SQLITE_DONE means none is. Any other code
    // is a failure and leaves *has as it was.
    const int rc = q.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = q.error();
        return false;
    }
    *has = rc == SQLITE_ROW;
    return true;
}

bool SqliteRunStore::Insert(const RunRecord& r, std::string* error) {
    // Every statement is prepared before any row is written, so a table or column the file lacks
    // fails here with nothing inserted.
    Stmt run(db_,
             "INSERT INTO runs(run_id, ccb_id, started_ms, ended_ms, station, operator, version, "
             "commit_id, port_kind, port_address, port_parity, board_address, interrupted, "
             "exit_code, error, selected, passed, failed) "
             "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    Stmt test(db_, "INSERT INTO tests(run, test, selected, passed, duration_ms) VALUES(?,?,?,?,?)");
    Stmt reading(db_,
                 "INSERT INTO readings(run, seq, test, limit_id, idx, cycle, value, passed, t_ms) "
                 "VALUES(?,?,?,?,?,?,?,?,?)");
    Stmt addText(db_, "INSERT OR IGNORE INTO diagnosis_texts(text) VALUES(?)");
    Stmt findText(db_, "SELECT id FROM diagnosis_texts WHERE text = ?");
    Stmt diagnosis(db_,
                   "INSERT INTO diagnoses(run, seq, test, string_id, param, text_ref) "
                   "VALUES(?,?,?,?,?,?)");
    Stmt panes(db_, "INSERT INTO panes(run, output, info) VALUES(?,?,?)");
    for (const Stmt* q : {&run, &test, &reading, &addText, &findText, &diagnosis, &panes}) {
        if (!q->ok()) {
            *error = q->error();
            return false;
        }
    }

    run.Text(1, Lower(r.runId));
    run.Int(2, r.ccbId);
    run.Int(3, r.startedMs);
    run.Int(4, r.endedMs);
    run.Text(5, r.station);
    run.Text(6, r.operatorName);
    run.Text(7, r.version);
    run.Text(8, r.commit);
    run.Text(9, r.port.kind);
    run.Text(10, r.port.address);
    // Parameters left unbound are NULL in SQLite. So a parity of 0, a negative board address, a
    // missing exit code or an empty error are stored as NULL, not as a value.
    if (r.port.parity != 0) {
        run.Text(11, std::string(1, r.port.parity));
    }
    if (r.port.boardAddress >= 0) {
        run.Int(12, r.port.boardAddress);
    }
    run.Int(13, r.interrupted ? 1 : 0);
    if (r.exitCode) {
        run.Int(14, *r.exitCode);
    }
    if (!r.error.empty()) {
        run.Text(15, r.error);
    }
    // Three bit masks over the tests, with bit i for test i: the selected tests, the selected ones
    // that passed, and the selected ones that failed. A selected test with no verdict is in the
    // first mask only.
    run.Int(16, Mask(r, 0));
    run.Int(17, Mask(r, 1));
    run.Int(18, Mask(r, 2));
    if (!StepDone(run, error)) {
        return false;
    }
    // The row id of the run just inserted; every row written below refers to the run by it.
    const int64_t id = sqlite3_last_insert_rowid(db_);

    for (int i = 0; i < eng::kTestCount; ++i) {
        const TestRecord& t = r.tests[i];
        // Reset also clears the bindings, so a test with no verdict or duration gets NULL rather
        // than the previous test's value.
        test.Reset();
        test.Int(1, id);
        test.Int(2, i);
        test.Int(3, t.selected ? 1 : 0);
        if (t.passed) {
            test.Int(4, *t.passed ? 1 : 0);
        }
        if (t.durationMs) {
            test.Int(5, *t.durationMs);
        }
        if (!StepDone(test, error)) {
            return false;
        }
    }

    // seq numbers the readings from 0 in the record's order, and starts again at 0 for the
    // diagnoses below, so the record's order within the run is kept.
    int64_t seq = 0;
    for (const ReadingRecord& x : r.readings) {
        reading.Reset();
        reading.Int(1, id);
        reading.Int(2, seq++);
        reading.Int(3, x.test);
        reading.Int(4, x.limit);
        reading.Int(5, x.index);
        reading.Int(6, x.cycle);
        reading.Real(7, x.value);
        reading.Int(8, x.passed ? 1 : 0);
        reading.Int(9, SpanMs(r.startedMs, x.timeMs));
        if (!StepDone(reading, error)) {
            return false;
        }
    }

    // A cache for this record only: a text repeated within the run is added and looked up once.
    std::map<std::string, int64_t> textIds;
    seq = 0;
    for (const DiagnosisRecord& d : r.diagnoses) {
        auto it = textIds.find(d.text);
        if (it == textIds.end()) {
            // The text is added unless the table already keeps it, then its id is read back by a
            // SELECT, which finds it either way. Both statements bind the text as a blob, so the
            // lookup compares the same kind of value that was stored.
            addText.Reset();
            addText.Blob(1, d.text);
            if (!StepDone(addText, error)) {
                return false;
            }
            findText.Reset();
            findText.Blob(1, d.text);
            if (findText.Step() != SQLITE_ROW) {
                *error = findText.error().empty() ? "a kept diagnosis text went missing"
                                                  : findText.error();
                return false;
            }
            it = textIds.emplace(d.text, findText.ColInt(0)).first;
        }
        diagnosis.Reset();
        diagnosis.Int(1, id);
        diagnosis.Int(2, seq++);
        diagnosis.Int(3, d.test);
        diagnosis.Int(4, d.textId);
        diagnosis.Int(5, d.param);
        diagnosis.Int(6, it->second);
        if (!StepDone(diagnosis, error)) {
            return false;
        }
    }

    // One panes row per run holds its output and info, bound as blobs.
    panes.Int(1, id);
    panes.Blob(2, r.output);
    panes.Blob(3, r.info);
    if (!StepDone(panes, error)) {
        return false;
    }
    return true;
}

bool SqliteRunStore::WriteTransaction(const RunRecord& record, std::string* error) {
    // BEGIN IMMEDIATE takes the write lock before the look-up, so no other process can store the
    // same run between Has and Insert. If the lock cannot be had, this fails and Write keeps the
    // run beside the store.
    if (!Execute("BEGIN IMMEDIATE", error)) {
        return false;
    }
    bool has = false;
    bool ok = Has(record.runId, &has, error);
    if (ok && !has) {
        ok = Insert(record, error);
    }
    if (ok) {
        ok = Execute("COMMIT", error);
    }
    // A failed COMMIT, or a failure SQLite rolled back by itself, may leave no transaction open.
    // Autocommit being 0 shows that one still is, and only then is ROLLBACK sent.
    if (!ok && sqlite3_get_autocommit(db_) == 0) {
        Execute("ROLLBACK");
    }
    return ok;
}

WriteStatus SqliteRunStore::Write(const RunRecord& record) {
    WriteStatus status;
    // Records refused here are written nowhere, but their JSON travels in the status so the caller
    // still holds them.
    if (!IsRunId(record.runId)) {
        status.kind = WriteStatus::kLost;
        status.message = "The run record has no valid run id; it was not kept.";
        status.json = ToJsonText(record);
        return status;
    }
    // What a later import would refuse is not written anywhere.
    if (const std::string why = TimeOutOfRange(record); !why.empty()) {
        status.kind = WriteStatus::kLost;
        status.message = "The run record's " + why + "; it was not kept.";
        status.json = ToJsonText(record);
        return status;
    }
    // A store not open yet is opened on the first write. A failed Open leaves db_ null, and the
    // reason given below comes from openError_.
    if (db_ == nullptr) {
        Open();
    }
    struct stat st {};
    // A path that names something other than a regular file gets no pending folder unless it is
    // now a folder. For example, /dev/null is lost, while a folder path still gets <path>.pending
    // beside it.
    if (notAFile_ && !(::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        // Nothing goes beside a device or a FIFO: /dev/null.pending is no place.
        status.kind = WriteStatus::kLost;
        status.message = "History store " + path_ +
                         " is not a regular file; the run was kept neither in it nor beside it.";
        status.json = ToJsonText(record);
        return status;
    }
    std::string why;
    if (db_ != nullptr) {
        if (WriteTransaction(record, &why)) {
            return status;
        }
    } else {
        why = "it cannot be opened: " + openError_;
    }
    const std::string text = ToJsonText(record);
    // The name is the run id plus .json, the form PendingNames looks for, so the next Open finds
    // and imports it.
    const std::string file = PendingFolder() + "/" + record.runId + ".json";
    platform::AtomicWriteOptions options;
    options.createFolders = true;
    std::string fileError;
    // This is the same cap that reading a pending file applies: a larger file would be taken as no
    // record, so it is not written.
    if (text.size() > kMaxPendingBytes) {
        fileError = "the record is larger than " + std::to_string(kMaxPendingBytes) + " bytes";
    } else if (platform::WriteFileAtomically(file, text, options, &fileError) == 0) {
        status.kind = WriteStatus::kPending;
        status.message = "History store " + path_ + " could not take the run (" + why +
                         "); it was kept in " + file + " and goes in at the next start.";
        return status;
    }
    // Neither the store nor the pending folder took the run, so the JSON already built is handed
    // back with the status.
    status.kind = WriteStatus::kLost;
    status.message = "History store " + path_ + " could not take the run (" + why +
                     "), nor could it be kept beside it: " + fileError;
    status.json = text;
    return status;
}

}  // namespace veltro::results
