// veltro-run's command line: what the operator asked for, and how it changes
// the settings read from the profile for this one run.
//
// Thread use: the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "engine/test_state.h"
#include "ports/port_config.h"

namespace veltro::cli {

using Selection = std::array<int, veltro::engine::kTestCount>;

// A run of the tests, or a question to the history of runs.
enum class Command { kRun, kHistory, kShow, kYield };

struct Options {
    Command command = Command::kRun;
    std::optional<std::string> profile;
    std::optional<std::string>
        dbPath;  // the history store; else $VELTRO_DB, else beside the profile

    // Overrides of the profile's settings.
    std::optional<int> kind;  // PortKind 0..3
    std::optional<char> parity;
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<int> timeoutMs;
    std::optional<std::string> device;
    std::optional<uint32_t> baud;
    std::optional<uint16_t> idccb;

    Selection tests{1, 1, 1, 1, 1};

    bool saveSettings = false;
    bool listPorts = false;
    std::optional<double> waitSeconds;
    bool interactive = false;
    bool quiet = false;
    std::optional<std::string> reportPath;
    std::optional<std::string> jsonPath;
    std::optional<std::string> csvPath;
    std::optional<std::string> htmlPath;      // a run's page; also for show
    std::optional<std::string> operatorName;  // empty: the user name

    // history, show, yield.
    std::optional<int> board;
    std::optional<int64_t> sinceMs;  // UTC, ms since 1970
    bool failedOnly = false;
    std::string runId;  // show: the whole id or a prefix that names one run
};

// Parses argv. Returns nullopt when the program should end at once with
// `exitCode`: 0 after --help or --version (text on `out`), 2 after a usage
// error (one message on `err`).
std::optional<Options> ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                        std::ostream& err, int& exitCode);

// "comm,pwr,adc,bus,ttcrx" -> selection; any order, either case, "all".
// Empty on success, else what is wrong.
std::string ParseTestList(const std::string& text, Selection& out);

// Applies the overrides the way a confirmed settings dialog would: a kind
// also sets the parity ('n' for primary, 'd' for every other kind), and an
// explicit parity wins over that.
void ApplyOverrides(const Options& options, PortConfig& config);

// Catches values that would only fail later with a confusing port error, for
// the kind in use. Empty when the record can be used, else one line that
// names the profile key and the option that set it.
std::string CheckConfig(const PortConfig& config);

// "primary", "secondary", "tcp", "gateway"; "?" for others.
const char* KindWord(int kind);

// Where the run goes: the device for serial kinds, HOST:PORT for TCP kinds.
std::string PortAddress(const PortConfig& config);

}  // namespace veltro::cli
