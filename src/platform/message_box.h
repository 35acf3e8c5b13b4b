// The one message box of the system.
//
// Lower layers call ShowMessageBox(text, flags) and get the button pressed;
// the application installs how a box is presented (a Qt box on the UI thread,
// a terminal line in veltro-run, a recorder in tests).
//
// Thread use: ShowMessageBox may be called from any thread; it blocks that
// thread until the presenter returns. Install presenters before threads run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace veltro::platform {

// Buttons (low four bits) and icon of a box.
enum : uint32_t {
    kMbOk = 0x00,
    kMbOkCancel = 0x01,
    kMbRetryCancel = 0x05,
    kMbYesNo = 0x04,
    kMbIconStop = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
};

// Buttons pressed.
enum : int {
    kIdOk = 1,
    kIdCancel = 2,
    kIdRetry = 4,
    kIdYes = 6,
    kIdNo = 7,
};

using MessageBoxPresenter = std::function<int(const std::string& text, uint32_t flags)>;

int ShowMessageBox(const std::string& text, uint32_t flags);

// Installs a presenter; an empty one restores the default, which writes the
// text to stderr and answers with the box's safe button (OK, or Cancel).
void SetMessageBoxPresenter(MessageBoxPresenter presenter);

// The button a box answers with when nobody can press one.
int DefaultButton(uint32_t flags);

// Test presenter: records every box and answers from a queue of scripted
// buttons (the default button once the queue is empty). Installs itself for
// its lifetime.
class MessageBoxRecorder {
  public:
    struct Box {
        std::string text;
        uint32_t flags;
    };
    MessageBoxRecorder();
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    void QueueAnswer(int button);
    std::vector<Box> Boxes() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
    std::deque<int> answers_;
};

}  // namespace veltro::platform
