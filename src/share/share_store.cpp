/*
 * Uploads finished test runs to the shared PostgreSQL store and reads runs, history and yield back
 * from it. A ShareStore holds one connection that is opened lazily by ReadyToRead and reused
 * across calls. Upload goes through Ready, then Send, which checks the schema version and writes a
 * run's row, its readings and its diagnoses inside one transaction. Reads (History, Show, Load,
 * Yield, BoardSummary) query the same tables. The limitTables_ set records which program versions'
 * limit tables this connection has already added, and it is cleared whenever a new connection is
 * made.
 */
#include "share/share_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/limits.h"
#include "share/schema.h"

namespace veltro::share {

namespace eng = veltro::engine;
using results::BoardHistory;
using results::HistoryFilter;
using results::HistoryRow;
using results::QueryResult;
using results::RunRecord;
using results::WriteStatus;
using results::YieldReport;

namespace {

// The run id is the conflict key, so sending a run twice inserts nothing the second time; Send
// reads an affected count of 0 as "already uploaded".
const char* const kInsertRun =
    "INSERT INTO veltro.runs(run_id, station, operator, version, commit_id, port_kind, "
    "port_address, port_parity, board_address, ccb_id, started_ms, ended_ms, selected, passed, "
    "failed, comm_ms, pwr_ms, adc_dac_ms, bus_ms, ttcrx_ms, interrupted, exit_code, error, "
    "output, info) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
    "$16, $17, $18, $19, $20, $21, $22, $23, $24, $25) ON CONFLICT (run_id) DO NOTHING";

// The column order here must match the field order that Send writes for each reading line.
const char* const kCopyReadings =
    "COPY veltro.readings(run_id, seq, test, limit_id, idx, cycle, name, unit, value, low, high, "
    "passed, t_ms) FROM STDIN";

// started_ms and station are copied onto each diagnosis row so that kYieldTexts can filter by
// period and station without joining the runs table.
const char* const kCopyDiagnoses =
    "COPY veltro.diagnoses(run_id, seq, test, text_id, param, text, started_ms, station) "
    "FROM STDIN";

// A board's runs in the period (and of the station): how many, how many
// outside the board count, how many complete, and whether its first and
// last complete runs passed (1). A complete run's start and outcome go in
// one number, start * 2 + a bit, so that min and max give its first and
// last: at the same millisecond, a passed run counts first and last.
const std::string kYieldRuns =
    " count(*) AS runs, count(*) FILTER (WHERE selected & 31 <> 31) AS fewer,"
    " count(*) FILTER (WHERE selected & 31 = 31 AND interrupted) AS stopped,"
    " count(*) FILTER (WHERE selected & 31 = 31 AND NOT interrupted) AS n,"
    " 1 - (min(started_ms * 2 + CASE WHEN passed & selected & 31 = 31 THEN 0 ELSE 1 END)"
    "  FILTER (WHERE selected & 31 = 31 AND NOT interrupted) & 1) AS first_passed,"
    " (max(started_ms * 2 + CASE WHEN passed & selected & 31 = 31 THEN 1 ELSE 0 END)"
    "  FILTER (WHERE selected & 31 = 31 AND NOT interrupted) & 1) AS last_passed"
    " FROM veltro.runs WHERE started_ms >= $1 AND ($2::text IS NULL OR station = $2)";

// One row per board, in board order: asked for in the order of the index
// that holds all this needs, the server reads the index through rather
// than hashing a million rows. The sums are ours: faster than the server's.
const std::string kYieldBoards = "SELECT ccb_id," + kYieldRuns + " GROUP BY ccb_id ORDER BY ccb_id";

// Each station's yield of its own runs, from the station's index likewise.
const std::string kYieldStations =
    "SELECT station, sum(runs)::bigint, count(*) FILTER (WHERE ccb_id <> -1 AND n > 0),"
    " count(*) FILTER (WHERE ccb_id <> -1 AND n > 0 AND first_passed = 1)"
    " FROM (SELECT station, ccb_id," +
    kYieldRuns +
    " GROUP BY station, ccb_id ORDER BY station, ccb_id) s"
    " GROUP BY station ORDER BY 3 DESC, station";

// count(DISTINCT run_id) makes a text that occurs several times in one run count that run once.
const char* const kYieldTexts =
    "SELECT text, count(DISTINCT run_id) AS n FROM veltro.diagnoses"
    " WHERE started_ms >= $1 AND ($2::text IS NULL OR station = $2)"
    " GROUP BY text ORDER BY n DESC, text";

// Kept in test order: Load appends these columns after the 20 fixed columns, so test i is read
// from column 20 + i.
const char* const kTestMsColumns[eng::kTestCount] = {"comm_ms", "pwr_ms", "adc_dac_ms", "bus_ms",
                                                     "ttcrx_ms"};

// A field of COPY's text form.
void AppendCopyText(std::string* out, const std::string& text) {
    // Escapes the backslash and the characters that delimit COPY fields and rows; without this, a
    // tab inside a limit name would shift every later column of that reading.
    for (char c : text) {
        switch (c) {
            case '\\':
                *out += "\\\\";
                break;
            case '\t':
                *out += "\\t";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            default:
                *out += c;
        }
    }
}

// NaN is no number: NULL, as the local store keeps it.
void AppendCopyDouble(std::string* out, double v) {
    // The same rule applies to low and high, so a limit with no bound is stored as NULL, which
    // reading_overview shows as no bound.
    if (std::isnan(v)) {
        *out += "\\N";
    } else {
        *out += pg::Param::Double(v).Value();
    }
}

// Writes each byte as two lowercase hex digits, high nibble first: a byte 0x3c becomes "3c".
void AppendCopyBytes(std::string* out, const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    *out += "\\\\x";  // bytea's hex form, its backslash escaped for COPY
    for (unsigned char c : bytes) {
        *out += kHex[c >> 4];
        *out += kHex[c & 15];
    }
}

// Builds a bit mask over the tests with bit i for test i: which 0 is selected, 1 is passed and 2
// is failed. A test with no verdict sets neither verdict bit. Example: tests 0 and 2 selected, 0
// passed and 2 failed give 5, 1 and 4.
uint8_t Mask(const RunRecord& r, int which) {
    uint8_t m = 0;
    for (int i = 0; i < eng::kTestCount; ++i) {
        const results::TestRecord& t = r.tests[i];
        const bool bit = which == 0   ? t.selected
                         : which == 1 ? t.passed && *t.passed
                                      : t.passed && !*t.passed;
        if (bit) {
            m |= static_cast<uint8_t>(1u << i);
        }
    }
    return m;
}

// Run ids are stored and compared in lowercase, so a key typed in capitals still matches.
std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Accepts only lowercase digits because it is applied to a key that has already been through
// Lower.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Builds a status that keeps the run waiting to be sent again later, with the reason that
// ReasonText names.
UploadStatus Waiting(UploadStatus::Reason reason, std::string message) {
    UploadStatus s;
    s.kind = UploadStatus::kWaiting;
    s.reason = reason;
    s.message = std::move(message);
    return s;
}

}  // namespace

// kNone maps to an empty string, and so does any value outside the switch.
const char* ReasonText(UploadStatus::Reason reason) {
    switch (reason) {
        case UploadStatus::kNone:
            return "";
        case UploadStatus::kUnreachable:
            return "server down";
        case UploadStatus::kRefused:
            return "refused";
        case UploadStatus::kNoSchema:
            return "no schema of this program on the server";
        case UploadStatus::kSchemaNewer:
            return "schema newer than this program";
        case UploadStatus::kServerError:
            return "server error";
        case UploadStatus::kBadRecord:
            return "no valid run id";
    }
    return "";
}

// Returns an empty string when there are no stations, so the caller can append the result without
// checking. A station with no boards shows "-" as its yield; for example 3 first-pass boards out
// of 4 print as "75.0 %".
std::string FormatStationYield(const std::vector<StationYield>& stations) {
    if (stations.empty()) {
        return {};
    }
    std::string out = "\nBy station (the yield of its own runs)\n";
    char line[512];
    std::snprintf(line, sizeof line, "  %-20s %7s %7s  %s\n", "STATION", "RUNS", "BOARDS",
                  "FIRST-PASS YIELD");
    out += line;
    for (const StationYield& s : stations) {
        char yield[32] = "-";
        if (s.boards > 0) {
            std::snprintf(yield, sizeof yield, "%.1f %%",
                          100.0 * static_cast<double>(s.firstPassPassed) / s.boards);
        }
        std::snprintf(line, sizeof line, "  %-20s %7lld %7lld  %s\n", s.station.c_str(),
                      static_cast<long long>(s.runs), static_cast<long long>(s.boards), yield);
        out += line;
    }
    return out;
}

ShareStore::ShareStore(std::string conninfo, ShareOptions options)
    : conninfo_(std::move(conninfo)), options_(std::move(options)) {}

std::string ShareStore::Name() const {
    return pg::MaskPassword(conninfo_);
}

// Returns at once while the connection is up. Otherwise it clears the limit-table cache, because
// that cache vouches only for what this connection saw committed, and then tries a new connection,
// turning the failure into a message that says whether the server was unreachable or refused.
bool ShareStore::ReadyToRead(std::string* error) {
    if (connection_.Connected()) {
        return true;
    }
    limitTables_.clear();
    std::string why;
    if (connection_.Connect(conninfo_, options_.connect, &why)) {
        return true;
    }
    *error = "The shared store " + Name() +
             (connection_.Failed() == pg::Connection::Failure::kUnreachable
                  ? " cannot be reached: "
                  : " refused the connection: ") +
             why;
    return false;
}

// Same as ReadyToRead, but it reports a failure as a waiting UploadStatus whose reason tells an
// unreachable server apart from a refusal.
bool ShareStore::Ready(UploadStatus* status) {
    std::string error;
    if (!ReadyToRead(&error)) {
        *status = Waiting(connection_.Failed() == pg::Connection::Failure::kUnreachable
                              ? UploadStatus::kUnreachable
                              : UploadStatus::kRefused,
                          error);
        return false;
    }
    return true;
}

// A record without a valid run id is rejected before any connection is attempted. reused is
// captured before Ready, so a retry happens only when the connection already existed before this
// call.
UploadStatus ShareStore::Upload(const RunRecord& record) {
    if (!results::IsRunId(record.runId)) {
        return Waiting(UploadStatus::kBadRecord,
                       "The run record has no valid run id; the shared store cannot take it.");
    }
    const bool reused = connection_.Connected();
    UploadStatus status;
    if (!Ready(&status)) {
        return status;
    }
    status = Send(record);
    // A connection that lay idle may have been ended by a server restarted
    // since: one more try on a fresh one, which is safe whenever it failed.
    if (reused && status.reason == UploadStatus::kUnreachable && !connection_.Connected() &&
        Ready(&status)) {
        status = Send(record);
    }
    return status;
}

// Returns a default status on success or when the run is already stored, and a waiting status
// otherwise. Each early return leaves without calling Commit.
UploadStatus ShareStore::Send(const RunRecord& r) {
    const std::string name = Name();
    const std::string runId = Lower(r.runId);
    // Maps a failed result to a reason: a dropped connection or an SQLSTATE of class 08
    // (connection exception) means unreachable, 42501 (insufficient privilege) means refused, and
    // anything else is a server error.
    auto failed = [&](const pg::Result& result) {
        UploadStatus::Reason reason = UploadStatus::kServerError;
        if (!connection_.Connected() || result.SqlState().compare(0, 2, "08") == 0) {
            reason = UploadStatus::kUnreachable;
        } else if (result.SqlState() == "42501") {
            reason = UploadStatus::kRefused;
        }
        return Waiting(reason, "The shared store " + name + " could not take run " + runId + ": " +
                                   result.Error());
    };

    pg::Transaction t(connection_);
    if (!t.ok()) {
        return failed(t.Begun());
    }
    // Read in the transaction, so that it holds for what it writes.
    int version = 0;
    // Any version other than kShareSchemaVersion makes the run wait: 0 or older until an
    // administrator migrates, newer until this program is updated.
    const pg::Result read = ReadSchemaVersion(connection_, &version);
    if (!read.ok()) {
        return failed(read);
    }
    const std::string ours = std::to_string(kShareSchemaVersion);
    if (version == 0) {
        return Waiting(UploadStatus::kNoSchema, "The shared store " + name +
                                                    " has no schema yet; an administrator "
                                                    "creates it first.");
    }
    if (version > kShareSchemaVersion) {
        return Waiting(UploadStatus::kSchemaNewer,
                       "The shared store " + name + " has schema version " +
                           std::to_string(version) + ", newer than this program's (" + ours +
                           "): runs wait until this station's program is updated.");
    }
    if (version < kShareSchemaVersion) {
        return Waiting(UploadStatus::kNoSchema,
                       "The shared store " + name + " has schema version " +
                           std::to_string(version) + ", older than this program's (" + ours +
                           "): runs wait until an administrator brings it up to date.");
    }

    // The run's row first: when it is there already, so is the whole run.
    std::vector<pg::Param> row = {
        runId,
        r.station,
        r.operatorName,
        r.version,
        r.commit,
        r.port.kind,
        r.port.address,
        r.port.parity == 0 ? pg::Param::Null() : pg::Param(std::string(1, r.port.parity)),
        r.port.boardAddress < 0 ? pg::Param::Null() : pg::Param(r.port.boardAddress),
        r.ccbId,
        r.startedMs,
        r.endedMs,
        static_cast<int>(Mask(r, 0)),
        static_cast<int>(Mask(r, 1)),
        static_cast<int>(Mask(r, 2)),
    };
    for (int i = 0; i < eng::kTestCount; ++i) {
        row.push_back(r.tests[i].durationMs ? pg::Param(*r.tests[i].durationMs)
                                            : pg::Param::Null());
    }
    row.push_back(r.interrupted);
    row.push_back(r.exitCode ? pg::Param(*r.exitCode) : pg::Param::Null());
    row.push_back(r.error.empty() ? pg::Param::Null() : pg::Param(r.error));
    row.push_back(pg::Param::Bytes(r.output));
    row.push_back(pg::Param::Bytes(r.info));
    pg::Result result = connection_.Exec(kInsertRun, row);
    if (!result.ok()) {
        return failed(result);
    }
    // Zero rows affected means the ON CONFLICT clause hit an existing run; its readings went in
    // with it earlier, so this rolls back and reports alreadyThere, whose default kind is not
    // waiting.
    if (result.Affected() == 0) {
        t.Rollback();
        UploadStatus there;
        there.alreadyThere = true;
        return there;
    }

    // The cache only saves a round trip: AddLimitTable itself skips a version the server already
    // has. The version is added to the set only after the commit, so a rolled-back add is tried
    // again next time.
    const bool newLimitTable = limitTables_.count(r.version) == 0;
    if (newLimitTable) {
        result = AddLimitTable(connection_, r.version);
        if (!result.ok()) {
            return failed(result);
        }
    }

    // Each reading line carries the name, unit and bounds of this program's limit for it, so the
    // stored reading keeps the bounds it was judged against. seq counts from 0 in vector order,
    // and Load's ORDER BY seq restores that order.
    if (!r.readings.empty()) {
        std::string data;
        data.reserve(r.readings.size() * 120);
        int seq = 0;
        for (const results::ReadingRecord& x : r.readings) {
            const eng::LimitSpec& l = eng::Limit(x.limit);
            data += runId;
            data += '\t' + std::to_string(seq++);
            data += '\t' + std::to_string(x.test);
            data += '\t' + std::to_string(x.limit);
            data += '\t' + std::to_string(x.index);
            data += '\t' + std::to_string(x.cycle);
            data += '\t';
            AppendCopyText(&data, l.name);
            data += '\t';
            AppendCopyText(&data, l.unit);
            data += '\t';
            AppendCopyDouble(&data, x.value);
            data += '\t';
            AppendCopyDouble(&data, l.low);
            data += '\t';
            AppendCopyDouble(&data, l.high);
            data += x.passed ? "\tt\t" : "\tf\t";
            data += std::to_string(x.timeMs);
            data += '\n';
        }
        result = connection_.CopyIn(kCopyReadings, data);
        if (!result.ok()) {
            return failed(result);
        }
    }
    // The diagnosis text is sent as bytea, so arbitrary bytes survive the trip; seq again
    // preserves the order for Load.
    if (!r.diagnoses.empty()) {
        std::string data;
        int seq = 0;
        for (const results::DiagnosisRecord& d : r.diagnoses) {
            data += runId;
            data += '\t' + std::to_string(seq++);
            data += '\t' + std::to_string(d.test);
            data += '\t' + std::to_string(d.textId);
            data += '\t' + std::to_string(d.param);
            data += '\t';
            AppendCopyBytes(&data, d.text);
            data += '\t' + std::to_string(r.startedMs);
            data += '\t';
            AppendCopyText(&data, r.station);
            data += '\n';
        }
        result = connection_.CopyIn(kCopyDiagnoses, data);
        if (!result.ok()) {
            return failed(result);
        }
    }
    // Runs just before the commit, while everything is written but not yet visible to other
    // sessions.
    if (options_.beforeCommit) {
        options_.beforeCommit();
    }
    result = t.Commit();
    if (!result.ok()) {
        return failed(result);
    }
    if (newLimitTable) {
        limitTables_.insert(r.version);
    }
    return {};
}

// Collapses Upload into the store interface: a waiting upload becomes pending with its message,
// and success or a run already present both leave the default status.
WriteStatus ShareStore::Write(const RunRecord& record) {
    const UploadStatus u = Upload(record);
    WriteStatus w;
    if (u.kind == UploadStatus::kWaiting) {
        w.kind = WriteStatus::kPending;
        w.message = u.message;
    }
    return w;
}

// Without a station the filter matches every station.
QueryResult ShareStore::History(const HistoryFilter& filter, std::vector<HistoryRow>* rows) {
    return History(filter, {}, rows);
}

// Each NULL parameter switches its condition off. A limit of 0 or less sends NULL, and LIMIT NULL
// returns every row. Masking passed and failed with selected drops verdicts of tests that were not
// selected.
QueryResult ShareStore::History(const HistoryFilter& filter, const std::string& station,
                                std::vector<HistoryRow>* rows) {
    rows->clear();
    std::string error;
    if (!ReadyToRead(&error)) {
        return {false, error};
    }
    const pg::Result q = connection_.Exec(
        "SELECT run_id, started_ms, ended_ms, ccb_id, station, operator, selected,"
        " passed & selected, failed & selected, interrupted FROM veltro.runs"
        " WHERE ($1::integer IS NULL OR ccb_id = $1)"
        " AND ($2::bigint IS NULL OR started_ms >= $2)"
        " AND (NOT $3::boolean OR failed & selected <> 0)"
        " AND ($4::text IS NULL OR station = $4)"
        " ORDER BY started_ms DESC, run_id DESC LIMIT $5::bigint",
        {filter.board ? pg::Param(*filter.board) : pg::Param::Null(),
         filter.sinceMs ? pg::Param(*filter.sinceMs) : pg::Param::Null(), filter.failedOnly,
         station.empty() ? pg::Param::Null() : pg::Param(station),
         filter.limit > 0 ? pg::Param(static_cast<int64_t>(filter.limit)) : pg::Param::Null()});
    if (!q.ok()) {
        return {false, q.Error()};
    }
    rows->reserve(static_cast<size_t>(q.Rows()));
    // Duration is computed as ended minus started. A passed bit wins over a failed bit, and a test
    // with neither keeps its verdict unset.
    for (int i = 0; i < q.Rows(); ++i) {
        HistoryRow row;
        row.runId = q.Text(i, 0);
        row.startedMs = q.Int(i, 1);
        row.durationMs = q.Int(i, 2) - row.startedMs;
        row.ccbId = static_cast<int>(q.Int(i, 3));
        row.station = q.Text(i, 4);
        row.operatorName = q.Text(i, 5);
        const int64_t selected = q.Int(i, 6), passed = q.Int(i, 7), failed = q.Int(i, 8);
        for (int t = 0; t < eng::kTestCount; ++t) {
            row.selected[t] = (selected >> t) & 1;
            if ((passed >> t) & 1) {
                row.verdicts[t] = true;
            } else if ((failed >> t) & 1) {
                row.verdicts[t] = false;
            }
        }
        row.interrupted = q.Bool(i, 9);
        rows->push_back(std::move(row));
    }
    return {};
}

// Accepts a full run id or any prefix of one, in either case. Longer than 36 characters, the
// length of a UUID's text form, or containing other characters, the input is rejected without a
// query.
QueryResult ShareStore::Show(const std::string& runIdText, RunRecord* record) {
    const std::string key = Lower(runIdText);
    if (key.empty() || key.size() > 36 ||
        key.find_first_not_of("0123456789abcdef-") != std::string::npos) {
        return {false, "\"" + runIdText + "\" is no run id"};
    }
    std::string error;
    if (!ReadyToRead(&error)) {
        return {false, error};
    }
    const std::string notFound = "no run " + runIdText + " in " + Name();
    // Ids in order are the prefix's range, from its zeros to its f's: the
    // key of the runs table answers without reading every row.
    static const char kLow[] = "00000000-0000-0000-0000-000000000000";
    static const char kHigh[] = "ffffffff-ffff-ffff-ffff-ffffffffffff";
    // Each character must sit where the UUID form has the same kind: a dash only where kLow has
    // one. For example "3f2a-" fails because position 4 is a digit in kLow.
    for (size_t i = 0; i < key.size(); ++i) {
        if ((kLow[i] == '-') != (key[i] == '-') || (key[i] != '-' && !IsHex(key[i]))) {
            return {false, notFound};
        }
    }
    // The key padded with zeros and with f's gives the lowest and highest ids sharing the prefix:
    // "3f2a" becomes 3f2a0000-0000-0000-0000-000000000000 and
    // 3f2affff-ffff-ffff-ffff-ffffffffffff. LIMIT 2 is enough to tell one match from several.
    const pg::Result q = connection_.Exec(
        "SELECT run_id FROM veltro.runs WHERE run_id BETWEEN $1::uuid AND $2::uuid"
        " ORDER BY run_id LIMIT 2",
        {key + (kLow + key.size()), key + (kHigh + key.size())});
    if (!q.ok()) {
        return {false, q.Error()};
    }
    if (q.Rows() == 0) {
        return {false, notFound};
    }
    if (q.Rows() > 1) {
        return {false, "\"" + runIdText + "\" names more than one run; give more of its id"};
    }
    if (!Load(q.Text(0, 0), record, &error)) {
        return {false, error};
    }
    return {};
}

// Reads the run row, its readings and its diagnoses in one read-only repeatable-read snapshot, so
// the three queries see the same run. out is written only when all of them succeed.
bool ShareStore::Load(const std::string& runId, RunRecord* out, std::string* error) {
    pg::Transaction t(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!t.ok()) {
        *error = t.Begun().Error();
        return false;
    }
    RunRecord r;
    {
        std::string sql =
            "SELECT run_id, ccb_id, started_ms, ended_ms, station, operator, version, commit_id,"
            " port_kind, port_address, port_parity, board_address, interrupted, exit_code, error,"
            " selected, passed, failed, output, info";
        for (const char* column : kTestMsColumns) {
            sql += std::string(", ") + column;
        }
        sql += " FROM veltro.runs WHERE run_id = $1";
        const pg::Result q = connection_.Exec(sql.c_str(), {runId});
        // A successful query with no row means the run disappeared after Show found its id.
        if (!q.ok() || q.Rows() != 1) {
            *error = q.ok() ? "run " + runId + " is no longer in " + Name() : q.Error();
            return false;
        }
        r.runId = q.Text(0, 0);
        r.ccbId = static_cast<int>(q.Int(0, 1));
        r.startedMs = q.Int(0, 2);
        r.endedMs = q.Int(0, 3);
        r.station = q.Text(0, 4);
        r.operatorName = q.Text(0, 5);
        r.version = q.Text(0, 6);
        r.commit = q.Text(0, 7);
        r.port.kind = q.Text(0, 8);
        r.port.address = q.Text(0, 9);
        const std::string parity = q.Text(0, 10);
        // An empty or NULL parity reads back as 0, and a NULL board address as -1, the same values
        // Send stores as NULL.
        r.port.parity = parity.size() == 1 ? parity[0] : 0;
        r.port.boardAddress = q.IsNull(0, 11) ? -1 : static_cast<int>(q.Int(0, 11));
        r.interrupted = q.Bool(0, 12);
        if (!q.IsNull(0, 13)) {
            r.exitCode = static_cast<int>(q.Int(0, 13));
        }
        r.error = q.Text(0, 14);
        const int64_t selected = q.Int(0, 15), passed = q.Int(0, 16), failed = q.Int(0, 17);
        r.output = q.Bytes(0, 18);
        r.info = q.Bytes(0, 19);
        for (int i = 0; i < eng::kTestCount; ++i) {
            results::TestRecord& test = r.tests[i];
            test.selected = (selected >> i) & 1;
            if ((passed >> i) & 1) {
                test.passed = true;
            } else if ((failed >> i) & 1) {
                test.passed = false;
            }
            if (!q.IsNull(0, 20 + i)) {
                test.durationMs = q.Int(0, 20 + i);
            }
        }
    }
    {
        // Only the limit id is read back; the stored name, unit and bounds are not loaded into the
        // record.
        const pg::Result q = connection_.Exec(
            "SELECT test, limit_id, idx, cycle, value, passed, t_ms FROM veltro.readings"
            " WHERE run_id = $1 ORDER BY seq",
            {runId});
        if (!q.ok()) {
            *error = q.Error();
            return false;
        }
        r.readings.reserve(static_cast<size_t>(q.Rows()));
        for (int i = 0; i < q.Rows(); ++i) {
            results::ReadingRecord x;
            x.test = static_cast<int>(q.Int(i, 0));
            x.limit = static_cast<eng::LimitId>(q.Int(i, 1));
            x.index = static_cast<int>(q.Int(i, 2));
            x.cycle = static_cast<int>(q.Int(i, 3));
            x.value = q.Double(i, 4);
            x.passed = q.Bool(i, 5);
            x.timeMs = q.Int(i, 6);
            r.readings.push_back(x);
        }
    }
    {
        const pg::Result q = connection_.Exec(
            "SELECT test, text_id, param, text FROM veltro.diagnoses WHERE run_id = $1"
            " ORDER BY seq",
            {runId});
        if (!q.ok()) {
            *error = q.Error();
            return false;
        }
        for (int i = 0; i < q.Rows(); ++i) {
            r.diagnoses.push_back(results::DiagnosisRecord{
                static_cast<int>(q.Int(i, 0)), static_cast<int>(q.Int(i, 1)),
                static_cast<int>(q.Int(i, 2)), q.Bytes(i, 3)});
        }
    }
    *out = std::move(r);
    return true;
}

// No station filter and no per-station table.
QueryResult ShareStore::Yield(std::optional<int64_t> sinceMs, YieldReport* report) {
    return Yield(sinceMs, {}, report, nullptr);
}

// Every output is reset first, so a failure leaves an empty report rather than a partial earlier
// one.
QueryResult ShareStore::Yield(std::optional<int64_t> sinceMs, const std::string& station,
                              YieldReport* report, std::vector<StationYield>* stations) {
    *report = YieldReport{};
    report->sinceMs = sinceMs;
    if (stations != nullptr) {
        stations->clear();
    }
    std::string error;
    if (!ReadyToRead(&error)) {
        return {false, error};
    }
    // One snapshot, so the counts and the texts see the same runs.
    pg::Transaction t(connection_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!t.ok()) {
        return {false, t.Begun().Error()};
    }
    // With no start time, the smallest int64 is used so every run qualifies; with no station, NULL
    // drops the station condition.
    const pg::Param since(sinceMs.value_or(std::numeric_limits<int64_t>::min()));
    const pg::Param who = station.empty() ? pg::Param::Null() : pg::Param(station);
    const pg::Result q = connection_.Exec(kYieldBoards.c_str(), {since, who});
    if (!q.ok()) {
        return {false, q.Error()};
    }
    // Columns come in kYieldRuns' order: 1 runs, 2 fewer tests, 3 stopped, 4 complete, 5 first
    // passed, 6 last passed. Complete runs of boards without an identifier (ccb -1) are counted
    // apart, and boards with no complete run add to the run counts only.
    for (int i = 0; i < q.Rows(); ++i) {
        const int ccb = static_cast<int>(q.Int(i, 0));
        const int64_t complete = q.Int(i, 4);
        report->runs += q.Int(i, 1);
        report->fewerTests += q.Int(i, 2);
        report->interrupted += q.Int(i, 3);
        if (ccb == -1) {
            report->noIdentifier += complete;
            continue;
        }
        if (complete == 0) {
            continue;
        }
        // Every complete run after the first counts as a retest: a board with 3 complete runs adds
        // 2 retests and one retested entry.
        const bool firstPassed = q.Int(i, 5) == 1;
        ++report->boards;
        report->firstPassPassed += firstPassed ? 1 : 0;
        report->retests += complete - 1;
        if (complete > 1) {
            ++report->boardsRetested;
            report->retested.push_back(
                results::BoardRetests{ccb, complete, firstPassed, q.Int(i, 6) == 1});
        }
    }
    // Sorted here rather than by the server: faster, and in the local
    // store's order.
    std::sort(report->retested.begin(), report->retested.end(),
              [](const results::BoardRetests& a, const results::BoardRetests& b) {
                  // Boards with the most complete runs come first, and ties go in board order.
                  if (a.completeRuns != b.completeRuns) {
                      return a.completeRuns > b.completeRuns;
                  }
                  return a.ccbId < b.ccbId;
              });
    // The station query runs only when a caller asks for the table, in the same snapshot as the
    // board counts.
    if (stations != nullptr) {
        const pg::Result s = connection_.Exec(kYieldStations.c_str(), {since, who});
        if (!s.ok()) {
            return {false, s.Error()};
        }
        for (int i = 0; i < s.Rows(); ++i) {
            stations->push_back(StationYield{s.Text(i, 0), s.Int(i, 1), s.Int(i, 2), s.Int(i, 3)});
        }
    }
    const pg::Result texts = connection_.Exec(kYieldTexts, {since, who});
    if (!texts.ok()) {
        return {false, texts.Error()};
    }
    for (int i = 0; i < texts.Rows(); ++i) {
        report->failingTexts.push_back(results::RankedText{texts.Bytes(i, 0), texts.Int(i, 1)});
    }
    return {};
}

// The run given in exceptRunId is left out, so a caller can summarise a board's earlier runs while
// its current run is already stored; an empty id matches no run, and every run is counted. max
// over failed runs yields NULL when the board never failed, and lastFailedMs then stays unset.
QueryResult ShareStore::BoardSummary(int ccbId, BoardHistory* summary,
                                     const std::string& exceptRunId) {
    *summary = BoardHistory{};
    std::string error;
    if (!ReadyToRead(&error)) {
        return {false, error};
    }
    const pg::Result q = connection_.Exec(
        "SELECT count(*), max(started_ms) FILTER (WHERE failed & selected <> 0)"
        " FROM veltro.runs WHERE ccb_id = $1 AND run_id::text <> $2",
        {ccbId, Lower(exceptRunId)});
    if (!q.ok()) {
        return {false, q.Error()};
    }
    summary->earlierRuns = q.Int(0, 0);
    if (!q.IsNull(0, 1)) {
        summary->lastFailedMs = q.Int(0, 1);
    }
    return {};
}

}  // namespace veltro::share
