// The engine's screen in a terminal, and nothing else: the transcript on
// stdout as it grows, progress rows, verdicts and message boxes on stderr.
// The session (session.h) drives the worker and waits for it; verdicts and
// durations are the run record's. Whatever came from the board or the port is
// printed with its control bytes escaped.
//
// Thread use: the Screen and RunObserver calls and PresentBox come from the
// worker thread;
// LastState, Say and Finish from the main thread. One lock guards
// the state and the two streams.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/display.h"
#include "engine/observer.h"
#include "engine/screen.h"

namespace veltro::cli {

struct TerminalOptions {
    bool quiet = false;           // nothing on stdout
    bool liveProgress = false;    // stderr is a terminal: redraw rows in place
    bool sharedTerminal = false;  // stdout writes land on the same screen as the rows
    bool interactive = false;     // message boxes wait for Enter
};

class TerminalFrontEnd final : public veltro::engine::Screen, public veltro::engine::RunObserver {
  public:
    // `input` is read only by interactive boxes.
    TerminalFrontEnd(std::FILE* out, std::FILE* err, int input, TerminalOptions options);

    // The tests that get rows; before the run is posted.
    void Select(const std::array<int, veltro::engine::kTestCount>& selected);

    void Refresh(const TestState& state) override;
    void ShowConnecting(const std::string& text) override;
    void CloseConnecting() override;
    void OnOpenResult(bool ok, const std::string& errorText) override;
    void OnRunStarted(const veltro::engine::Selection& selected) override;
    void OnTestEnded(int test, bool passed) override;

    // The platform's message-box presenter: a line on stderr. A box raised
    // while the port opens is held for the open's outcome, which says the
    // same in one line.
    int PresentBox(const std::string& text, uint32_t flags);
    // Ends any wait for Enter (Ctrl-C).
    void CancelInput();

    TestState LastState() const;

    // A line of veltro-run's own on stderr, below the transcript and above
    // the live rows; control bytes in it are escaped.
    void Say(const std::string& line);
    // After the run: the rest of the transcript, the rows left on screen,
    // then the Info texts under their heading (unless quiet).
    void Finish(bool showInfo);

    // One line of a multi-line text: lines joined with " / ".
    static std::string OneLine(const std::string& text);

  private:
    // Callers hold mutex_.
    void WriteOut(const std::string& text);
    void WriteErr(const std::string& text);
    void ShowTranscript(const std::string& text);
    bool WaitForEnter();

    std::FILE* out_;
    std::FILE* err_;
    int input_;
    TerminalOptions options_;

    mutable std::mutex mutex_;
    TranscriptStream transcript_;
    ProgressView progress_;
    TestState state_;
    bool opening_ = true;
    std::string heldBoxes_;
    bool inputCancelled_ = false;
    bool outMidLine_ = false;  // stdout's last line has no end yet
};

}  // namespace veltro::cli
