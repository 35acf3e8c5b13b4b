// veltro-run's own last line: what happened, in words an operator new to the
// bench understands, beside the system's texts (which stay as they are).
//
// Thread use: plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ports/port_config.h"

namespace veltro::cli {

// The system's number in a port's error text ("CONTEXT ->N ..."), if any.
std::optional<int32_t> ErrorNumberIn(const std::string& errorText);

// The port did not open: "cannot connect to 127.0.0.1:1: connection refused
// (is the board or the gateway on?)", or the serial device's counterpart.
std::string CannotOpenInWords(const PortConfig& config, const std::string& errorText);

// How long the probe of the line waits for its reply: a command's own time
// plus what the TCP ports add.
int64_t ProbeLimitMs(const PortConfig& config);
// "no board answered at ADDRESS within N s": the record's error text.
std::string NoBoardAnswered(const PortConfig& config);
// "the board did not announce itself within N s", after --wait.
std::string NoAnnounceWithin(double seconds);
// What to look at after either of them.
std::string NoBoardHint(bool afterWait);

// A stop by `signal` (SIGINT, SIGTERM, SIGHUP; 0 unknown); `ran`: the tests
// had started, so the history keeps the run as stopped.
std::string StoppedInWords(int signal, bool ran);

// The run could be kept nowhere; its record follows on stderr.
std::string LostInWords();

// A run that reached its end. `failed`: the names of the tests that failed
// (empty: passed); `notWritten`: the outputs that could not be written
// ("the report", ...); `lost`: LostInWords is added.
std::string VerdictInWords(const std::string& failed, const std::vector<std::string>& notWritten,
                           bool lost);

}  // namespace veltro::cli
