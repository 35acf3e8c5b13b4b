// What the parts of SqliteRunStore share: the statement wrapper, the file
// checks and the pending-file helpers, and the layout of an open file. Only
// the store's own .cpp files include it.
//
// Thread use: as SqliteRunStore.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "results/sqlite_store.h"

namespace veltro::results::sqlite_detail {

namespace eng = veltro::engine;

// RunRecord::NoBoard for a row of runs named r.
inline constexpr char kNoBoardSql[] =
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

inline uint8_t Mask(const RunRecord& r, int which) {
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

inline std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The tables each earlier layout has, for telling a store made before the
// mark from another program's file.
inline constexpr const char* kFirstTables = "'runs', 'tests', 'readings', 'diagnoses', 'panes'";

// Whose file it is, from its header and its schema.
enum class Owner {
    kNobody,           // empty: nothing of anyone's to lose
    kUs,               // marked as a history store
    kUsBeforeTheMark,  // a store made by a release before the mark
    kSomeoneElse,
};

inline const char* KindOfEntry(mode_t mode) {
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
inline PendingRead ReadPendingFile(const std::string& path, std::string* text, std::string* why) {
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
    switch (veltro::platform::ReadUpTo(fd.get(), kMaxPendingBytes, text)) {
        case 0:
            return PendingRead::kRead;
        case EFBIG:  // it grew while we read
            *why = tooLarge;
            return PendingRead::kNotARecord;
        default:
            return PendingRead::kSkipped;
    }
}

// The names in the pending folder that look like a record's.
inline std::vector<std::string> PendingNames(const std::string& folder) {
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

inline std::string Runs(int n) {
    return std::to_string(n) + " run" + (n == 1 ? "" : "s");
}

// A path for an SQLite URI: every byte that could end or change the path is
// escaped, and an absolute path gets the empty authority.
inline std::string UriPath(const std::string& path) {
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

}  // namespace veltro::results::sqlite_detail

namespace veltro::results {

struct SqliteRunStore::Layout {
    int64_t applicationId = 0;
    int64_t version = 0;
    int64_t objects = 0;      // entries in the schema
    int64_t firstTables = 0;  // of the first layout's five
    int64_t textTable = 0;    // the second layout's diagnosis_texts

    sqlite_detail::Owner owner() const {
        if (applicationId == kApplicationId) {
            return sqlite_detail::Owner::kUs;
        }
        if (applicationId == 0 && version == 0 && objects == 0) {
            return sqlite_detail::Owner::kNobody;
        }
        if (applicationId == 0 && firstTables == 5 &&
            ((version == 1 && textTable == 0) || (version == 2 && textTable == 1))) {
            return sqlite_detail::Owner::kUsBeforeTheMark;
        }
        return sqlite_detail::Owner::kSomeoneElse;
    }
    bool UpToDate() const {
        return owner() == sqlite_detail::Owner::kUs && version == kSchemaVersion;
    }
    // Why the file must not be written; empty when it may.
    std::string Refusal() const {
        if (owner() == sqlite_detail::Owner::kSomeoneElse) {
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

}  // namespace veltro::results
