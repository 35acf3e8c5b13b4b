/*
 * Routes a box to the presenter the application installed, or, with none installed, prints its
 * text to stderr and returns the default button. ShowMessageBox copies the presenter under the
 * mutex and calls the copy outside it, so a presenter that blocks does not keep others from
 * installing or showing boxes.
 */
#include "platform/message_box.h"

#include <cstdio>

namespace veltro::platform {

namespace {

std::mutex g_presenterMutex;
MessageBoxPresenter g_presenter;

}  // namespace

int DefaultButton(uint32_t flags) {
    // Only the button bits count, so kMbYesNo | kMbIconQuestion (0x24) masks to 0x04 and answers
    // kIdNo; kMbOk and unknown button values answer kIdOk.
    switch (flags & 0x0F) {
        case kMbOkCancel:
        case kMbRetryCancel:
            return kIdCancel;
        case kMbYesNo:
            return kIdNo;
        default:
            return kIdOk;
    }
}

int ShowMessageBox(const std::string& text, uint32_t flags) {
    MessageBoxPresenter presenter;
    {
        std::lock_guard<std::mutex> lock(g_presenterMutex);
        presenter = g_presenter;
    }
    if (presenter) {
        return presenter(text, flags);
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    return DefaultButton(flags);
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) {
    std::lock_guard<std::mutex> lock(g_presenterMutex);
    g_presenter = std::move(presenter);
}

MessageBoxRecorder::MessageBoxRecorder() {
    SetMessageBoxPresenter([this](const std::string& text, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_.push_back({text, flags});
        // Scripted answers are used in queueing order; the box is recorded even when the queue is
        // empty.
        if (answers_.empty()) {
            return DefaultButton(flags);
        }
        const int answer = answers_.front();
        answers_.pop_front();
        return answer;
    });
}

MessageBoxRecorder::~MessageBoxRecorder() {
    SetMessageBoxPresenter(nullptr);
}

void MessageBoxRecorder::QueueAnswer(int button) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(button);
}

std::vector<MessageBoxRecorder::Box> MessageBoxRecorder::Boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

}  // namespace veltro::platform
