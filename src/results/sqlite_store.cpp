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

#include "results/yield.h"
#include "platform/profile.h"
#include "results/json.h"

namespace veltro::results {

namespace eng = veltro::engine;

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

// RunRecord::NoBoard for a row of runs named r.
constexpr char kNoBoardSql[] =
    "(r.error IS NOT NULL AND r.error != '' AND r.passed = 0 AND r.failed = 0 AND "
    "r.interrupted = 0)";

// A prepared statement, finalized with its scope. It keeps SQLite's own
// reason for its last failure, which the connection forgets at the next
// statement.
class Stmt {
  public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
            Keep(sqlite3_errcode(db));
            sqlite3_finalize(s_);
            s_ = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return s_ != nullptr; }
    void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void Real(int i, double v) {
        // SQLite keeps NaN as NULL; NULL reads back as NaN.
        if (std::isnan(v)) {
            sqlite3_bind_null(s_, i);
        } else {
            sqlite3_bind_double(s_, i, v);
        }
    }
    void Text(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void Blob(int i, const std::string& v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void Null(int i) { sqlite3_bind_null(s_, i); }
    int Step() {
        const int rc = sqlite3_step(s_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            Keep(rc);
        }
        return rc;
    }
    void Reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

    int64_t ColInt(int c) const { return sqlite3_column_int64(s_, c); }
    bool ColNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    double ColReal(int c) const { return ColNull(c) ? std::nan("") : sqlite3_column_double(s_, c); }
    std::string ColBytes(int c) const {
        const void* p = sqlite3_column_blob(s_, c);
        const int n = sqlite3_column_bytes(s_, c);
        return p == nullptr || n <= 0 ? std::string() : std::string(static_cast<const char*>(p), n);
    }

    // The last failure: SQLite's primary code and its text.
    int code() const { return code_; }
    const std::string& error() const { return error_; }

  private:
    void Keep(int rc) {
        code_ = rc & 0xFF;
        error_ = sqlite3_errmsg(db_);
        if (error_.empty() || error_ == "not an error") {
            error_ = sqlite3_errstr(rc);
        }
    }

    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    int code_ = SQLITE_OK;
    std::string error_;
};

uint8_t Mask(const RunRecord& r, int which) {
    uint8_t m = 0;
    for (int i = 0; i < eng::kTestCount; ++i) {
        const TestRecord& t = r.tests[i];
        bool bit = false;
        if (which == 0) {
            bit = t.selected;
        } else if (which == 1) {
            bit = t.selected && t.passed && *t.passed;
        } else {
            bit = t.selected && t.passed && !*t.passed;
        }
        if (bit) {
            m |= static_cast<uint8_t>(1u << i);
        }
    }
    return m;
}

std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The tables each earlier layout has, for telling a store made before the
// mark from another program's file.
constexpr const char* kFirstTables = "'runs', 'tests', 'readings', 'diagnoses', 'panes'";

// Whose file it is, from its header and its schema.
enum class Owner {
    kNobody,           // empty: nothing of anyone's to lose
    kUs,               // marked as a history store
    kUsBeforeTheMark,  // a store made by a release before the mark
    kSomeoneElse,
};

const char* KindOfEntry(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

class FileHandle {
  public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

enum class PendingRead {
    kRead,
    kNotARecord,  // `why` says what it is instead
    kSkipped,     // taken by another process meanwhile, or unreadable for now
};

// Only a regular file up to the cap is read, and never waited on: a FIFO
// named like a record would hold every start for ever, and a huge file
// would take memory the run needs.
PendingRead ReadPendingFile(const std::string& path, std::string* text, std::string* why) {
    const std::string tooLarge = "larger than " + std::to_string(kMaxPendingBytes) + " bytes";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return PendingRead::kSkipped;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPendingBytes)) {
        *why = S_ISREG(st.st_mode) ? tooLarge : KindOfEntry(st.st_mode);
        return PendingRead::kNotARecord;
    }
    const FileHandle fd(
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            *why = KindOfEntry(S_IFLNK);  // swapped for a link since the look above
            return PendingRead::kNotARecord;
        }
        return PendingRead::kSkipped;
    }
    if (::fstat(fd.get(), &st) != 0) {
        return PendingRead::kSkipped;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = KindOfEntry(st.st_mode);
        return PendingRead::kNotARecord;
    }
    text->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return PendingRead::kSkipped;
        }
        if (n == 0) {
            return PendingRead::kRead;
        }
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > kMaxPendingBytes) {  // it grew while we read
            *why = tooLarge;
            return PendingRead::kNotARecord;
        }
    }
}

// The names in the pending folder that look like a record's.
std::vector<std::string> PendingNames(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() == 36 + 5 && name.compare(36, 5, ".json") == 0 &&
                IsRunId(name.substr(0, 36))) {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Runs(int n) {
    return std::to_string(n) + " run" + (n == 1 ? "" : "s");
}

// A path for an SQLite URI: every byte that could end or change the path is
// escaped, and an absolute path gets the empty authority.
std::string UriPath(const std::string& path) {
    std::string out = path.empty() || path[0] != '/' ? "file:" : "file://";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::string ResolveHistoryPath(const std::string& dbOption, const std::string& profilePath) {
    if (!dbOption.empty()) {
        return dbOption;
    }
    const char* env = std::getenv("VELTRO_DB");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    const size_t slash = profilePath.rfind('/');
    if (slash == std::string::npos) {
        return "history.db";
    }
    return profilePath.substr(0, slash + 1) + "history.db";
}

SqliteRunStore::SqliteRunStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(options) {}

SqliteRunStore::~SqliteRunStore() {
    Close();
}

void SqliteRunStore::Close() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool SqliteRunStore::Execute(const std::string& sql, std::string* error) {
    if (db_ == nullptr) {
        if (error != nullptr) {
            *error = "the store is not open";
        }
        return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error != nullptr) {
        *error = message != nullptr ? message : sqlite3_errstr(rc);
    }
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

int SqliteRunStore::SchemaVersionOnFile() {
    if (db_ == nullptr) {
        return -1;
    }
    Stmt q(db_, "PRAGMA user_version");
    return q.ok() && q.Step() == SQLITE_ROW ? static_cast<int>(q.ColInt(0)) : -1;
}

struct SqliteRunStore::Layout {
    int64_t applicationId = 0;
    int64_t version = 0;
    int64_t objects = 0;      // entries in the schema
    int64_t firstTables = 0;  // of the first layout's five
    int64_t textTable = 0;    // the second layout's diagnosis_texts

    Owner owner() const {
        if (applicationId == kApplicationId) {
            return Owner::kUs;
        }
        if (applicationId == 0 && version == 0 && objects == 0) {
            return Owner::kNobody;
        }
        if (applicationId == 0 && firstTables == 5 &&
            ((version == 1 && textTable == 0) || (version == 2 && textTable == 1))) {
            return Owner::kUsBeforeTheMark;
        }
        return Owner::kSomeoneElse;
    }
    bool UpToDate() const { return owner() == Owner::kUs && version == kSchemaVersion; }
    // Why the file must not be written; empty when it may.
    std::string Refusal() const {
        if (owner() == Owner::kSomeoneElse) {
            return "it is not a Veltro history store (application_id " +
                   std::to_string(applicationId) + ", user_version " + std::to_string(version) +
                   ")";
        }
        if (version > kSchemaVersion) {
            return "the file has schema version " + std::to_string(version) +
                   ", newer than this program's " + std::to_string(kSchemaVersion);
        }
        return {};
    }
};

bool SqliteRunStore::ReadLayout(Layout* layout, std::string* error) {
    const struct {
        std::string sql;
        int64_t* into;
    } reads[] = {
        {"PRAGMA application_id", &layout->applicationId},
        {"PRAGMA user_version", &layout->version},
        {"SELECT COUNT(*) FROM sqlite_master", &layout->objects},
        {std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (") +
             kFirstTables + ")",
         &layout->firstTables},
        {"SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'diagnosis_texts'",
         &layout->textTable},
    };
    for (const auto& read : reads) {
        Stmt q(db_, read.sql.c_str());
        if (!q.ok() || q.Step() != SQLITE_ROW) {
            *error = q.error();
            return false;
        }
        *read.into = q.ColInt(0);
    }
    return true;
}

bool SqliteRunStore::CheckPath(OpenStatus* status) {
    struct stat st {};
    notAFile_ = ::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    if (!notAFile_) {
        return true;
    }
    // /dev/null, a FIFO or a folder can never hold the history.
    openError_ = "it is not a regular file";
    status->notAFile = true;
    status->message = "History store " + path_ + " cannot be opened: " + openError_;
    return false;
}

OpenStatus SqliteRunStore::Open() {
    Close();
    empty_ = false;
    OpenStatus status;
    if (!CheckPath(&status)) {
        return status;
    }
    // The default place beside the profile may not exist before the profile
    // was first saved; an option may name a new folder too.
    const size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::error_code ignored;  // a failure shows in the open below
        std::filesystem::create_directories(path_.substr(0, slash), ignored);
    }
    sqlite3* db = nullptr;
    // One thread at a time uses a store, so SQLite's own mutexes buy nothing.
    const int rc =
        sqlite3_open_v2(path_.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        openError_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        status.message = "History store " + path_ + " cannot be opened: " + openError_;
        return status;
    }
    db_ = db;
    sqlite3_busy_timeout(db_, options_.busyTimeoutMs);
    std::string error;
    // Whose file it is, from a read that changes nothing: another program's
    // file is refused before a byte of it changes.
    Layout layout;
    if (Execute("BEGIN", &error)) {
        ReadLayout(&layout, &error);
        Execute("COMMIT");
    }
    if (error.empty()) {
        error = layout.Refusal();
    }
    if (error.empty() && !layout.UpToDate()) {
        Migrate(&error);
    }
    // journal_mode answers with the mode in force; anything but "wal" means
    // the file refused it.
    if (error.empty()) {
        Stmt wal(db_, "PRAGMA journal_mode=WAL");
        int rc = wal.ok() ? wal.Step() : SQLITE_ERROR;
        // Runners that start together on a new file: while another one holds
        // its write lock, the switch answers busy at once, without the busy
        // handler, so wait here as long as a writer would.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.busyTimeoutMs);
        while (rc == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
            wal.Reset();
            sqlite3_sleep(10);
            rc = wal.Step();
        }
        if (rc != SQLITE_ROW || Lower(wal.ColBytes(0)) != "wal") {
            error = rc == SQLITE_ROW || wal.error().empty() ? "it cannot be put in WAL mode"
                                                            : wal.error();
        }
    }
    if (error.empty() && !Execute("PRAGMA synchronous=NORMAL", &error)) {
        // error set
    }
    if (!error.empty()) {
        openError_ = error;
        Close();
        status.message = "History store " + path_ + " cannot be opened: " + error;
        return status;
    }
    openError_.clear();
    status.ok = true;
    std::string problem;
    status.imported = ImportPending(&status.pendingLeft, &problem);
    if (status.imported > 0) {
        status.message = "Imported " + Runs(status.imported) + " kept in " + PendingFolder() + ".";
    }
    if (!problem.empty()) {
        status.message += (status.message.empty() ? "" : " ") + problem;
    }
    return status;
}

OpenStatus SqliteRunStore::OpenForQueries() {
    Close();
    empty_ = false;
    OpenStatus status;
    if (!CheckPath(&status)) {
        return status;
    }
    // A folder that cannot be written (a read-only mount, an archived copy)
    // has no writer that could change the file meanwhile, and no room for
    // the shared-memory file a reader of a WAL file needs.
    const size_t slash = path_.rfind('/');
    std::string folder = ".";
    if (slash != std::string::npos) {
        folder = slash == 0 ? "/" : path_.substr(0, slash);
    }
    const bool frozen = ::access(folder.c_str(), W_OK) != 0;
    const std::string uri = UriPath(path_) + "?mode=ro" + (frozen ? "&immutable=1" : "");
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    std::string error;
    if (rc != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
    } else {
        db_ = db;
        sqlite3_busy_timeout(db_, options_.busyTimeoutMs);
        Layout layout;
        if (Execute("BEGIN", &error)) {
            ReadLayout(&layout, &error);
            Execute("COMMIT");
        }
        if (error.empty()) {
            error = layout.Refusal();
        }
        if (error.empty() && layout.owner() == Owner::kNobody) {
            empty_ = true;
        } else if (error.empty() && layout.version < 2) {
            // Questions read the second layout and later; only a run writes.
            error = "it has the layout of an earlier release (schema version " +
                    std::to_string(layout.version) + "); the next run brings it up to date";
        }
    }
    if (!error.empty()) {
        openError_ = error;
        Close();
        status.message = "History store " + path_ + " cannot be opened: " + error;
        return status;
    }
    openError_.clear();
    status.ok = true;
    status.pendingLeft = static_cast<int>(PendingNames(PendingFolder()).size());
    status.message = PendingNote();
    return status;
}

std::string SqliteRunStore::PendingNote() const {
    const int n = static_cast<int>(PendingNames(PendingFolder()).size());
    if (n == 0) {
        return {};
    }
    return Runs(n) + " in " + PendingFolder() + (n == 1 ? " is" : " are") +
           " not in the history yet; the next run takes " + (n == 1 ? "it" : "them") + " in.";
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

bool SqliteRunStore::Has(const std::string& runId, bool* has, std::string* error) {
    Stmt q(db_, "SELECT 1 FROM runs WHERE lower(run_id) = ?");
    if (!q.ok()) {
        *error = q.error();
        return false;
    }
    q.Text(1, Lower(runId));
    const int rc = q.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = q.error();
        return false;
    }
    *has = rc == SQLITE_ROW;
    return true;
}

bool SqliteRunStore::Insert(const RunRecord& r, std::string* error) {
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
    run.Int(16, Mask(r, 0));
    run.Int(17, Mask(r, 1));
    run.Int(18, Mask(r, 2));
    if (run.Step() != SQLITE_DONE) {
        *error = run.error();
        return false;
    }
    const int64_t id = sqlite3_last_insert_rowid(db_);

    for (int i = 0; i < eng::kTestCount; ++i) {
        const TestRecord& t = r.tests[i];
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
        if (test.Step() != SQLITE_DONE) {
            *error = test.error();
            return false;
        }
    }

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
        if (reading.Step() != SQLITE_DONE) {
            *error = reading.error();
            return false;
        }
    }

    std::map<std::string, int64_t> textIds;
    seq = 0;
    for (const DiagnosisRecord& d : r.diagnoses) {
        auto it = textIds.find(d.text);
        if (it == textIds.end()) {
            addText.Reset();
            addText.Blob(1, d.text);
            if (addText.Step() != SQLITE_DONE) {
                *error = addText.error();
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
        if (diagnosis.Step() != SQLITE_DONE) {
            *error = diagnosis.error();
            return false;
        }
    }

    panes.Int(1, id);
    panes.Blob(2, r.output);
    panes.Blob(3, r.info);
    if (panes.Step() != SQLITE_DONE) {
        *error = panes.error();
        return false;
    }
    return true;
}

bool SqliteRunStore::WriteTransaction(const RunRecord& record, std::string* error) {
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
    if (!ok && sqlite3_get_autocommit(db_) == 0) {
        Execute("ROLLBACK");
    }
    return ok;
}

WriteStatus SqliteRunStore::Write(const RunRecord& record) {
    WriteStatus status;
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
    if (db_ == nullptr) {
        Open();
    }
    struct stat st {};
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
    const std::string file = PendingFolder() + "/" + record.runId + ".json";
    platform::AtomicWriteOptions options;
    options.createFolders = true;
    std::string fileError;
    if (text.size() > kMaxPendingBytes) {
        fileError = "the record is larger than " + std::to_string(kMaxPendingBytes) + " bytes";
    } else if (platform::WriteFileAtomically(file, text, options, &fileError) == 0) {
        status.kind = WriteStatus::kPending;
        status.message = "History store " + path_ + " could not take the run (" + why +
                         "); it was kept in " + file + " and goes in at the next start.";
        return status;
    }
    status.kind = WriteStatus::kLost;
    status.message = "History store " + path_ + " could not take the run (" + why +
                     "), nor could it be kept beside it: " + fileError;
    status.json = text;
    return status;
}

int SqliteRunStore::ImportPending(int* left, std::string* problem) {
    *left = 0;
    const std::string folder = PendingFolder();
    int imported = 0;
    std::vector<std::string> setAside;  // "name (why)"
    std::string refusal;                // the store's reason for the first run it did not take
    for (const std::string& name : PendingNames(folder)) {
        const std::string file = folder + "/" + name;
        if (!refusal.empty()) {
            // One refusal (locked past the busy time, full) answers for the
            // rest: the open must not wait that long for each file.
            ++*left;
            continue;
        }
        std::string text, why;
        const PendingRead read = ReadPendingFile(file, &text, &why);
        if (read == PendingRead::kSkipped) {
            continue;
        }
        RunRecord record;
        if (read == PendingRead::kRead) {
            try {
                record = RecordFromJson(nlohmann::json::parse(text));
            } catch (const nlohmann::json::parse_error&) {
                why = "not JSON";
            } catch (const std::exception& e) {
                why = e.what();
            }
        }
        if (!why.empty()) {
            // Set aside so it is told once, and kept for a person to look at.
            std::rename(file.c_str(), (file + ".bad").c_str());
            setAside.push_back(name + " (" + why + ")");
            continue;
        }
        std::string error;
        if (WriteTransaction(record, &error)) {
            ::unlink(file.c_str());
            ++imported;
        } else {
            ++*left;
            refusal = error.empty() ? "no reason given" : error;
        }
    }
    if (*left > 0) {
        *problem = Runs(*left) + " in " + folder + " could not be imported yet (" + refusal + ").";
    }
    if (!setAside.empty()) {
        const size_t n = setAside.size();
        *problem += (problem->empty() ? "" : " ") + std::to_string(n) + " file" +
                    (n == 1 ? "" : "s") + " in " + folder +
                    " held no run record and were renamed *.bad: ";
        for (size_t i = 0; i < n; ++i) {
            *problem += (i == 0 ? "" : ", ") + setAside[i];
        }
        *problem += ".";
    }
    return imported;
}

QueryResult SqliteRunStore::NotOpen() const {
    return {false, "History store " + path_ + " is not open: " + openError_};
}

QueryResult SqliteRunStore::Failed(int code, const std::string& error) const {
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        return {false, "History store " + path_ + " is damaged: " + error};
    }
    return {false, "History store " + path_ + " cannot be read: " + error};
}

QueryResult SqliteRunStore::History(const HistoryFilter& filter, std::vector<HistoryRow>* rows) {
    rows->clear();
    if (db_ == nullptr) {
        return NotOpen();
    }
    if (empty_) {
        return {};
    }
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
        row.durationMs = SpanMs(row.startedMs, ClampUnixMs(q.ColInt(2)));
        row.ccbId = static_cast<int>(q.ColInt(3));
        row.station = q.ColBytes(4);
        row.operatorName = q.ColBytes(5);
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
    if (rc != SQLITE_DONE) {
        rows->clear();
        return Failed(q.code(), q.error());
    }
    return {};
}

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
    if (ids.size() > 1) {
        return {false, "\"" + runIdText + "\" names more than one run; give more of its id"};
    }
    return Load(ids[0], record);
}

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
        r.port.parity = parity.size() == 1 ? parity[0] : 0;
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
            const int64_t offset = std::min(std::max(q.ColInt(6), -kLastUnixMs), kLastUnixMs);
            x.timeMs = ClampUnixMs(r.startedMs + offset);
            r.readings.push_back(x);
        }
        if (rc != SQLITE_DONE) {
            return Failed(q.code(), q.error());
        }
    }
    {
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

QueryResult SqliteRunStore::Yield(std::optional<int64_t> sinceMs, YieldReport* report) {
    *report = YieldReport{};
    report->sinceMs = sinceMs;
    if (db_ == nullptr) {
        return NotOpen();
    }
    if (empty_) {
        return {};
    }
    const int64_t since = sinceMs.value_or(std::numeric_limits<int64_t>::min());
    // One read transaction, so the counts and the texts see the same runs.
    std::string error;
    if (!Execute("BEGIN", &error)) {
        return Failed(sqlite3_errcode(db_), error);
    }
    struct EndRead {
        SqliteRunStore* s;
        ~EndRead() { s->Execute("COMMIT"); }
    } endRead{this};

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
            o.selected = static_cast<uint8_t>(q.ColInt(2));
            o.passed = static_cast<uint8_t>(q.ColInt(3));
            o.interrupted = q.ColInt(4) != 0;
            o.noBoard = q.ColInt(5) != 0;
            runs.push_back(o);
        }
        if (rc != SQLITE_DONE) {
            *report = YieldReport{};
            return Failed(q.code(), q.error());
        }
    }
    ComputeYield(runs, report);
    {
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
