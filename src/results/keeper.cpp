/*
 * Routes each finished run to the owned SQLite store under the chosen lost-run rule. With
 * kGiveBack, one write's status goes straight back to the caller. With kHoldInMemory, the new
 * record joins the held queue and the whole queue is written oldest first, so no run lands ahead
 * of an earlier one still waiting.
 */
#include "results/keeper.h"

#include <utility>

namespace veltro::results {

RunKeeper::RunKeeper(std::string path, WhenLost whenLost, StoreOptions options)
    : whenLost_(whenLost), store_(std::move(path), options) {}

OpenStatus RunKeeper::Open() {
    return store_.Open();
}

WriteStatus RunKeeper::Keep(RunRecord record, const Notice& notice) {
    if (whenLost_ == WhenLost::kGiveBack) {
        const WriteStatus status = store_.Write(record);
        if (notice) {
            notice(status, 0);
        }
        return status;
    }
    held_.push_back(std::move(record));
    return WriteHeldRuns(notice);
}

bool RunKeeper::WriteHeld(const Notice& notice) {
    return WriteHeldRuns(notice).kind != WriteStatus::kLost;
}

WriteStatus RunKeeper::WriteHeldRuns(const Notice& notice) {
    WriteStatus last;
    while (!held_.empty()) {
        last = store_.Write(held_.front());
        // A record leaves the queue only once the store or its pending file took it; a lost one
        // stays at the front for the next try.
        if (last.kind != WriteStatus::kLost) {
            held_.pop_front();
        }
        if (notice) {
            notice(last, held_.size());
        }
        if (last.kind == WriteStatus::kLost) {
            break;
        }
    }
    return last;
}

std::deque<RunRecord> RunKeeper::TakeHeld() {
    return std::exchange(held_, {});
}

}  // namespace veltro::results
