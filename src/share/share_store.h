// ShareStore: a line's shared store of runs on a PostgreSQL server. A
// station uploads each finished run once it is in its local store, and asks
// the share the same questions it asks its local store (history, show,
// yield), for the whole line or one station.
//
// Upload stores a run exactly once, whatever fails when: one transaction
// per run, which first adds the run's row keyed by its run id and goes no
// further when the row was already there; the readings follow with COPY and
// the diagnoses, then COMMIT. A retry after any failure therefore neither
// duplicates nor half-stores a run. A run the share cannot take waits, with
// the reason, for the caller's outbox to try again; it never fails a test.
//
// The connection string is never shown: Name() and every message mask its
// password.
//
// Thread use: one store object belongs to one thread at a time (an
// uploader's thread, or a front end's main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "results/run_store.h"
#include "share/pg.h"

namespace veltro::share {

struct ShareOptions {
    pg::ConnectOptions connect;
    // Test hook: runs once the readings and diagnoses are sent and before
    // COMMIT, so that a test can stop the server or the station right there.
    std::function<void()> beforeCommit;
};

struct UploadStatus {
    enum Kind {
        kUploaded,  // on the share now, or already there
        kWaiting,   // not on the share; try again later
    };
    enum Reason {
        kNone,
        kUnreachable,  // no server answered in time
        kRefused,      // credentials, a missing database, no permission
        kNoSchema,     // the server has no schema of ours, or an older one
        kSchemaNewer,  // the server's schema is newer than this program's
        kServerError,  // the server failed the upload (full, time-out, ...)
        kBadRecord,    // the record has no valid run id; it never will go
    };
    Kind kind = kUploaded;
    Reason reason = kNone;
    bool alreadyThere = false;  // kUploaded: the share had the run already
    std::string message;        // one line for the operator; empty when uploaded
};

// "server down", "refused", "schema newer than this program", ...
const char* ReasonText(UploadStatus::Reason reason);

// One station's line of a yield: what the yield of its runs alone says (its
// runs in the period, the boards it ran complete runs on, and those whose
// first complete run there passed), so that a station that fails boards
// others pass shows.
struct StationYield {
    std::string station;
    int64_t runs = 0;
    int64_t boards = 0;
    int64_t firstPassPassed = 0;
};

// The per-station lines that follow the yield, most boards first.
std::string FormatStationYield(const std::vector<StationYield>& stations);

class ShareStore : public results::RunStore {
  public:
    explicit ShareStore(std::string conninfo, ShareOptions options = {});
    ShareStore(const ShareStore&) = delete;
    ShareStore& operator=(const ShareStore&) = delete;

    // The connection string with its password masked.
    std::string Name() const;

    // Uploads one finished run. Never throws. A connection kept from an
    // earlier call that a server restart has ended is replaced once.
    UploadStatus Upload(const results::RunRecord& record);

    // Upload as a RunStore: kStored when on the share, else kPending with
    // the reason (the caller's outbox keeps the run; this store keeps
    // nothing beside the server).
    results::WriteStatus Write(const results::RunRecord& record) override;

    // Every station's runs.
    results::QueryResult History(const results::HistoryFilter& filter,
                                 std::vector<results::HistoryRow>* rows) override;
    // One station's runs, or every station's when `station` is empty.
    results::QueryResult History(const results::HistoryFilter& filter, const std::string& station,
                                 std::vector<results::HistoryRow>* rows);
    results::QueryResult Show(const std::string& runId, results::RunRecord* record) override;
    results::QueryResult Yield(std::optional<int64_t> sinceMs,
                               results::YieldReport* report) override;
    // The yield of one station's runs (or of all when `station` is empty)
    // and, when `stations` is given, each station's part.
    results::QueryResult Yield(std::optional<int64_t> sinceMs, const std::string& station,
                               results::YieldReport* report, std::vector<StationYield>* stations);
    results::QueryResult BoardSummary(int ccbId, results::BoardHistory* summary,
                                      const std::string& exceptRunId = {}) override;

  private:
    // Connected; `status` says why not.
    bool Ready(UploadStatus* status);
    bool ReadyToRead(std::string* error);
    UploadStatus Send(const results::RunRecord& record);
    bool Load(const std::string& runId, results::RunRecord* record, std::string* error);

    std::string conninfo_;
    ShareOptions options_;
    pg::Connection connection_;
    std::set<std::string> limitTables_;  // versions known to have theirs on the server
};

}  // namespace veltro::share
