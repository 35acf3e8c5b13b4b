// One session of veltro-run with the worker: open the port, wait for the
// board (its announce, or one probe of the line when none came), run the
// selected tests, and stop on Ctrl-C, SIGTERM or SIGHUP. Every wait is
// bounded and looks at the stop signals between slices; the terminal only
// draws what the worker shows.
//
// Thread use: construct and Run on the main thread. The RunObserver calls
// come from the worker thread; one lock guards what they leave for the waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "cli/options.h"
#include "cli/terminal_front_end.h"
#include "engine/observer.h"
#include "engine/pgm.h"
#include "ports/port_config.h"
#include "results/recorder.h"

namespace veltro::cli {

// A line of veltro-run's own on stderr, with control bytes escaped (it may
// carry a port's or a store's text).
void Fail(const std::string& line);

// What the main thread learns of a session besides the worker's record.
struct SessionNotes {
    bool interrupted = false;
    bool noBoard = false;  // the line was probed and nothing answered
    std::string error;     // why no run happened, or why it ended early; else empty
    std::string inWords;   // the last line, when the session's end says it
};

class Session final : public veltro::engine::RunObserver {
  public:
    // The worker shows the run on `terminal`; its events go to `recorder`,
    // then to `terminal`, then to the session. Fills `notes` as far as it got.
    Session(const Options& options, const PortConfig& config, TerminalFrontEnd& terminal,
            results::RunRecorder& recorder, SessionNotes& notes);

    // From the worker's start to its end; the exit code before the outputs
    // are written.
    int Run();
    bool ran() const { return ran_; }              // a run was posted and has ended
    bool completed() const { return completed_; }  // ... at its end, not stopped

    void OnOpenResult(bool ok, const std::string& errorText) override;
    void OnPolled(bool detected) override;
    void OnProbed(veltro::engine::ProbeResult result, const std::string& errorText) override;
    void OnRunEnded(veltro::engine::RunEnd how, const TestState& final) override;

    struct OpenResult {
        bool ok = false;
        std::string errorText;
    };
    // The open's outcome, or nullopt when `limit` passed first.
    std::optional<OpenResult> WaitOpen(std::chrono::milliseconds limit);
    // Polls handled so far.
    int Polls() const;
    // Waits until more than `count` polls were handled; the last one's
    // outcome, or nullopt on time-out.
    std::optional<bool> WaitPollAfter(int count, std::chrono::milliseconds limit);
    // The outcome of the probe of the line, or nullopt on time-out.
    std::optional<veltro::engine::ProbeResult> WaitProbe(std::chrono::milliseconds limit);
    std::optional<veltro::engine::RunEnd> WaitRunEnd(std::chrono::milliseconds limit);

  private:
    // A stop signal came: the first one asks the worker to stop.
    bool Interrupted(CPgm& pgm);
    int Drive(CPgm& pgm);
    // Each step: -1 to go on, else the exit code.
    int Open(CPgm& pgm);
    int LookForBoard(CPgm& pgm);
    int Probe(CPgm& pgm);
    int RunTests(CPgm& pgm);

    const Options& options_;
    const PortConfig& config_;
    TerminalFrontEnd& terminal_;
    results::RunRecorder& recorder_;
    SessionNotes& notes_;
    bool ran_ = false;
    bool completed_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<OpenResult> open_;
    int polls_ = 0;
    bool lastPollDetected_ = false;
    std::optional<veltro::engine::ProbeResult> probe_;
    std::optional<veltro::engine::RunEnd> runEnd_;
};

}  // namespace veltro::cli
