// SqliteRunStore: finding, checking and opening the file.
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

bool SqliteRunStore::StartOpen(OpenStatus* status) {
    Close();
    empty_ = false;
    struct stat st {};
    notAFile_ = ::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    if (!notAFile_) {
        return true;
    }
    // /dev/null, a FIFO or a folder can never hold the history.
    openError_ = "it is not a regular file";
    status->notAFile = true;
    status->message = CannotOpen(openError_);
    return false;
}

std::string SqliteRunStore::CannotOpen(const std::string& why) const {
    return "History store " + path_ + " cannot be opened: " + why;
}

bool SqliteRunStore::Connect(const std::string& name, int flags, std::string* error) {
    sqlite3* db = nullptr;
    // One thread at a time uses a store, so SQLite's own mutexes buy nothing.
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    sqlite3_busy_timeout(db_, options_.busyTimeoutMs);
    return true;
}

bool SqliteRunStore::ReadOwnLayout(Layout* layout, std::string* error) {
    // A read that changes nothing: another program's file is refused before
    // a byte of it changes.
    if (Execute("BEGIN", error)) {
        ReadLayout(layout, error);
        Execute("COMMIT");
    }
    if (error->empty()) {
        *error = layout->Refusal();
    }
    return error->empty();
}

OpenStatus SqliteRunStore::Refuse(OpenStatus status, const std::string& error) {
    openError_ = error;
    Close();
    status.message = CannotOpen(error);
    return status;
}

OpenStatus SqliteRunStore::Open() {
    OpenStatus status;
    if (!StartOpen(&status)) {
        return status;
    }
    // The default place beside the profile may not exist before the profile
    // was first saved; an option may name a new folder too.
    const size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::error_code ignored;  // a failure shows in the open below
        std::filesystem::create_directories(path_.substr(0, slash), ignored);
    }
    std::string error;
    if (!Connect(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &error)) {
        return Refuse(status, error);
    }
    Layout layout;
    if (ReadOwnLayout(&layout, &error) && !layout.UpToDate()) {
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
        return Refuse(status, error);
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
    OpenStatus status;
    if (!StartOpen(&status)) {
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
    std::string error;
    Layout layout;
    if (Connect(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, &error) &&
        ReadOwnLayout(&layout, &error)) {
        if (layout.owner() == Owner::kNobody) {
            empty_ = true;
        } else if (layout.version < 2) {
            // Questions read the second layout and later; only a run writes.
            error = "it has the layout of an earlier release (schema version " +
                    std::to_string(layout.version) + "); the next run brings it up to date";
        }
    }
    if (!error.empty()) {
        return Refuse(status, error);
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

}  // namespace veltro::results
