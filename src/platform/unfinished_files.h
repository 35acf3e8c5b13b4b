// Files being written right now (the temporary file of an atomic write), so
// that a process told to end at once (a second Ctrl-C) can remove them from
// its signal handler instead of leaving half-written files beside the real
// ones.
//
// Thread use: any thread. RemoveUnfinishedFiles is async-signal-safe; it
// removes each file at most once and the slot stays taken afterwards, so a
// thread still writing never reuses a slot the handler is reading.
#pragma once

#include <string>

namespace veltro::platform {

// One registered path, forgotten at the latest with the object. When all
// slots are taken, or the path is too long for one, the file is simply not
// tracked.
class UnfinishedFile {
  public:
    UnfinishedFile() = default;
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

    // Registers `path` (forgetting any earlier one). Call it before the file
    // is created, so that there is no moment when it exists untracked.
    void Track(const std::string& path);
    bool Tracked() const { return slot_ >= 0; }
    // The file was renamed into place or removed.
    void Forget();

  private:
    int slot_ = -1;
};

// Unlinks every registered file. For a signal handler that is about to _exit.
void RemoveUnfinishedFiles() noexcept;

}  // namespace veltro::platform
