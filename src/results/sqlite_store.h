// SqliteRunStore: the local history in one SQLite file. WAL with
// synchronous=NORMAL survives a crash of the program; a versioned schema
// (PRAGMA user_version) is brought up to date on open; concurrent writers
// (several runners on one bench PC) wait for each other up to a bound.
//
// Readings keep only their limit id: name, unit and bounds come from the
// limit table. Diagnosis texts are kept once and referred to.
//
// A run that cannot be written (file locked, full, read-only, corrupt) goes
// to <path>.pending/<run id>.json instead; the next Open imports those files,
// skipping runs the store already has. Questions only read: they open the
// file read-only and leave pending runs to the next Open.
//
// The file is marked as ours (PRAGMA application_id). Only an empty file or
// one of ours is ever written; another program's file is refused before a
// byte of it changes.
//
// One class in five files: sqlite_store.cpp (finding, checking and opening
// the file), sqlite_schema.cpp (the schema and its migrations),
// sqlite_write.cpp (writing a run, or keeping it beside the store),
// sqlite_pending.cpp (taking in what waits beside it) and sqlite_queries.cpp
// (the questions); sqlite_store_detail.h holds what they share.
//
// Thread use: one thread at a time; several processes may share the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "results/run_store.h"

struct sqlite3;

namespace veltro::results {

constexpr int kSchemaVersion = 3;
// "VLTR": the mark of a history store in the file's header.
constexpr int32_t kApplicationId = 0x564C5452;
// A pending file larger than this is no record of ours. A whole run's record
// takes well under a megabyte; reading one costs some twenty times its size.
constexpr size_t kMaxPendingBytes = 4 << 20;

struct StoreOptions {
    int busyTimeoutMs = 10000;  // how long a writer waits for another
};

struct OpenStatus {
    bool ok = false;
    // The path names something that is no regular file (a device, a FIFO, a
    // folder): it can never be a store.
    bool notAFile = false;
    std::string message;  // one line: why the store is not usable, or what was imported
    int imported = 0;     // pending records now in the store
    int pendingLeft = 0;  // pending records still beside it
};

// --db, else $VELTRO_DB, else history.db beside the profile in use.
std::string ResolveHistoryPath(const std::string& dbOption, const std::string& profilePath);

class SqliteRunStore : public RunStore {
  public:
    explicit SqliteRunStore(std::string path, StoreOptions options = {});
    ~SqliteRunStore() override;
    SqliteRunStore(const SqliteRunStore&) = delete;
    SqliteRunStore& operator=(const SqliteRunStore&) = delete;

    // Opens or creates the file, brings its schema up to date and imports
    // what earlier runs left beside it. On failure the store stays usable
    // for Write, which then keeps records beside it (never beside a device
    // or a FIFO).
    OpenStatus Open();
    // For questions only: opens an existing file read-only (immutable when
    // its folder cannot be written, as on a read-only mount), changes
    // nothing and imports nothing; says how many runs wait beside it.
    OpenStatus OpenForQueries();
    bool IsOpen() const { return db_ != nullptr; }
    const std::string& Path() const { return path_; }
    std::string PendingFolder() const { return path_ + ".pending"; }
    // "N runs in FOLDER are not in the history yet; ...", or empty when none wait.
    std::string PendingNote() const;
    // user_version of the open file; -1 when closed.
    int SchemaVersionOnFile();

    // Runs statements on this store's connection, for maintenance and tests.
    bool Execute(const std::string& sql, std::string* error = nullptr);

    WriteStatus Write(const RunRecord& record) override;
    QueryResult History(const HistoryFilter& filter, std::vector<HistoryRow>* rows) override;
    QueryResult Show(const std::string& runId, RunRecord* record) override;
    QueryResult Yield(std::optional<int64_t> sinceMs, YieldReport* report) override;
    QueryResult BoardSummary(int ccbId, BoardHistory* summary,
                             const std::string& exceptRunId = {}) override;

  private:
    struct Layout;
    void Close();
    // Closes what is open, then the path as it is on disk: an error when it
    // exists and is no regular file.
    bool StartOpen(OpenStatus* status);
    std::string CannotOpen(const std::string& why) const;
    // Opens `name` as db_; false with `error` set when SQLite cannot.
    bool Connect(const std::string& name, int flags, std::string* error);
    bool ReadLayout(Layout* layout, std::string* error);
    // The layout, and an error too for a file that must not be written.
    bool ReadOwnLayout(Layout* layout, std::string* error);
    // A failed open: closed again, with the reason kept and shown.
    OpenStatus Refuse(OpenStatus status, const std::string& error);
    bool Migrate(std::string* error);
    QueryResult NotOpen() const;
    QueryResult Failed(int code, const std::string& error) const;
    // Inside an open transaction; false with `error` set on failure.
    bool Insert(const RunRecord& record, std::string* error);
    bool Has(const std::string& runId, bool* has, std::string* error);
    // Writes inside one transaction; true when stored (or already there).
    bool WriteTransaction(const RunRecord& record, std::string* error);
    int ImportPending(int* left, std::string* problem);
    QueryResult Load(int64_t rowId, RunRecord* record);

    std::string path_;
    StoreOptions options_;
    sqlite3* db_ = nullptr;
    std::string openError_;
    bool notAFile_ = false;
    bool empty_ = false;  // opened for questions on a file with nothing in it yet
};

}  // namespace veltro::results
