/*
 * Turns argv into an Options record for veltro-run and maps that record onto a profile's
 * PortConfig. ParseCommandLine declares every option and the three query subcommands on one CLI11
 * app. The parser writes raw values into a Given, and Declared keeps the option pointers so later
 * steps can ask which options were actually given. Only given options are copied into Options.
 * Queries take their own path and refuse run options. ApplyOverrides and CheckConfig come after
 * parsing: the first merges the overrides into the profile's settings, the second checks the
 * merged record before any port is opened.
 */
#include "cli/options.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "results/run_record.h"

#ifndef VELTRO_VERSION
// A build that defines VELTRO_VERSION replaces this; without it, --version prints "veltro-run
// 0.0".
#define VELTRO_VERSION "0.0"
#endif

namespace veltro::cli {
namespace {

// Indexed by kind number: ReadPortOptions stores the index of the matching word, and KindWord
// reads it back, so the order here is the numbering of --kind.
constexpr const char* kKindWords[] = {"primary", "secondary", "tcp", "gateway"};

// Casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Only spaces and tabs are trimmed. Text made only of them becomes empty, which is how " , " items
// and blank host names are caught.
std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Shown as the main --help footer. Its exit codes describe the whole program, not just this
// parser.
const char* const kExamples = R"(Examples:
  veltro-run                                  run all five tests with the saved settings
  veltro-run --kind tcp --host 127.0.0.1 --port 18888 --report reports/
  veltro-run --kind gateway --host 10.0.0.5 --timeout 2000 --json run.json
  veltro-run --kind secondary --device /dev/serial/by-id/usb-FTDI-if00 --idccb 5
  veltro-run --kind primary --device COM1: --tests adc,bus,ttcrx
  veltro-run --wait 120 --report /srv/reports/    wait for the board to be plugged in
  veltro-run --operator anna --csv readings.csv   who ran it; every reading as a CSV row
  veltro-run --list-ports
  veltro-run history --board 1234 --failed        the failed runs of board 1234
  veltro-run history --since 2026-12-01           the runs since a day (UTC)
  veltro-run show 3f2a9c1e                        one run, by its id or a unique prefix
  veltro-run yield --since 2026-12-01             first-pass yield since a day (UTC)

History: every run, passed, failed or stopped, is kept in history.db in the
profile's folder, or in $VELTRO_DB, or in --db PATH. A store that cannot take
a run keeps it in PATH.pending/ until the next start; the tests are never
failed for it.

Exit codes: 0 every selected test passed, 1 a test failed, 2 bad command line,
profile value, device or output path, or the port cannot be opened, or no
board answered (or none announced itself within --wait), 3 the run completed
but an output file could not be written, or the run could be kept neither in
the history nor beside it (its record is then on stderr), 130 interrupted
(Ctrl-C, SIGTERM or SIGHUP; a second one ends at once).
history, show and yield exit 0, or 2 for an unknown run, a bad date or a
history that cannot be read.)";

// Appended to the footer of each subcommand, because --db and --profile are declared on the parent
// app and would not appear in a subcommand's own option list.
constexpr const char* kStoreHelp = R"(
The store: --db PATH, else $VELTRO_DB, else history.db in the folder of the
profile (--profile FILE, else $VELTRO_PROFILE, else the window's own). Both
may come before or after the subcommand's name.)";

const char* const kHistoryExamples = R"(Examples:
  veltro-run history                              every stored run, newest first
  veltro-run history --board 1234 --failed        the failed runs of board 1234
  veltro-run history --since 2026-12-01T06:00Z --db /srv/veltro/history.db)";

const char* const kShowExamples = R"(Examples:
  veltro-run show 3f2a9c1e-5b7d-4c21-9e0f-1a2b3c4d5e6f
  veltro-run show 3f2a9c1e                        a prefix that names one run
  veltro-run show 3f2a9c1e --html run.html        and its page (exit 3 if not written))";

const char* const kYieldExamples = R"(Examples:
  veltro-run yield                                over every stored run
  veltro-run yield --since 2026-12-01             runs started on or after that day (UTC))";

// Used only in the --since refusal, so the message shows both accepted shapes.
constexpr const char* kDateHelp = "a day or a time in UTC: 2026-12-01 or 2026-12-01T10:00Z";

// Every number option says what is wrong in the same words; the parser's own
// checks named ranges of doubles 310 digits long and told "1e3" apart by
// option.
CLI::Validator WholeNumber(int64_t low, int64_t high) {
    // A leading '+' is skipped because from_chars does not accept one. Trailing text, an empty
    // value, or any other parse error makes the value "not a whole number". Example: "1e3" stops
    // at 'e', so stop != end. A value too large for int64_t is reported as out of range rather
    // than as malformed.
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            const std::string range = "from " + std::to_string(low) + " to " + std::to_string(high);
            const char* begin = text.data();
            const char* end = begin + text.size();
            if (begin != end && *begin == '+') {
                ++begin;
            }
            int64_t value = 0;
            const auto [stop, ec] = std::from_chars(begin, end, value);
            // result_out_of_range is let through here on purpose, so the next test can word it as
            // a range problem.
            if (stop != end || begin == end ||
                (ec != std::errc() && ec != std::errc::result_out_of_range)) {
                return "\"" + text + "\" is not a whole number: give one " + range;
            }
            // Example for --port with 1..65535: "70000" parses, exceeds high, and is refused as
            // out of range. "-1" for --idccb parses and falls below low.
            if (ec == std::errc::result_out_of_range || value < low || value > high) {
                return text + " is out of range: give a whole number " + range;
            }
            // An empty string tells CLI11 the value passed; any other text becomes the parser's
            // error message.
            return "";
        },
        "", "");
}

// Accepts any finite decimal from 0 to high, including fractions and exponents. Example: "1.5" and
// "1e3" both pass, while "inf", "nan" and "10s" are refused.
CLI::Validator Seconds(double high) {
    return CLI::Validator(
        [high](std::string& text) -> std::string {
            char range[64];
            // %g keeps the bound short in messages, so 86400.0 prints as 86400.
            std::snprintf(range, sizeof range, "from 0 to %g", high);
            char* stop = nullptr;
            const double value = std::strtod(text.c_str(), &stop);
            // stop must reach the end of the text, or trailing characters would slip through.
            // isfinite rejects the infinity and NaN spellings that strtod accepts.
            if (text.empty() || stop != text.c_str() + text.size() || !std::isfinite(value)) {
                return "\"" + text + "\" is not a number of seconds: give one " + range;
            }
            if (value < 0.0 || value > high) {
                return text + " is out of range: give a number of seconds " + range;
            }
            return "";
        },
        "", "");
}

}  // namespace

// Builds the result in a local Selection and copies it to out only on success, so a bad list
// leaves the caller's selection unchanged.
std::string ParseTestList(const std::string& text, Selection& out) {
    // Each name maps to a test slot; "adc" and "adc/dac" both select slot 2.
    static const std::pair<const char*, int> kNames[] = {
        {"comm", 0}, {"pwr", 1}, {"adc", 2}, {"adc/dac", 2}, {"bus", 3}, {"ttcrx", 4},
    };
    Selection selection{};
    bool any = false;
    std::stringstream stream(text);
    std::string item;
    // getline on ',' drops a single trailing comma. An empty item between two commas reaches the
    // lookup as "" and is reported as an unknown test.
    while (std::getline(stream, item, ',')) {
        // Example: " ADC " becomes "adc", so case and surrounding blanks do not matter.
        const std::string name = Lower(Trim(item));
        // "all" sets every slot. Naming other tests beside it changes nothing, because selecting
        // is only ever setting a slot to 1.
        if (name == "all") {
            selection.fill(1);
            any = true;
            continue;
        }
        bool known = false;
        for (const auto& [word, slot] : kNames) {
            if (name == word) {
                selection[slot] = 1;
                known = true;
            }
        }
        // The message quotes the item trimmed but in its original case, as the operator typed it.
        if (!known) {
            return "unknown test \"" + Trim(item) + "\" (choose from comm, pwr, adc, bus, ttcrx)";
        }
        any = true;
    }
    // Catches an input made only of commas or of nothing, for example --tests "" with no items at
    // all.
    if (!any) {
        return "no test selected (choose from comm, pwr, adc, bus, ttcrx)";
    }
    out = selection;
    return "";
}

namespace {

// What the parser fills, before it is read into Options.
struct Given {
    // The run options and the query options share one Given. History and yield both write into
    // since, which is safe because at most one subcommand is accepted.
    std::string profile, kind, parity, host, device, tests, report, json, csv, html, db;
    std::string operatorName, since;
    // These defaults are never read on their own: each field is copied to Options only when its
    // Declared option reports it was given.
    int board = 0;
    int port = 0;
    int timeout = 0;
    int64_t baud = 0;
    int idccb = 0;
    double wait = 0;
};

// The parser's options and subcommands, to ask which were given.
struct Declared {
    // The pointers are owned by the CLI::App in ParseCommandLine and are valid only while that app
    // lives. They are dereferenced with * to ask whether the option appeared.
    CLI::Option* profile = nullptr;
    CLI::Option* kind = nullptr;
    CLI::Option* parity = nullptr;
    CLI::Option* host = nullptr;
    CLI::Option* port = nullptr;
    CLI::Option* timeout = nullptr;
    CLI::Option* device = nullptr;
    CLI::Option* baud = nullptr;
    CLI::Option* idccb = nullptr;
    CLI::Option* tests = nullptr;
    CLI::Option* save = nullptr;
    CLI::Option* list = nullptr;
    CLI::Option* wait = nullptr;
    CLI::Option* interactive = nullptr;
    CLI::Option* quiet = nullptr;
    CLI::Option* report = nullptr;
    CLI::Option* json = nullptr;
    CLI::Option* csv = nullptr;
    CLI::Option* html = nullptr;
    CLI::Option* db = nullptr;
    CLI::Option* operatorName = nullptr;
    CLI::Option* board = nullptr;
    CLI::Option* historySince = nullptr;
    CLI::Option* yieldSince = nullptr;
    CLI::App* history = nullptr;
    CLI::App* show = nullptr;
    CLI::App* yield = nullptr;
};

// A usage error: one line on stderr, exit code 2.
bool Refuse(std::ostream& err, int& exitCode, const std::string& line) {
    // Returns false so that each Read step can end with "return Refuse(...)" and its caller stops
    // at once.
    err << "veltro-run: " << line << "\n";
    exitCode = 2;
    return false;
}

// The groups below are declared in the order --help lists them.

void AddProfileOption(CLI::App& app, Given& g, Declared& d) {
    d.profile = app.add_option("--profile", g.profile,
                               "Profile to read settings from, instead of $VELTRO_PROFILE or\n"
                               "~/.config/veltro/veltro.ini (e.g. --profile bench3.ini)")
                    ->type_name("FILE");
}

void AddPortOptions(CLI::App& app, Given& g, Declared& d) {
    // IsMember with ignore_case accepts "TCP" as well as "tcp"; ReadPortOptions lowers the word
    // again before looking up its index.
    d.kind = app.add_option("--kind", g.kind,
                            "Port kind; also sets the parity: n for primary, d for the others\n"
                            "(e.g. --kind tcp)")
                 ->type_name("primary|secondary|tcp|gateway")
                 ->check(CLI::IsMember({"primary", "secondary", "tcp", "gateway"}, CLI::ignore_case)
                             .description(""));
    d.parity =
        app.add_option("--parity", g.parity,
                       "Serial parity; d sends the board address before each write\n"
                       "(e.g. --parity n)")
            ->type_name("n|e|o|a|d")
            ->check(CLI::IsMember({"n", "e", "o", "a", "d"}, CLI::ignore_case).description(""));
    d.host = app.add_option("--host", g.host,
                            "TCP peer: the board or the gateway (e.g. --host 127.0.0.1)")
                 ->type_name("HOST");
    // Range checks happen during parsing, so a bad number ends in CLI11's error path with exit
    // code 2 before any Read step runs.
    d.port =
        app.add_option("--port", g.port,
                       "TCP port of the peer; the serial device is --device (e.g. --port 18888)")
            ->type_name("N")
            ->check(WholeNumber(1, 65535));
    d.timeout = app.add_option("--timeout", g.timeout,
                               "TCP read time-out in milliseconds (e.g. --timeout 2000)")
                    ->type_name("MS")
                    ->check(WholeNumber(kMinTcpTimeoutMs, kMaxTcpTimeoutMs));
    d.device = app.add_option("--device", g.device,
                              "Serial device: a path or COMn: (e.g. --device /dev/ttyUSB0)")
                   ->type_name("PATH");
    // The upper bound stays below 2^32, so ReadPortOptions can narrow the int64_t into uint32_t
    // without wrapping.
    d.baud = app.add_option("--baud", g.baud, "Serial bit rate (e.g. --baud 38400)")
                 ->type_name("N")
                 ->check(WholeNumber(1, 4000000000));
    d.idccb = app.add_option("--idccb", g.idccb,
                             "Board address on an addressed serial line, 0-65535 (e.g. --idccb 5)")
                  ->type_name("N")
                  ->check(WholeNumber(0, 65535));
}

void AddRunOptions(CLI::App& app, Given& g, Declared& d, Options& options) {
    d.tests = app.add_option("--tests", g.tests,
                             "Tests to run, in any order; default all five. Pwr needs\n"
                             "the board's program running, which Comm starts\n"
                             "(e.g. --tests adc,bus,ttcrx)")
                  ->type_name("comm,pwr,adc,bus,ttcrx");
    d.save = app.add_flag("--save-settings", options.saveSettings,
                          "Write this run's settings, overrides included, to the profile\n"
                          "(e.g. --save-settings --kind tcp --host 10.0.0.5)");
    d.list = app.add_flag("--list-ports", options.listPorts,
                          "List the serial devices present and exit (e.g. --list-ports)");
    // Seconds allows up to one day; the value is kept as a double, so fractions of a second
    // survive.
    d.wait = app.add_option("--wait", g.wait,
                            "Wait up to SECONDS for the board to announce itself; exit 2 if it\n"
                            "does not (default: look for 1 s; without an announce, ask the\n"
                            "board once and exit 2 if nothing answers) (e.g. --wait 60)")
                 ->type_name("SECONDS")
                 ->check(Seconds(86400.0));
    d.interactive =
        app.add_flag("--interactive", options.interactive,
                     "Wait for Enter on message boxes such as \"ZAR Busy\"; by default\n"
                     "they are answered OK at once (e.g. --interactive)");
    d.quiet = app.add_flag("--quiet", options.quiet,
                           "Nothing on stdout: no transcript, no Info texts (e.g. --quiet)");
}

void AddOutputOptions(CLI::App& app, Given& g, Declared& d) {
    d.report = app.add_option("--report", g.report,
                              "Write the report after a completed run; a directory gets\n"
                              "CCB_<id>.txt (e.g. --report reports/)")
                   ->type_name("PATH");
    d.json =
        app.add_option("--json", g.json, "Write a JSON summary of the run (e.g. --json run.json)")
            ->type_name("PATH");
    d.csv = app.add_option("--csv", g.csv,
                           "Write every reading the tests judged, one CSV row each\n"
                           "(e.g. --csv readings.csv)")
                ->type_name("PATH");
    d.html = app.add_option("--html", g.html,
                            "Write the run's page: verdict, plots against the limits,\n"
                            "transcript; a directory gets CCB_<id>.html; also after\n"
                            "show RUN (e.g. --html reports/)")
                 ->type_name("PATH|DIR");
}

void AddHistoryOptions(CLI::App& app, Given& g, Declared& d) {
    d.db = app.add_option("--db", g.db,
                          "History store, instead of $VELTRO_DB or history.db in the\n"
                          "profile's folder (e.g. --db /srv/veltro/history.db)")
               ->type_name("PATH");
    d.operatorName =
        app.add_option("--operator", g.operatorName,
                       "Who runs the tests, as the history keeps it; default the user\n"
                       "name (e.g. --operator anna)")
            ->type_name("NAME");
}

// Questions to the history. They take --db and --profile (to find the
// store) before or after their name, and nothing that belongs to a run.
void AddQueries(CLI::App& app, Given& g, Declared& d, Options& options) {
    // Zero or one subcommand: no subcommand means a run of the tests, and a second subcommand name
    // is a parse error.
    app.require_subcommand(0, 1);
    d.history = app.add_subcommand(
        "history", "A table of the stored runs, newest first (e.g. history --failed)");
    // fallthrough lets options the subcommand does not know, such as --db, --profile or a stray
    // run option, reach the parent app. ReadQueryOptions then refuses the run ones with a clearer
    // message than "unknown option".
    d.history->fallthrough();
    d.history->footer(std::string(kHistoryExamples) + "\n" + kStoreHelp);
    // INT_MAX as the bound keeps the parsed value inside Given::board's int.
    d.board = d.history->add_option("--board", g.board, "Only this board (e.g. --board 1234)")
                  ->type_name("N")
                  ->check(WholeNumber(0, INT_MAX));
    d.historySince =
        d.history
            ->add_option("--since", g.since,
                         "Runs started on or after DATE, UTC\n(e.g. --since 2026-12-01)")
            ->type_name("DATE");
    d.history->add_flag("--failed", options.failedOnly,
                        "Only runs with a failed test (e.g. --failed)");
    d.show = app.add_subcommand(
        "show", "One stored run in full, ending with its report (e.g. show 3f2a9c1e)");
    d.show->fallthrough();
    d.show->footer(std::string(kShowExamples) + "\n" + kStoreHelp);
    // required() makes "show" without an id a parse error, so runId is never empty when the
    // command is kShow.
    d.show->add_option("RUN", options.runId, "The run's id, or the first characters of it")
        ->type_name("ID")
        ->required();
    d.yield =
        app.add_subcommand("yield",
                           "First-pass yield, retests per board and the failing diagnosis texts\n"
                           "(e.g. yield --since 2026-12-01)");
    d.yield->fallthrough();
    d.yield->footer(std::string(kYieldExamples) + "\n" + kStoreHelp);
    // The same Given::since as history's --since, but a separate Option pointer, so
    // ReadQueryOptions checks both.
    d.yieldSince = d.yield
                       ->add_option("--since", g.since,
                                    "Runs started on or after DATE, UTC\n(e.g. --since 2026-12-01)")
                       ->type_name("DATE");
}

// --profile and --db, which a run and a question both take.
bool ReadStoreOptions(const Given& g, const Declared& d, Options& options, std::ostream& err,
                      int& exitCode) {
    // Read for runs and queries alike, since both need the profile and the store.
    if (*d.profile) {
        options.profile = g.profile;
    }
    // An explicit empty --db is refused here instead of being treated as unset, which would
    // silently fall back to $VELTRO_DB.
    if (*d.db) {
        if (g.db.empty()) {
            return Refuse(err, exitCode, "--db: empty path");
        }
        options.dbPath = g.db;
    }
    return true;
}

// A question's own options; a run's options are refused.
bool ReadQueryOptions(const Given& g, const Declared& d, Options& options, std::ostream& err,
                      int& exitCode) {
    // At least one subcommand was parsed when this runs, so falling through to yield without a
    // check is correct.
    const CLI::App* sub = d.history->parsed() ? d.history : d.show->parsed() ? d.show : d.yield;
    // Every run-only option is listed except --html, which show also takes. The first one found is
    // named in the refusal. Example: "history --kind tcp" gives "history: --kind belongs to a run
    // of the tests".
    for (const CLI::Option* o :
         {d.kind, d.parity, d.host, d.port, d.timeout, d.device, d.baud, d.idccb, d.tests, d.save,
          d.list, d.wait, d.interactive, d.quiet, d.report, d.json, d.csv, d.operatorName}) {
        if (o->count() > 0) {
            return Refuse(
                err, exitCode,
                sub->get_name() + ": " + o->get_name() + " belongs to a run of the tests");
        }
    }
    if (*d.html) {
        if (!d.show->parsed()) {
            return Refuse(err, exitCode, sub->get_name() + ": --html belongs to a run or to show");
        }
        options.htmlPath = g.html;
    }
    // --board is declared only on history, so it can only be set there.
    if (*d.board) {
        options.board = g.board;
    }
    // A date that ParseIsoUtc cannot read leaves sinceMs empty; that empty value is the failure
    // signal.
    if (*d.historySince || *d.yieldSince) {
        options.sinceMs = veltro::results::ParseIsoUtc(g.since);
        if (!options.sinceMs) {
            return Refuse(err, exitCode,
                          "--since: \"" + g.since + "\" is not " + std::string(kDateHelp));
        }
    }
    return true;
}

// The port settings this run changes.
bool ReadPortOptions(const Given& g, const Declared& d, Options& options, std::ostream& err,
                     int& exitCode) {
    // The word has already passed IsMember, so one of the four entries matches and kind is always
    // set.
    if (*d.kind) {
        const std::string word = Lower(g.kind);
        for (int k = 0; k < 4; ++k) {
            if (word == kKindWords[k]) {
                options.kind = k;
            }
        }
    }
    if (*d.parity) {
        // Only the first character is kept, lowered, because the accepted values are single
        // letters.
        options.parity = static_cast<char>(std::tolower(static_cast<unsigned char>(g.parity[0])));
    }
    if (*d.host) {
        if (Trim(g.host).empty()) {
            return Refuse(err, exitCode, "--host: empty host name");
        }
        options.host = g.host;
    }
    if (*d.port) {
        options.port = g.port;
    }
    if (*d.timeout) {
        options.timeoutMs = g.timeout;
    }
    if (*d.device) {
        if (g.device.empty()) {
            return Refuse(err, exitCode, "--device: empty device name");
        }
        options.device = g.device;
    }
    if (*d.baud) {
        // Safe to narrow, since WholeNumber(1, 4000000000) caps the value below 2^32. idccb is
        // capped at 65535 in the same way for uint16_t.
        options.baud = static_cast<uint32_t>(g.baud);
    }
    if (*d.idccb) {
        options.idccb = static_cast<uint16_t>(g.idccb);
    }
    return true;
}

// The tests, the wait, the outputs and who runs them.
bool ReadRunOptions(const CLI::App& app, const Given& g, const Declared& d, Options& options,
                    std::ostream& err, int& exitCode) {
    // Also checks the count so that an explicit --tests "" reaches ParseTestList and is refused as
    // "no test selected", rather than quietly running all five.
    if (!g.tests.empty() || app.count("--tests") > 0) {
        const std::string why = ParseTestList(g.tests, options.tests);
        if (!why.empty()) {
            return Refuse(err, exitCode, "--tests: " + why);
        }
    }
    if (*d.wait) {
        options.waitSeconds = g.wait;
    }
    if (*d.report) {
        options.reportPath = g.report;
    }
    if (*d.json) {
        options.jsonPath = g.json;
    }
    if (*d.csv) {
        options.csvPath = g.csv;
    }
    if (*d.html) {
        options.htmlPath = g.html;
    }
    if (*d.operatorName) {
        options.operatorName = g.operatorName;
    }
    // Checked after every path is read, so any combination of --list-ports with saving or an
    // output file is refused, whatever the order on the command line.
    if (options.listPorts && (options.saveSettings || options.reportPath || options.jsonPath ||
                              options.csvPath || options.htmlPath)) {
        return Refuse(err, exitCode,
                      "--list-ports lists and exits; it runs nothing to save or report");
    }
    return true;
}

}  // namespace

std::optional<Options> ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                        std::ostream& err, int& exitCode) {
    // The App lives only for this call; the option pointers in Declared are not used after it
    // returns.
    CLI::App app{
        "veltro-run: tests a ZAR board without a window. The settings come from the profile\n"
        "(the desktop application's file); the options below change them for this run only."};
    app.name("veltro-run");
    app.footer(kExamples);
    app.set_version_flag("--version", std::string("veltro-run ") + VELTRO_VERSION,
                         "Print the version and exit");
    // Widens the left column of --help so long type names such as primary|secondary|tcp|gateway
    // stay on one line.
    app.get_formatter()->column_width(34);

    Given given;
    Declared declared;
    Options options;
    // The Add calls run in the order --help lists the groups; reordering them reorders the help
    // text.
    AddProfileOption(app, given, declared);
    AddPortOptions(app, given, declared);
    AddRunOptions(app, given, declared, options);
    AddOutputOptions(app, given, declared);
    AddHistoryOptions(app, given, declared);
    AddQueries(app, given, declared, options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's own codes (105, 106, ...) mean nothing to a script: help and
        // version are 0, every other usage error is 2.
        std::ostringstream parserOut, parserErr;
        // app.exit prints help, version or the error into the two string streams instead of the
        // real ones, so the text can be prefixed and the code remapped.
        const int code = app.exit(e, parserOut, parserErr);
        out << parserOut.str();
        if (code != 0) {
            std::string text = parserErr.str();
            // One clear line; the parser's hint to try --help follows it.
            err << "veltro-run: " << text;
            // Adds a newline only when the parser's text lacks one, so the error always ends on
            // its own line.
            if (!text.empty() && text.back() != '\n') {
                err << '\n';
            }
        }
        exitCode = code == 0 ? 0 : 2;
        return std::nullopt;
    }

    // Store options come first because every command needs them, and a bad --db ends the program
    // before the subcommand is looked at.
    if (!ReadStoreOptions(given, declared, options, err, exitCode)) {
        return std::nullopt;
    }
    if (declared.history->parsed()) {
        options.command = Command::kHistory;
    } else if (declared.show->parsed()) {
        options.command = Command::kShow;
    } else if (declared.yield->parsed()) {
        options.command = Command::kYield;
    }
    // Queries return before the port and run steps, so no profile override is ever set for them.
    // Anything run-specific was already refused.
    if (options.command != Command::kRun) {
        if (!ReadQueryOptions(given, declared, options, err, exitCode)) {
            return std::nullopt;
        }
        exitCode = 0;
        return options;
    }
    // Short-circuit: once port options fail, run options are not read and no second message is
    // printed.
    if (!ReadPortOptions(given, declared, options, err, exitCode) ||
        !ReadRunOptions(app, given, declared, options, err, exitCode)) {
        return std::nullopt;
    }
    exitCode = 0;
    return options;
}

// Only fields the operator gave are touched; the rest of config keeps the profile's values.
void ApplyOverrides(const Options& options, PortConfig& config) {
    if (options.kind) {
        config.PortKind = *options.kind;
        // Example: --kind primary alone sets parity 'n', and --kind tcp sets 'd'. With "--kind tcp
        // --parity n" the next block overwrites 'd' with 'n'.
        config.Parity = *options.kind == kPortPrimary ? 'n' : 'd';
    }
    if (options.parity) {
        config.Parity = *options.parity;
    }
    if (options.host) {
        config.RemoteHost = *options.host;
    }
    if (options.port) {
        config.RemotePort = *options.port;
    }
    if (options.timeoutMs) {
        config.TcpTimeout = *options.timeoutMs;
    }
    if (options.device) {
        config.Port = *options.device;
    }
    if (options.baud) {
        config.Baud = *options.baud;
    }
    if (options.idccb) {
        config.IDCCB = *options.idccb;
    }
}

// Each branch reports only the first problem in its chain, so the operator fixes one setting at a
// time.
std::string CheckConfig(const PortConfig& config) {
    std::ostringstream why;
    switch (config.PortKind) {
        case kPortTcp:
        case kPortTcpM5:
            // Host, port and time-out are re-checked here even though the options are
            // range-checked, because these values may come from the profile unchanged.
            if (Trim(config.RemoteHost).empty()) {
                why << "no TCP host: set RemoteHost in the profile or give --host";
            } else if (config.RemotePort < 1 || config.RemotePort > 65535) {
                why << "TCP port " << config.RemotePort
                    << " is outside 1-65535: fix RemotePort in the profile or give --port";
            } else if (config.TcpTimeout < kMinTcpTimeoutMs ||
                       config.TcpTimeout > kMaxTcpTimeoutMs) {
                why << "TCP time-out " << config.TcpTimeout << " ms is outside " << kMinTcpTimeoutMs
                    << "-" << kMaxTcpTimeoutMs
                    << ": fix TCP/IP_Timeout in the profile or give --timeout";
            }
            break;
        case kPortPrimary:
        case kPortSecondary:
            if (config.Port.empty()) {
                why << "no serial device: set Port in the profile or give --device";
            } else if (config.Baud == 0) {
                why << "serial bit rate 0: fix Baud in the profile or give --baud";
            } else if (config.ByteSize < 5 || config.ByteSize > 8) {
                why << "ByteSize " << config.ByteSize << " in the profile is outside 5-8";
            } else if (config.StopBit != 1.0f && config.StopBit != 1.5f && config.StopBit != 2.0f) {
                why << "StopBit " << config.StopBit << " in the profile is not 1, 1.5 or 2";
            }
            break;
        // Reached when the profile's CCB_Port holds a number that none of the four case labels
        // match.
        default:
            why << "port kind " << config.PortKind << " is none of the four kinds: fix CCB_Port "
                << "in the profile or give --kind";
            break;
    }
    return why.str();
}

// The bounds check keeps an out-of-range kind from indexing past kKindWords.
const char* KindWord(int kind) {
    return kind >= 0 && kind < 4 ? kKindWords[kind] : "?";
}

std::string PortAddress(const PortConfig& config) {
    if (config.PortKind == kPortTcp || config.PortKind == kPortTcpM5) {
        return config.RemoteHost + ":" + std::to_string(config.RemotePort);
    }
    return config.Port;
}

}  // namespace veltro::cli
