/*
 * Shows the engine's run in a terminal. Worker callbacks, all under mutex_, feed a
 * TranscriptStream whose text goes to stdout and a ProgressView whose rows go to stderr. On a
 * shared terminal each stdout write is placed between erasing and redrawing the rows, so the rows
 * stay below the transcript. Message boxes that arrive before OnOpenResult are held and printed
 * only if the open succeeds. Interactive OK boxes wait for Enter with the lock released, so
 * CancelInput from the main thread can end the wait.
 */
#include "cli/terminal_front_end.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/message_box.h"

namespace veltro::cli {

using veltro::engine::kTestCount;

TerminalFrontEnd::TerminalFrontEnd(std::FILE* out, std::FILE* err, int input,
                                   TerminalOptions options)
    : out_(out), err_(err), input_(input), options_(options), progress_(options.liveProgress) {}

void TerminalFrontEnd::Select(const std::array<int, kTestCount>& selected) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.Select(selected);
}

// Example: "a\r\n\nb" gives "a / b" because the whole run of breaks is one separator. Leading
// breaks add nothing because out is still empty, and trailing ones add nothing because no text
// follows them.
std::string TerminalFrontEnd::OneLine(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // A CR LF pair, or a run of line ends, is one break.
            size_t j = i;
            while (j + 1 < text.size() && (text[j + 1] == '\r' || text[j + 1] == '\n')) {
                ++j;
            }
            if (j + 1 < text.size() && !out.empty()) {
                out += " / ";
            }
            i = j;
            continue;
        }
        out += c;
    }
    return out;
}

void TerminalFrontEnd::WriteOut(const std::string& text) {
    if (text.empty() || options_.quiet) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    // Finish reads this flag to decide whether stdout needs a closing newline. A quiet front end
    // never changes it.
    outMidLine_ = text.back() != '\n';
}

void TerminalFrontEnd::WriteErr(const std::string& text) {
    if (text.empty()) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fflush(err_);
}

void TerminalFrontEnd::ShowTranscript(const std::string& text) {
    if (options_.quiet) {
        return;
    }
    // On a shared screen only whole lines go out, so that the rows below them
    // start on a line of their own.
    const std::string chunk = transcript_.Take(text, options_.sharedTerminal);
    // Take may hold part of the text back, for example a line without its end on a shared screen,
    // so nothing may be ready yet.
    if (chunk.empty()) {
        return;
    }
    if (options_.sharedTerminal) {
        WriteErr(progress_.Erase());
        WriteOut(chunk);
        WriteErr(progress_.Draw());
    } else {
        WriteOut(chunk);
    }
}

void TerminalFrontEnd::Refresh(const TestState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This copy feeds LastState and the Info section that Finish prints.
    state_ = state;
    ShowTranscript(state.OutputText);
    WriteErr(progress_.Update(state));
}

void TerminalFrontEnd::ShowConnecting(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteErr(progress_.SetNotice(text + "..."));
}

void TerminalFrontEnd::CloseConnecting() {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteErr(progress_.SetNotice(""));
}

void TerminalFrontEnd::OnOpenResult(bool ok, const std::string& /*errorText*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After the first open result, boxes print at once instead of being held.
    opening_ = false;
    // A failed open's box says what the session's one line says.
    if (ok && !heldBoxes_.empty()) {
        WriteErr(progress_.Around(heldBoxes_));
    }
    // Held boxes are dropped on a failed open.
    heldBoxes_.clear();
}

void TerminalFrontEnd::OnRunStarted(const veltro::engine::Selection& /*selected*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rows may be up already (from the "Connecting" notice).
    WriteErr(progress_.Redraw());
}

void TerminalFrontEnd::OnTestEnded(int test, bool passed) {
    // An out-of-range test number is ignored before the lock is taken.
    if (test < 0 || test >= kTestCount) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    WriteErr(progress_.Verdict(test, passed));
}

bool TerminalFrontEnd::WaitForEnter() {
    // Called with mutex_ released: the main thread must be able to cancel.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (inputCancelled_) {
                return false;
            }
        }
        pollfd p{input_, POLLIN, 0};
        // The 100 ms timeout makes the loop recheck inputCancelled_ at least that often.
        const int n = ::poll(&p, 1, 100);
        // A poll interrupted by a signal is retried. Any other poll error ends the wait with
        // false.
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n <= 0) {
            continue;
        }
        char c = 0;
        const ssize_t got = ::read(input_, &c, 1);
        // A read error also ends the wait as if Enter were pressed. Any byte other than a newline
        // is consumed and ignored.
        if (got <= 0 || c == '\n') {
            // End of input counts as Enter: nobody is there to press it.
            return true;
        }
    }
}

int TerminalFrontEnd::PresentBox(const std::string& text, uint32_t flags) {
    // A box that does not wait answers with the default button its flags select.
    const int answer = veltro::platform::DefaultButton(flags);
    const std::string line = "veltro-run: message: " + EscapeControls(OneLine(text)) + "\n";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (opening_) {
            heldBoxes_ += line;
            return answer;
        }
        // Only OK-only boxes (the low four flag bits equal to kMbOk) wait, and only on an
        // interactive terminal whose input has not been cancelled.
        const bool wait =
            options_.interactive && (flags & 0x0F) == veltro::platform::kMbOk && !inputCancelled_;
        WriteErr(progress_.Around(line + (wait ? "veltro-run: press Enter to answer OK\n" : "")));
        if (!wait) {
            return answer;
        }
    }
    // The wait runs outside the locked scope. The answer is kIdOk whether Enter or a cancel ended
    // it.
    WaitForEnter();
    return veltro::platform::kIdOk;
}

void TerminalFrontEnd::CancelInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    inputCancelled_ = true;
}

TestState TerminalFrontEnd::LastState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void TerminalFrontEnd::Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteErr(progress_.Around(EscapeControls(line) + "\n"));
}

void TerminalFrontEnd::Finish(bool showInfo) {
    std::lock_guard<std::mutex> lock(mutex_);
    // On a shared screen the rows end up last, as the run's result.
    std::string text = options_.quiet ? "" : transcript_.Rest();
    // With no transcript left, a newline is added only when stdout stopped mid-line. Otherwise one
    // is added when the remaining text lacks a final newline.
    if (text.empty() ? outMidLine_ : text.back() != '\n') {
        text += '\n';
    }
    if (showInfo && !options_.quiet) {
        // A fresh stream is used, and Rest after Take makes sure a last line without an end still
        // comes out.
        TranscriptStream info;
        text += "\n======== Info ========\n" + info.Take(state_.InfoText, false) + info.Rest();
        if (text.back() != '\n') {
            text += '\n';
        }
    }
    if (text.empty()) {
        return;
    }
    if (options_.sharedTerminal) {
        WriteErr(progress_.Erase());
        WriteOut(text);
        WriteErr(progress_.Draw());
    } else {
        WriteOut(text);
    }
}

}  // namespace veltro::cli
