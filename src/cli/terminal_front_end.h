// The engine's front end in a terminal: the transcript on stdout as it
// grows, progress rows and message boxes on stderr, and what the main thread
// needs to drive a run (the open's outcome, polls, the probe, the run's end,
// verdicts and durations). Whatever came from the board or the port is
// printed with its control bytes escaped.
//
// Thread use: the Screen and RunObserver calls and PresentBox come from the
// worker thread;
// the Wait*, result and Finish calls from the main thread. One lock guards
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
#include "cli/summary.h"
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
    void OnPolled(bool detected) override;
    void OnProbed(veltro::engine::ProbeResult result, const std::string& errorText) override;
    void OnRunStarted(const veltro::engine::Selection& selected) override;
    void OnTestStarted(int test) override;
    void OnTestEnded(int test, bool passed) override;
    void OnRunEnded(veltro::engine::RunEnd how, const TestState& final) override;

    // The platform's message-box presenter: a line on stderr. A box raised
    // while the port opens is held for the open's outcome, which says the
    // same in one line.
    int PresentBox(const std::string& text, uint32_t flags);
    // Ends any wait for Enter (Ctrl-C).
    void CancelInput();

    struct OpenResult {
        bool ok = false;
        std::string errorText;
    };
    std::optional<OpenResult> WaitOpen(std::chrono::milliseconds limit);
    // Polls handled so far, and whether the last one found the board.
    int Polls() const;
    // Waits until more than `count` polls were handled; the last one's
    // outcome, or nullopt on time-out.
    std::optional<bool> WaitPollAfter(int count, std::chrono::milliseconds limit);
    // The outcome of the session's probe of the line, or nullopt on time-out.
    std::optional<veltro::engine::ProbeResult> WaitProbe(std::chrono::milliseconds limit);
    std::optional<veltro::engine::RunEnd> WaitRunEnd(std::chrono::milliseconds limit);

    TestState LastState() const;
    std::array<TestOutcome, veltro::engine::kTestCount> Outcomes() const;

    // A line of veltro-run's own on stderr, below the transcript and above
    // the live rows; control bytes in it are escaped.
    void Say(const std::string& line);
    // After the run: the rest of the transcript, the rows left on screen,
    // then the Info texts under their heading (unless quiet).
    void Finish(bool showInfo);

    // One line of a multi-line text: lines joined with " / ".
    static std::string OneLine(const std::string& text);

  private:
    using Clock = std::chrono::steady_clock;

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
    std::condition_variable changed_;
    TranscriptStream transcript_;
    ProgressView progress_;
    TestState state_;
    bool opening_ = true;
    std::optional<OpenResult> open_;
    std::string heldBoxes_;
    int polls_ = 0;
    bool lastPollDetected_ = false;
    std::optional<veltro::engine::ProbeResult> probe_;
    std::optional<veltro::engine::RunEnd> runEnd_;
    std::array<TestOutcome, veltro::engine::kTestCount> outcomes_;
    std::array<Clock::time_point, veltro::engine::kTestCount> startedAt_{};
    bool inputCancelled_ = false;
    bool outMidLine_ = false;  // stdout's last line has no end yet
};

}  // namespace veltro::cli
