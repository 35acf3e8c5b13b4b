#include "platform/unfinished_files.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace veltro::platform {
namespace {

constexpr int kSlots = 32;
constexpr size_t kMaxPath = 4096;

enum SlotState : int {
    kFree = 0,
    kFilling = 1,  // an owner is writing the path; not yet a file
    kHeld = 2,     // the path names a file being written
    kTaken = 3,    // the handler has it; nobody touches the slot again
};

struct Slot {
    std::atomic<int> state{kFree};
    char path[kMaxPath];
};

static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

Slot g_slots[kSlots];

}  // namespace

void UnfinishedFile::Track(const std::string& path) {
    Forget();
    if (path.empty() || path.size() >= kMaxPath) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].state.store(kHeld);
            slot_ = i;
            return;
        }
    }
}

UnfinishedFile::~UnfinishedFile() {
    Forget();
}

void UnfinishedFile::Forget() {
    if (slot_ < 0) {
        return;
    }
    int expected = kHeld;
    // Taken means the handler is removing it on the way out: leave the slot.
    g_slots[slot_].state.compare_exchange_strong(expected, kFree);
    slot_ = -1;
}

void RemoveUnfinishedFiles() noexcept {
    for (Slot& slot : g_slots) {
        int expected = kHeld;
        if (slot.state.compare_exchange_strong(expected, kTaken)) {
            ::unlink(slot.path);
        }
    }
}

}  // namespace veltro::platform
