#include "cli/session.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include "cli/display.h"
#include "cli/plain_words.h"
#include "cli/runner.h"
#include "cli/stop_signals.h"

namespace veltro::cli {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using veltro::engine::ProbeResult;
using veltro::engine::RunEnd;

constexpr milliseconds kSlice{50};  // how often the main thread looks at Ctrl-C
// A board already there costs next to nothing; one plugged in during a long
// --wait is found within a twentieth of a second, at a fifth of the CPU.
constexpr milliseconds kPollInterval{10};
constexpr milliseconds kSlowPollInterval{50};
constexpr milliseconds kDefaultLook{1000};

// How long a worker step may take at most before the runner gives up on it:
// a connect (20 s), a command (1 s plus the TCP time-out, twice through the
// gateway), with room for a loaded machine.
milliseconds StepLimit(const PortConfig& config) {
    return milliseconds(60000) + milliseconds(3 * static_cast<int64_t>(config.TcpTimeout));
}

}  // namespace

void Fail(const std::string& line) {
    std::cerr << "veltro-run: " << EscapeControls(line) << std::endl;
}

Session::Session(const Options& options, const PortConfig& config, TerminalFrontEnd& terminal,
                 results::RunRecorder& recorder, SessionNotes& notes)
    : options_(options), config_(config), terminal_(terminal), recorder_(recorder), notes_(notes) {}

int Session::Run() {
    CPgm pgm(terminal_, config_);
    // The recorder first, the session last: the record is complete and the
    // terminal has drawn the verdicts before the main thread wakes at the
    // run's end.
    pgm.AddObserver(recorder_);
    pgm.AddObserver(terminal_);
    pgm.AddObserver(*this);
    const int code = Drive(pgm);
    pgm.RequestStop();
    pgm.Quit();
    if (!pgm.Join(static_cast<uint32_t>(StepLimit(config_).count()))) {
        Fail("the worker did not end in time");
    }
    return code;
}

// ---- the worker's events, on the worker thread ------------------------------

void Session::OnOpenResult(bool ok, const std::string& errorText) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = OpenResult{ok, errorText};
    changed_.notify_all();
}

void Session::OnPolled(bool detected) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++polls_;
    lastPollDetected_ = detected;
    changed_.notify_all();
}

void Session::OnProbed(ProbeResult result, const std::string& /*errorText*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    probe_ = result;
    changed_.notify_all();
}

void Session::OnRunEnded(RunEnd how, const TestState& /*final*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    runEnd_ = how;
    changed_.notify_all();
}

// ---- bounded waits, on the main thread --------------------------------------

std::optional<Session::OpenResult> Session::WaitOpen(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return open_.has_value(); });
    return open_;
}

int Session::Polls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
}

std::optional<bool> Session::WaitPollAfter(int count, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return polls_ > count; })) {
        return std::nullopt;
    }
    return lastPollDetected_;
}

std::optional<ProbeResult> Session::WaitProbe(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return probe_.has_value(); });
    return probe_;
}

std::optional<RunEnd> Session::WaitRunEnd(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return runEnd_.has_value(); });
    return runEnd_;
}

// ---- the steps ----------------------------------------------------------------

bool Session::Interrupted(CPgm& pgm) {
    if (StopSignals() == 0) {
        return false;
    }
    if (!notes_.interrupted) {
        notes_.interrupted = true;
        pgm.RequestStop();
        terminal_.CancelInput();
    }
    return true;
}

int Session::Drive(CPgm& pgm) {
    {
        // The worker's threads never take a stop signal: its handler runs
        // here, where the output files are written.
        const StopSignalsBlocked blocked;
        pgm.Start();
    }
    const int open = Open(pgm);
    if (open >= 0) {
        return open;
    }
    const int look = LookForBoard(pgm);
    if (look >= 0) {
        return look;
    }
    return RunTests(pgm);
}

// -1 when the port is open.
int Session::Open(CPgm& pgm) {
    const auto deadline = SteadyClock::now() + StepLimit(config_);
    for (;;) {
        if (auto result = WaitOpen(kSlice)) {
            if (Interrupted(pgm)) {
                return kExitInterrupted;
            }
            if (!result->ok) {
                notes_.error = std::string("cannot open ") + KindWord(config_.PortKind) + " " +
                               PortAddress(config_) + ": " +
                               TerminalFrontEnd::OneLine(result->errorText);
                Fail(notes_.error);
                notes_.inWords = CannotOpenInWords(config_, result->errorText);
                return kExitUsage;
            }
            return -1;
        }
        // A connect under way is cancelled by the stop request; its
        // outcome still comes, so keep waiting for it.
        Interrupted(pgm);
        if (SteadyClock::now() > deadline) {
            notes_.error = "the port did not open in time";
            Fail(notes_.error);
            return notes_.interrupted ? kExitInterrupted : kExitUsage;
        }
    }
}

// The board announces itself when it starts and when a client connects.
// The poll takes that byte, so the run's first commands do not read it
// as their reply. -1 to go on with the run (after the probe when no
// announce came).
int Session::LookForBoard(CPgm& pgm) {
    const milliseconds look =
        options_.waitSeconds ? milliseconds(static_cast<int64_t>(*options_.waitSeconds * 1000.0))
                             : kDefaultLook;
    const auto start = SteadyClock::now();
    const auto deadline = start + look;
    for (;;) {
        const int before = Polls();
        pgm.PostPoll();
        std::optional<bool> seen;
        const auto pollDeadline = SteadyClock::now() + StepLimit(config_);
        while (!(seen = WaitPollAfter(before, kSlice))) {
            if (Interrupted(pgm)) {
                return kExitInterrupted;
            }
            if (SteadyClock::now() > pollDeadline) {
                notes_.error = "the worker did not answer a poll in time";
                Fail(notes_.error);
                return kExitUsage;
            }
        }
        if (Interrupted(pgm)) {
            return kExitInterrupted;
        }
        if (*seen) {
            return -1;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            break;
        }
        const milliseconds interval =
            now - start < kDefaultLook ? kPollInterval : kSlowPollInterval;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(interval, deadline - now));
    }
    if (options_.waitSeconds) {
        notes_.error = NoAnnounceWithin(*options_.waitSeconds);
        Fail(notes_.error + " (" + NoBoardHint(true) + ")");
        return kExitUsage;
    }
    return Probe(pgm);
}

// No announce within the look: a board already running is as quiet as a
// line with nobody on it. One harmless command tells them apart, so an
// empty line costs one time-out instead of minutes of failing tests.
// -1 to go on with the run.
int Session::Probe(CPgm& pgm) {
    pgm.PostProbe();
    const auto deadline = SteadyClock::now() + StepLimit(config_);
    std::optional<ProbeResult> result;
    while (!(result = WaitProbe(kSlice))) {
        if (Interrupted(pgm)) {
            return kExitInterrupted;
        }
        if (SteadyClock::now() > deadline) {
            notes_.error = "the worker did not answer a probe in time";
            Fail(notes_.error);
            return kExitUsage;
        }
    }
    if (Interrupted(pgm)) {
        return kExitInterrupted;
    }
    if (*result != ProbeResult::kSilent) {
        // An answer, or a port that fails otherwise: the run says what it finds.
        return -1;
    }
    notes_.noBoard = true;
    notes_.error = NoBoardAnswered(config_);
    Fail(notes_.error + " (" + NoBoardHint(false) + ")");
    return kExitUsage;
}

int Session::RunTests(CPgm& pgm) {
    pgm.PostRun(options_.tests);
    std::optional<SteadyClock::time_point> stopDeadline;
    std::optional<RunEnd> end;
    while (!(end = WaitRunEnd(kSlice))) {
        if (Interrupted(pgm) && !stopDeadline) {
            stopDeadline = SteadyClock::now() + StepLimit(config_);
        }
        if (stopDeadline && SteadyClock::now() > *stopDeadline) {
            Fail("the run did not stop in time");
            return kExitInterrupted;
        }
    }
    Interrupted(pgm);
    ran_ = true;
    if (notes_.interrupted) {
        return kExitInterrupted;
    }
    if (*end == RunEnd::kStopped) {
        // The engine gave up (an abandoned command); it was not asked to.
        notes_.error = "the run was abandoned before its end";
        notes_.inWords = "FAIL: " + notes_.error + " (the transcript says why)";
        return kExitFailed;
    }
    completed_ = true;
    const std::optional<results::RunRecord> record = recorder_.LastRecord();
    return record ? ExitCodeOfRun(*record) : kExitFailed;
}

}  // namespace veltro::cli
