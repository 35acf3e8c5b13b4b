#include "cli/options.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "history/run_record.h"

#ifndef VELTRO_VERSION
#define VELTRO_VERSION "0.0"
#endif

namespace veltro::cli {
namespace {

constexpr const char* kKindWords[] = {"primary", "secondary", "tcp", "gateway"};

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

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

constexpr const char* kDateHelp = "a day or a time in UTC: 2026-12-01 or 2026-12-01T10:00Z";

// Every number option says what is wrong in the same words; the parser's own
// checks named ranges of doubles 310 digits long and told "1e3" apart by
// option.
CLI::Validator WholeNumber(int64_t low, int64_t high) {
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
            if (stop != end || begin == end ||
                (ec != std::errc() && ec != std::errc::result_out_of_range)) {
                return "\"" + text + "\" is not a whole number: give one " + range;
            }
            if (ec == std::errc::result_out_of_range || value < low || value > high) {
                return text + " is out of range: give a whole number " + range;
            }
            return "";
        },
        "", "");
}

CLI::Validator Seconds(double high) {
    return CLI::Validator(
        [high](std::string& text) -> std::string {
            char range[64];
            std::snprintf(range, sizeof range, "from 0 to %g", high);
            char* stop = nullptr;
            const double value = std::strtod(text.c_str(), &stop);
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

std::string ParseTestList(const std::string& text, Selection& out) {
    static const std::pair<const char*, int> kNames[] = {
        {"comm", 0}, {"pwr", 1}, {"adc", 2}, {"adc/dac", 2}, {"bus", 3}, {"ttcrx", 4},
    };
    Selection selection{};
    bool any = false;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        const std::string name = Lower(Trim(item));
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
        if (!known) {
            return "unknown test \"" + Trim(item) + "\" (choose from comm, pwr, adc, bus, ttcrx)";
        }
        any = true;
    }
    if (!any) {
        return "no test selected (choose from comm, pwr, adc, bus, ttcrx)";
    }
    out = selection;
    return "";
}

std::optional<Options> ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                        std::ostream& err, int& exitCode) {
    CLI::App app{
        "veltro-run: tests a ZAR board without a window. The settings come from the profile\n"
        "(the desktop application's file); the options below change them for this run only."};
    app.name("veltro-run");
    app.footer(kExamples);
    app.set_version_flag("--version", std::string("veltro-run ") + VELTRO_VERSION,
                         "Print the version and exit");
    app.get_formatter()->column_width(34);

    std::string profile, kind, parity, host, device, tests, report, json, csv, db, operatorName;
    std::string html;
    std::string since;
    int board = 0;
    int port = 0;
    int timeout = 0;
    int64_t baud = 0;
    int idccb = 0;
    double wait = 0;
    Options options;

    auto* profileOpt =
        app.add_option("--profile", profile,
                       "Profile to read settings from, instead of $VELTRO_PROFILE or\n"
                       "~/.config/veltro/veltro.ini (e.g. --profile bench3.ini)")
            ->type_name("FILE");
    auto* kindOpt =
        app.add_option("--kind", kind,
                       "Port kind; also sets the parity: n for primary, d for the others\n"
                       "(e.g. --kind tcp)")
            ->type_name("primary|secondary|tcp|gateway")
            ->check(CLI::IsMember({"primary", "secondary", "tcp", "gateway"}, CLI::ignore_case)
                        .description(""));
    auto* parityOpt =
        app.add_option("--parity", parity,
                       "Serial parity; d sends the board address before each write\n"
                       "(e.g. --parity n)")
            ->type_name("n|e|o|a|d")
            ->check(CLI::IsMember({"n", "e", "o", "a", "d"}, CLI::ignore_case).description(""));
    auto* hostOpt =
        app.add_option("--host", host, "TCP peer: the board or the gateway (e.g. --host 127.0.0.1)")
            ->type_name("HOST");
    auto* portOpt =
        app.add_option("--port", port,
                       "TCP port of the peer; the serial device is --device (e.g. --port 18888)")
            ->type_name("N")
            ->check(WholeNumber(1, 65535));
    auto* timeoutOpt = app.add_option("--timeout", timeout,
                                      "TCP read time-out in milliseconds (e.g. --timeout 2000)")
                           ->type_name("MS")
                           ->check(WholeNumber(kMinTcpTimeoutMs, kMaxTcpTimeoutMs));
    auto* deviceOpt = app.add_option("--device", device,
                                     "Serial device: a path or COMn: (e.g. --device /dev/ttyUSB0)")
                          ->type_name("PATH");
    auto* baudOpt = app.add_option("--baud", baud, "Serial bit rate (e.g. --baud 38400)")
                        ->type_name("N")
                        ->check(WholeNumber(1, 4000000000));
    auto* idccbOpt =
        app.add_option("--idccb", idccb,
                       "Board address on an addressed serial line, 0-65535 (e.g. --idccb 5)")
            ->type_name("N")
            ->check(WholeNumber(0, 65535));
    auto* testsOpt = app.add_option("--tests", tests,
                                    "Tests to run, in any order; default all five. Pwr needs\n"
                                    "the board's program running, which Comm starts\n"
                                    "(e.g. --tests adc,bus,ttcrx)")
                         ->type_name("comm,pwr,adc,bus,ttcrx");
    auto* saveOpt = app.add_flag("--save-settings", options.saveSettings,
                                 "Write this run's settings, overrides included, to the profile\n"
                                 "(e.g. --save-settings --kind tcp --host 10.0.0.5)");
    auto* listOpt = app.add_flag("--list-ports", options.listPorts,
                                 "List the serial devices present and exit (e.g. --list-ports)");
    auto* waitOpt =
        app.add_option("--wait", wait,
                       "Wait up to SECONDS for the board to announce itself; exit 2 if it\n"
                       "does not (default: look for 1 s; without an announce, ask the\n"
                       "board once and exit 2 if nothing answers) (e.g. --wait 60)")
            ->type_name("SECONDS")
            ->check(Seconds(86400.0));
    auto* interactiveOpt =
        app.add_flag("--interactive", options.interactive,
                     "Wait for Enter on message boxes such as \"ZAR Busy\"; by default\n"
                     "they are answered OK at once (e.g. --interactive)");
    auto* quietOpt = app.add_flag("--quiet", options.quiet,
                                  "Nothing on stdout: no transcript, no Info texts (e.g. --quiet)");
    auto* reportOpt = app.add_option("--report", report,
                                     "Write the report after a completed run; a directory gets\n"
                                     "CCB_<id>.txt (e.g. --report reports/)")
                          ->type_name("PATH");
    auto* jsonOpt =
        app.add_option("--json", json, "Write a JSON summary of the run (e.g. --json run.json)")
            ->type_name("PATH");
    auto* csvOpt = app.add_option("--csv", csv,
                                  "Write every reading the tests judged, one CSV row each\n"
                                  "(e.g. --csv readings.csv)")
                       ->type_name("PATH");
    auto* htmlOpt = app.add_option("--html", html,
                                   "Write the run's page: verdict, plots against the limits,\n"
                                   "transcript; a directory gets CCB_<id>.html; also after\n"
                                   "show RUN (e.g. --html reports/)")
                        ->type_name("PATH|DIR");
    auto* dbOpt = app.add_option("--db", db,
                                 "History store, instead of $VELTRO_DB or history.db in the\n"
                                 "profile's folder (e.g. --db /srv/veltro/history.db)")
                      ->type_name("PATH");
    auto* operatorOpt =
        app.add_option("--operator", operatorName,
                       "Who runs the tests, as the history keeps it; default the user\n"
                       "name (e.g. --operator anna)")
            ->type_name("NAME");

    // Questions to the history. They take --db and --profile (to find the
    // store) before or after their name, and nothing that belongs to a run.
    app.require_subcommand(0, 1);
    auto* historyCmd = app.add_subcommand(
        "history", "A table of the stored runs, newest first (e.g. history --failed)");
    historyCmd->fallthrough();
    historyCmd->footer(std::string(kHistoryExamples) + "\n" + kStoreHelp);
    auto* boardOpt = historyCmd->add_option("--board", board, "Only this board (e.g. --board 1234)")
                         ->type_name("N")
                         ->check(WholeNumber(0, INT_MAX));
    auto* historySinceOpt =
        historyCmd
            ->add_option("--since", since,
                         "Runs started on or after DATE, UTC\n(e.g. --since 2026-12-01)")
            ->type_name("DATE");
    historyCmd->add_flag("--failed", options.failedOnly,
                         "Only runs with a failed test (e.g. --failed)");
    auto* showCmd = app.add_subcommand(
        "show", "One stored run in full, ending with its report (e.g. show 3f2a9c1e)");
    showCmd->fallthrough();
    showCmd->footer(std::string(kShowExamples) + "\n" + kStoreHelp);
    showCmd->add_option("RUN", options.runId, "The run's id, or the first characters of it")
        ->type_name("ID")
        ->required();
    auto* yieldCmd =
        app.add_subcommand("yield",
                           "First-pass yield, retests per board and the failing diagnosis texts\n"
                           "(e.g. yield --since 2026-12-01)");
    yieldCmd->fallthrough();
    yieldCmd->footer(std::string(kYieldExamples) + "\n" + kStoreHelp);
    auto* yieldSinceOpt =
        yieldCmd
            ->add_option("--since", since,
                         "Runs started on or after DATE, UTC\n(e.g. --since 2026-12-01)")
            ->type_name("DATE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's own codes (105, 106, ...) mean nothing to a script: help and
        // version are 0, every other usage error is 2.
        std::ostringstream parserOut, parserErr;
        const int code = app.exit(e, parserOut, parserErr);
        out << parserOut.str();
        if (code != 0) {
            std::string text = parserErr.str();
            // One clear line; the parser's hint to try --help follows it.
            err << "veltro-run: " << text;
            if (!text.empty() && text.back() != '\n') {
                err << '\n';
            }
        }
        exitCode = code == 0 ? 0 : 2;
        return std::nullopt;
    }

    if (*profileOpt) {
        options.profile = profile;
    }
    if (*dbOpt) {
        if (db.empty()) {
            err << "veltro-run: --db: empty path\n";
            exitCode = 2;
            return std::nullopt;
        }
        options.dbPath = db;
    }
    if (historyCmd->parsed()) {
        options.command = Command::kHistory;
    } else if (showCmd->parsed()) {
        options.command = Command::kShow;
    } else if (yieldCmd->parsed()) {
        options.command = Command::kYield;
    }
    if (options.command != Command::kRun) {
        const CLI::App* sub = historyCmd->parsed() ? historyCmd
                              : showCmd->parsed()  ? showCmd
                                                   : yieldCmd;
        for (const CLI::Option* o :
             {kindOpt, parityOpt, hostOpt, portOpt, timeoutOpt, deviceOpt, baudOpt, idccbOpt,
              testsOpt, saveOpt, listOpt, waitOpt, interactiveOpt, quietOpt, reportOpt, jsonOpt,
              csvOpt, operatorOpt}) {
            if (o->count() > 0) {
                err << "veltro-run: " << sub->get_name() << ": " << o->get_name()
                    << " belongs to a run of the tests\n";
                exitCode = 2;
                return std::nullopt;
            }
        }
        if (*htmlOpt) {
            if (!showCmd->parsed()) {
                err << "veltro-run: " << sub->get_name()
                    << ": --html belongs to a run or to show\n";
                exitCode = 2;
                return std::nullopt;
            }
            options.htmlPath = html;
        }
        if (*boardOpt) {
            options.board = board;
        }
        if (*historySinceOpt || *yieldSinceOpt) {
            options.sinceMs = veltro::history::ParseIsoUtc(since);
            if (!options.sinceMs) {
                err << "veltro-run: --since: \"" << since << "\" is not " << kDateHelp << "\n";
                exitCode = 2;
                return std::nullopt;
            }
        }
        exitCode = 0;
        return options;
    }
    if (*kindOpt) {
        const std::string word = Lower(kind);
        for (int k = 0; k < 4; ++k) {
            if (word == kKindWords[k]) {
                options.kind = k;
            }
        }
    }
    if (*parityOpt) {
        options.parity = static_cast<char>(std::tolower(static_cast<unsigned char>(parity[0])));
    }
    if (*hostOpt) {
        if (Trim(host).empty()) {
            err << "veltro-run: --host: empty host name\n";
            exitCode = 2;
            return std::nullopt;
        }
        options.host = host;
    }
    if (*portOpt) {
        options.port = port;
    }
    if (*timeoutOpt) {
        options.timeoutMs = timeout;
    }
    if (*deviceOpt) {
        if (device.empty()) {
            err << "veltro-run: --device: empty device name\n";
            exitCode = 2;
            return std::nullopt;
        }
        options.device = device;
    }
    if (*baudOpt) {
        options.baud = static_cast<uint32_t>(baud);
    }
    if (*idccbOpt) {
        options.idccb = static_cast<uint16_t>(idccb);
    }
    if (!tests.empty() || app.count("--tests") > 0) {
        const std::string why = ParseTestList(tests, options.tests);
        if (!why.empty()) {
            err << "veltro-run: --tests: " << why << "\n";
            exitCode = 2;
            return std::nullopt;
        }
    }
    if (*waitOpt) {
        options.waitSeconds = wait;
    }
    if (*reportOpt) {
        options.reportPath = report;
    }
    if (*jsonOpt) {
        options.jsonPath = json;
    }
    if (*csvOpt) {
        options.csvPath = csv;
    }
    if (*htmlOpt) {
        options.htmlPath = html;
    }
    if (*operatorOpt) {
        options.operatorName = operatorName;
    }
    if (options.listPorts && (options.saveSettings || options.reportPath || options.jsonPath ||
                              options.csvPath || options.htmlPath)) {
        err << "veltro-run: --list-ports lists and exits; it runs nothing to save or report\n";
        exitCode = 2;
        return std::nullopt;
    }
    exitCode = 0;
    return options;
}

void ApplyOverrides(const Options& options, PortConfig& config) {
    if (options.kind) {
        config.PortKind = *options.kind;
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

std::string CheckConfig(const PortConfig& config) {
    std::ostringstream why;
    switch (config.PortKind) {
        case kPortTcp:
        case kPortTcpM5:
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
        default:
            why << "port kind " << config.PortKind << " is none of the four kinds: fix CCB_Port "
                << "in the profile or give --kind";
            break;
    }
    return why.str();
}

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
