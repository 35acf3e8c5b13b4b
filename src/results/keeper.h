// RunKeeper: where a finished run goes, the same for both front ends. The
// fallback rule is applied here, once: the store; else a pending file beside
// it, which the next Open takes in (the store's Write tries both and says
// which); else what the front end chose for a run kept nowhere:
// - kHoldInMemory (the window, which keeps running): the run is held, and
//   the held runs go first, in order, at the next Keep and at WriteHeld;
//   TakeHeld gives up those still held at the end;
// - kGiveBack (veltro-run, which ends): Keep returns kLost with the record's
//   JSON, which the caller prints on stderr before ending with exit code 3.
//
// Thread use: one thread at a time (the UI thread, or veltro-run's main
// thread), as the store it owns.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "results/run_record.h"
#include "results/run_store.h"
#include "results/sqlite_store.h"

namespace veltro::results {

class RunKeeper {
  public:
    enum class WhenLost { kHoldInMemory, kGiveBack };
    // Told after each write with its status and the runs still held after it.
    using Notice = std::function<void(const WriteStatus& status, size_t held)>;

    RunKeeper(std::string path, WhenLost whenLost, StoreOptions options = {});

    // Opens the store (importing what waits beside it); a store that cannot
    // be opened still takes Keep, which then keeps runs beside it.
    OpenStatus Open();
    const std::string& Path() const { return store_.Path(); }
    // For questions (a board's past), on the keeper's thread.
    SqliteRunStore& Store() { return store_; }

    // Keeps one finished run by the rule above; the status of the last write
    // tried (with kHoldInMemory: kLost while some run is still held).
    WriteStatus Keep(RunRecord record, const Notice& notice = {});
    // Tries the held runs again, oldest first, stopping at the first the
    // store cannot take; true when none is left.
    bool WriteHeld(const Notice& notice = {});
    size_t Held() const { return held_.size(); }
    // The runs still held, handed over; the keeper holds none afterwards.
    std::deque<RunRecord> TakeHeld();

  private:
    // Oldest first, up to the first the store cannot take; that write's
    // status, or the last one's.
    WriteStatus WriteHeldRuns(const Notice& notice);

    WhenLost whenLost_;
    SqliteRunStore store_;
    std::deque<RunRecord> held_;
};

}  // namespace veltro::results
