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
// skipping runs the store already has.
//
// Thread use: one thread at a time; several processes may share the file.
#pragma once

#include <memory>
#include <string>

#include "history/run_store.h"

struct sqlite3;

namespace veltro::history {

constexpr int kSchemaVersion = 2;

struct StoreOptions {
    int busyTimeoutMs = 10000;  // how long a writer waits for another
};

struct OpenStatus {
    bool ok = false;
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
    // for Write, which then keeps records beside it.
    OpenStatus Open();
    bool IsOpen() const { return db_ != nullptr; }
    const std::string& Path() const { return path_; }
    std::string PendingFolder() const { return path_ + ".pending"; }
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
    void Close();
    bool Migrate(std::string* error);
    // Inside an open transaction; false with `error` set on failure.
    bool Insert(const RunRecord& record, std::string* error);
    bool Has(const std::string& runId, bool* has, std::string* error);
    // Writes inside one transaction; true when stored (or already there).
    bool WriteTransaction(const RunRecord& record, std::string* error);
    int ImportPending(int* left, std::string* problem);
    bool Load(int64_t rowId, RunRecord* record, std::string* error);
    std::string LastError() const;

    std::string path_;
    StoreOptions options_;
    sqlite3* db_ = nullptr;
    std::string openError_;
};

}  // namespace veltro::history
