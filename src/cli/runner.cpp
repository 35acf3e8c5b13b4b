#include "cli/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/report.h"
#include "app/serial_devices.h"
#include "cli/history_commands.h"
#include "cli/options.h"
#include "cli/plain_words.h"
#include "cli/stop_signals.h"
#include "cli/summary.h"
#include "cli/terminal_front_end.h"
#include "engine/pgm.h"
#include "history/recorder.h"
#include "history/sqlite_store.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/profile.h"
#include "results/html_report.h"

namespace veltro::cli {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using veltro::engine::kTestCount;
using veltro::engine::ProbeResult;
using veltro::engine::RunEnd;
namespace hist = veltro::history;

constexpr milliseconds kSlice{50};  // how often the main thread looks at Ctrl-C
// A board already there costs next to nothing; one plugged in during a long
// --wait is found within a twentieth of a second, at a fifth of the CPU.
constexpr milliseconds kPollInterval{10};
constexpr milliseconds kSlowPollInterval{50};
constexpr milliseconds kDefaultLook{1000};

int64_t NowUnixMs() {
    return veltro::platform::UnixMsFromUtc(veltro::platform::NowUtc());
}

// Lines may carry a port's or a store's text: printed with control bytes escaped.
void Fail(const std::string& line) {
    std::cerr << "veltro-run: " << EscapeControls(line) << std::endl;
}

int ListPorts() {
    const auto devices = veltro::app::ListSerialDevices();
    if (devices.empty()) {
        Fail("no serial devices found");
    }
    for (const auto& d : devices) {
        // By-id names carry the adapter's own descriptor strings.
        std::cout << EscapeControls(d.path);
        if (!d.target.empty()) {
            std::cout << " -> " << EscapeControls(d.target);
        }
        std::cout << "\n";
    }
    std::cout.flush();
    return kExitPassed;
}

TerminalOptions TerminalSetup(const Options& options) {
    TerminalOptions t;
    t.quiet = options.quiet;
    t.interactive = options.interactive;
    const char* term = std::getenv("TERM");
    t.liveProgress = ::isatty(STDERR_FILENO) == 1 && term != nullptr && *term != '\0' &&
                     std::string(term) != "dumb";
    if (t.liveProgress && ::isatty(STDOUT_FILENO) == 1) {
        struct stat out {
        }, err{};
        t.sharedTerminal = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                           out.st_rdev == err.st_rdev;
    }
    return t;
}

// How long a worker step may take at most before the runner gives up on it:
// a connect (20 s), a command (1 s plus the TCP time-out, twice through the
// gateway), with room for a loaded machine.
milliseconds StepLimit(const PortConfig& config) {
    return milliseconds(60000) + milliseconds(3 * static_cast<int64_t>(config.TcpTimeout));
}

std::string FailedNames(const std::array<TestOutcome, kTestCount>& tests) {
    std::string names;
    for (int i = 0; i < kTestCount; ++i) {
        if (tests[i].selected && !(tests[i].passed && *tests[i].passed)) {
            names += (names.empty() ? "" : ", ") + std::string(veltro::engine::kTestNames[i]);
        }
    }
    return names;
}

// What the main thread learns of a session besides the worker's record.
struct SessionNotes {
    bool interrupted = false;
    bool noBoard = false;  // the line was probed and nothing answered
    std::string error;     // why no run happened, or why it ended early; else empty
    std::string inWords;   // the last line, when the session's end says it
};

// One session with the worker, which shows the run on the terminal and
// tells its events to `first` (the recorder), then to the terminal. Fills
// `notes` as far as it got; returns the exit code before the outputs are
// written.
class Session {
  public:
    Session(const Options& options, const PortConfig& config, veltro::engine::RunObserver& first,
            TerminalFrontEnd& frontEnd, SessionNotes& notes)
        : options_(options), config_(config), first_(first), frontEnd_(frontEnd), notes_(notes) {}

    bool ran() const { return ran_; }
    bool completed() const { return completed_; }

    int Run() {
        CPgm pgm(frontEnd_, config_);
        // The recorder first: its record is complete before the terminal
        // wakes the main thread at the run's end.
        pgm.AddObserver(first_);
        pgm.AddObserver(frontEnd_);
        const int code = Drive(pgm);
        pgm.RequestStop();
        pgm.Quit();
        if (!pgm.Join(static_cast<uint32_t>(StepLimit(config_).count()))) {
            Fail("the worker did not end in time");
        }
        return code;
    }

  private:
    bool Interrupted(CPgm& pgm) {
        if (StopSignals() == 0) {
            return false;
        }
        if (!notes_.interrupted) {
            notes_.interrupted = true;
            pgm.RequestStop();
            frontEnd_.CancelInput();
        }
        return true;
    }

    int Drive(CPgm& pgm) {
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
    int Open(CPgm& pgm) {
        const auto deadline = SteadyClock::now() + StepLimit(config_);
        for (;;) {
            if (auto result = frontEnd_.WaitOpen(kSlice)) {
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
    int LookForBoard(CPgm& pgm) {
        const milliseconds look =
            options_.waitSeconds
                ? milliseconds(static_cast<int64_t>(*options_.waitSeconds * 1000.0))
                : kDefaultLook;
        const auto start = SteadyClock::now();
        const auto deadline = start + look;
        for (;;) {
            const int before = frontEnd_.Polls();
            pgm.PostPoll();
            std::optional<bool> seen;
            const auto pollDeadline = SteadyClock::now() + StepLimit(config_);
            while (!(seen = frontEnd_.WaitPollAfter(before, kSlice))) {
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
    int Probe(CPgm& pgm) {
        pgm.PostProbe();
        const auto deadline = SteadyClock::now() + StepLimit(config_);
        std::optional<ProbeResult> result;
        while (!(result = frontEnd_.WaitProbe(kSlice))) {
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

    int RunTests(CPgm& pgm) {
        pgm.PostRun(options_.tests);
        std::optional<SteadyClock::time_point> stopDeadline;
        std::optional<RunEnd> end;
        while (!(end = frontEnd_.WaitRunEnd(kSlice))) {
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
        return ExitCodeOfRun(frontEnd_.Outcomes());
    }

    const Options& options_;
    const PortConfig& config_;
    veltro::engine::RunObserver& first_;
    TerminalFrontEnd& frontEnd_;
    SessionNotes& notes_;
    bool ran_ = false;        // a run was posted and has ended
    bool completed_ = false;  // ... at its end, not stopped
};

// Each output's path is checked before the port opens: a mistyped folder
// should cost a second, not a whole run and then exit 3.
bool CheckOutputPaths(const Options& options) {
    using Check = bool (*)(const std::string& path, std::string* why);
    const Check anyFile = [](const std::string& path, std::string* why) {
        return veltro::platform::CheckCanWrite(path, why) == 0;
    };
    const struct {
        const char* option;
        const std::optional<std::string>& path;
        Check check;
    } outputs[] = {
        {"--report", options.reportPath, veltro::app::CheckReportPath},
        {"--json", options.jsonPath, anyFile},
        {"--csv", options.csvPath, anyFile},
        {"--html", options.htmlPath, veltro::results::CheckHtmlPath},
    };
    for (const auto& o : outputs) {
        if (!o.path) {
            continue;
        }
        if (std::string why; !o.check(*o.path, &why)) {
            Fail(std::string(o.option) + ": " + why + "; nothing was run");
            return false;
        }
    }
    return true;
}

bool CheckProfileFile(const Options& options, const veltro::platform::Profile& profile) {
    if (!profile.LoadError().empty()) {
        // Running with defaults here would reach a device or host the
        // operator never chose.
        Fail("profile " + profile.Path() + " cannot be read: " + profile.LoadError());
        return false;
    }
    if (options.profile && !options.saveSettings) {
        struct stat st {};
        if (::stat(profile.Path().c_str(), &st) != 0) {
            Fail("profile " + profile.Path() +
                 " does not exist (add --save-settings to create it from this run's settings)");
            return false;
        }
    }
    return true;
}

}  // namespace

int RunVeltro(int argc, const char* const* argv) {
    int parseCode = 0;
    const std::optional<Options> parsed =
        ParseCommandLine(argc, argv, std::cout, std::cerr, parseCode);
    if (!parsed) {
        return parseCode;
    }
    const Options& options = *parsed;
    if (options.command != Command::kRun) {
        return AnswerQuery(options, std::cout, std::cerr);
    }
    if (options.listPorts) {
        return ListPorts();
    }
    // Before anything that may wait or leave a file behind: a second Ctrl-C
    // then still ends at once and removes what is being written.
    InstallStopSignals();

    veltro::platform::Profile profile(
        veltro::platform::ResolveProfilePath(options.profile.value_or("")));
    if (!CheckProfileFile(options, profile)) {
        return kExitUsage;
    }
    PortConfig config;
    LoadConfig(profile, config);
    ApplyOverrides(options, config);
    if (const std::string why = CheckConfig(config); !why.empty()) {
        Fail(why + " (profile " + profile.Path() + ")");
        return kExitUsage;
    }
    if (!CheckOutputPaths(options)) {
        return kExitUsage;
    }
    if (options.saveSettings) {
        SaveConfig(profile, config);
        std::string why;
        if (!profile.Save(&why)) {
            Fail("settings not saved: " + why);
            return kExitUsage;
        }
    }

    // Opened before the run, so runs an earlier start left beside the store
    // go in now, and a store that cannot be used is said once, up front. It
    // never stops the run (Write keeps the record beside it), unless the
    // path is no file at all: /dev/null can hold no run, nor anything beside it.
    hist::SqliteRunStore store(
        hist::ResolveHistoryPath(options.dbPath.value_or(""), profile.Path()));
    const hist::OpenStatus opened = store.Open();
    if (!opened.message.empty()) {
        Fail(opened.message);
    }
    if (opened.notAFile) {
        return kExitUsage;
    }

    hist::RunContext context;
    context.operatorName = options.operatorName.value_or("");
    context.port = hist::PortInfoOf(config);
    hist::RunRecorder recorder(context);

    TerminalFrontEnd frontEnd(stdout, stderr, STDIN_FILENO, TerminalSetup(options));
    frontEnd.Select(options.tests);
    veltro::platform::SetMessageBoxPresenter([&frontEnd](const std::string& text, uint32_t flags) {
        return frontEnd.PresentBox(text, flags);
    });
    const int64_t startedUnixMs = NowUnixMs();
    SessionNotes notes;
    Session session(options, config, recorder, frontEnd, notes);
    int code = session.Run();
    veltro::platform::SetMessageBoxPresenter({});

    const TestState state = frontEnd.LastState();
    if (session.ran()) {
        frontEnd.Finish(true);
    }

    // The worker's record of the run (also of one that stopped only after
    // the runner gave up waiting); without a run, one that says why none
    // happened: for --json, and kept in the history when nothing answered.
    std::optional<hist::RunRecord> record = recorder.LastRecord();
    const bool ranTests = record.has_value();
    if (ranTests) {
        // A stop seen by the runner as the run ended still means no report.
        record->interrupted = record->interrupted || notes.interrupted;
        if (record->error.empty()) {
            record->error = notes.error;
        }
    } else {
        std::array<bool, kTestCount> selected{};
        for (int i = 0; i < kTestCount; ++i) {
            selected[i] = options.tests[i] == 1;
        }
        record = hist::FailedOpenRecord(context, selected, notes.error);
        record->startedMs = startedUnixMs;
        record->endedMs = NowUnixMs();
        record->interrupted = notes.interrupted;
        record->ccbId = state.CcbId;
        record->output = state.OutputText;
        record->info = state.InfoText;
    }

    std::vector<std::string> notWritten;
    if (session.completed() && options.reportPath) {
        std::string written, why;
        if (!veltro::app::WriteReport(*options.reportPath, state.CcbId, startedUnixMs,
                                      veltro::app::FormatReport(state), &written, &why)) {
            Fail("report not written: " + why);
            code = kExitOutput;
            notWritten.push_back("the report");
        }
    }
    if (ranTests && options.csvPath) {
        std::ostringstream csv;
        hist::WriteCsv(*record, csv);
        std::string why;
        if (!veltro::app::WriteFileAtomically(*options.csvPath, csv.str(), &why)) {
            Fail("CSV not written: " + why);
            if (session.completed()) {
                code = kExitOutput;
            }
            notWritten.push_back("the CSV");
        }
    }
    // A stopped run gets its page too; the page says STOPPED.
    if (std::string why; ranTests && options.htmlPath &&
                         !veltro::results::WriteHtmlReport(*options.htmlPath, *record,
                                                           startedUnixMs, nullptr, &why)) {
        Fail("HTML page not written: " + why);
        if (session.completed()) {
            code = kExitOutput;
        }
        notWritten.push_back("the HTML page");
    }
    // The last line says what happened in plain words.
    auto inWords = [&](bool lost) -> std::string {
        if (session.completed()) {
            return VerdictInWords(FailedNames(frontEnd.Outcomes()), notWritten, lost);
        }
        std::string line =
            notes.interrupted ? StoppedInWords(FirstStopSignal(), session.ran()) : notes.inWords;
        if (lost) {
            line += (line.empty() ? "" : "; ") + LostInWords();
        }
        return line;
    };
    bool said = false;
    if (ranTests || notes.noBoard) {
        record->exitCode = code;
        const hist::WriteStatus kept = store.Write(*record);
        if (!kept.message.empty()) {
            Fail(kept.message);
        }
        if (kept.kind == hist::WriteStatus::kLost) {
            // The last place the run is kept: whoever runs us holds stderr,
            // and reads the record at its end, so the words come first.
            code = kept.ExitCode();
            frontEnd.Say("veltro-run: " + inWords(true));
            said = true;
            std::cerr << kept.json << std::flush;
        }
    }
    if (options.jsonPath) {
        record->exitCode = code;
        std::string why;
        if (!veltro::app::WriteFileAtomically(*options.jsonPath, hist::ToJsonText(*record), &why)) {
            Fail("JSON summary not written: " + why);
            if (session.completed()) {
                code = kExitOutput;
            }
            notWritten.push_back("the JSON summary");
        }
    }

    if (const std::string line = inWords(false); !said && !line.empty()) {
        frontEnd.Say("veltro-run: " + line);
    }
    return code;
}

}  // namespace veltro::cli
