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

#include "cli/display.h"
#include "cli/history_commands.h"
#include "cli/options.h"
#include "cli/plain_words.h"
#include "cli/session.h"
#include "cli/stop_signals.h"
#include "cli/terminal_front_end.h"
#include "engine/pgm.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/profile.h"
#include "results/csv.h"
#include "results/html_report.h"
#include "results/json.h"
#include "results/keeper.h"
#include "results/recorder.h"
#include "results/report_text.h"
#include "results/sqlite_store.h"
#include "settings/config.h"
#include "settings/serial_devices.h"

namespace veltro::cli {
namespace {

using veltro::engine::kTestCount;
namespace hist = veltro::results;

int64_t NowUnixMs() {
    return veltro::platform::UnixMsFromUtc(veltro::platform::NowUtc());
}

int ListPorts() {
    const auto devices = veltro::settings::ListSerialDevices();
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

std::string FailedNames(const std::array<results::TestRecord, kTestCount>& tests) {
    std::string names;
    for (int i = 0; i < kTestCount; ++i) {
        if (tests[i].selected && !(tests[i].passed && *tests[i].passed)) {
            names += (names.empty() ? "" : ", ") + std::string(veltro::engine::kTestNames[i]);
        }
    }
    return names;
}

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
        {"--report", options.reportPath, veltro::results::CheckReportPath},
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

// The report (a completed run only), the CSV and the HTML page (a stopped
// run's too), each written from the record. A file that cannot be written
// makes a completed run's exit code 3 and is named in the last line.
void WriteOutputs(const Options& options, const results::RunRecord& record, bool ranTests,
                  bool completed, int64_t startedUnixMs, int& code,
                  std::vector<std::string>& notWritten) {
    if (completed && options.reportPath) {
        std::string written, why;
        if (!results::WriteReport(*options.reportPath, record.ccbId, startedUnixMs,
                                  results::ReportText(record), &written, &why)) {
            Fail("report not written: " + why);
            code = kExitOutput;
            notWritten.push_back("the report");
        }
    }
    if (ranTests && options.csvPath) {
        std::ostringstream csv;
        hist::WriteCsv(record, csv);
        std::string why;
        if (!veltro::results::WriteFileAtomically(*options.csvPath, csv.str(), &why)) {
            Fail("CSV not written: " + why);
            if (completed) {
                code = kExitOutput;
            }
            notWritten.push_back("the CSV");
        }
    }
    // A stopped run gets its page too; the page says STOPPED.
    if (std::string why; ranTests && options.htmlPath &&
                         !veltro::results::WriteHtmlReport(*options.htmlPath, record, startedUnixMs,
                                                           nullptr, &why)) {
        Fail("HTML page not written: " + why);
        if (completed) {
            code = kExitOutput;
        }
        notWritten.push_back("the HTML page");
    }
}

// The profile, the command line's overrides and the output paths, all
// checked before anything opens; saved when asked. None when veltro-run must
// end with exit code 2 (the reason is said).
std::optional<PortConfig> LoadSettings(const Options& options, veltro::platform::Profile& profile) {
    if (!CheckProfileFile(options, profile)) {
        return std::nullopt;
    }
    PortConfig config;
    LoadConfig(profile, config);
    ApplyOverrides(options, config);
    if (const std::string why = CheckConfig(config); !why.empty()) {
        Fail(why + " (profile " + profile.Path() + ")");
        return std::nullopt;
    }
    if (!CheckOutputPaths(options)) {
        return std::nullopt;
    }
    if (options.saveSettings) {
        SaveConfig(profile, config);
        std::string why;
        if (!profile.Save(&why)) {
            Fail("settings not saved: " + why);
            return std::nullopt;
        }
    }
    return config;
}

}  // namespace

int ExitCodeOfRun(const results::RunRecord& record) {
    return record.Passed() ? kExitPassed : kExitFailed;
}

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

    // Settings.
    veltro::platform::Profile profile(
        veltro::platform::ResolveProfilePath(options.profile.value_or("")));
    const std::optional<PortConfig> settings = LoadSettings(options, profile);
    if (!settings) {
        return kExitUsage;
    }
    const PortConfig& config = *settings;

    // Opened before the run, so runs an earlier start left beside the store
    // go in now, and a store that cannot be used is said once, up front. It
    // never stops the run (Write keeps the record beside it), unless the
    // path is no file at all: /dev/null can hold no run, nor anything beside it.
    // The keeper, before the session (see above).
    results::RunKeeper keeper(hist::ResolveHistoryPath(options.dbPath.value_or(""), profile.Path()),
                              results::RunKeeper::WhenLost::kGiveBack);
    const hist::OpenStatus opened = keeper.Open();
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

    // Session.
    TerminalFrontEnd frontEnd(stdout, stderr, STDIN_FILENO, TerminalSetup(options));
    frontEnd.Select(options.tests);
    veltro::platform::SetMessageBoxPresenter([&frontEnd](const std::string& text, uint32_t flags) {
        return frontEnd.PresentBox(text, flags);
    });
    const int64_t startedUnixMs = NowUnixMs();
    SessionNotes notes;
    Session session(options, config, frontEnd, recorder, notes);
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

    // Outputs, each a view of the record.
    std::vector<std::string> notWritten;
    WriteOutputs(options, *record, ranTests, session.completed(), startedUnixMs, code, notWritten);
    // The last line says what happened in plain words.
    auto inWords = [&](bool lost) -> std::string {
        if (session.completed()) {
            return VerdictInWords(FailedNames(record->tests), notWritten, lost);
        }
        std::string line =
            notes.interrupted ? StoppedInWords(FirstStopSignal(), session.ran()) : notes.inWords;
        if (lost) {
            line += (line.empty() ? "" : "; ") + LostInWords();
        }
        return line;
    };
    // Keeper; the JSON summary last, as it carries the final exit code.
    bool said = false;
    if (ranTests || notes.noBoard) {
        record->exitCode = code;
        const hist::WriteStatus kept = keeper.Keep(*record);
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
        if (!veltro::results::WriteFileAtomically(*options.jsonPath, hist::ToJsonText(*record),
                                                  &why)) {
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
