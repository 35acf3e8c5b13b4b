/*
 * Turns port failures, missed probes, signals and the final verdict into one-line plain-English
 * messages for veltro-run. CannotOpenInWords relies on ErrorNumberIn to find the error number
 * inside a port's error text and picks a sentence by port kind and number. ProbeLimitMs sets the
 * probe time that NoBoardAnswered quotes in seconds. VerdictInWords builds the closing line and
 * adds LostInWords when the run could not be kept.
 */
#include "cli/plain_words.h"

#include <signal.h>

#include <cctype>
#include <cstdio>

#include "protocol/mc_command.h"

namespace veltro::cli {
namespace {

// %g prints 1.5 as "1.5 s" and 3.0 as "3 s", without trailing zeros.
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

std::string Address(const PortConfig& config) {
    if (config.PortKind == kPortTcp || config.PortKind == kPortTcpM5) {
        return config.RemoteHost + ":" + std::to_string(config.RemotePort);
    }
    return config.Port;
}

// Example: {"a", "b", "c"} gives "a, b and c"; one item is returned as it is, and no items give
// "".
std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "" : i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

// Scans each "->" in turn and returns the digits straight after the first one that has any.
// Example: "open -> failed->32" skips the first arrow, which is followed by a space, and returns
// 32. Text with no such digits yields nullopt.
std::optional<int32_t> ErrorNumberIn(const std::string& errorText) {
    for (size_t at = errorText.find("->"); at != std::string::npos;
         at = errorText.find("->", at + 2)) {
        size_t i = at + 2;
        int64_t n = 0;
        while (i < errorText.size() && std::isdigit(static_cast<unsigned char>(errorText[i])) &&
               n < 1000000000) {
            n = n * 10 + (errorText[i++] - '0');
        }
        if (i > at + 2) {
            return static_cast<int32_t>(n);
        }
    }
    return std::nullopt;
}

std::string CannotOpenInWords(const PortConfig& config, const std::string& errorText) {
    // A text without a number maps to -1, which matches no case and falls to the default sentence.
    const int32_t n = ErrorNumberIn(errorText).value_or(-1);
    if (config.PortKind == kPortTcp || config.PortKind == kPortTcpM5) {
        const std::string what = "cannot connect to " + Address(config);
        switch (n) {
            case 10061:
                return what + ": connection refused (is the board or the gateway on?)";
            case 10060:
            case 1460:
                return what +
                       ": nobody answered (are the address and the port right, and is "
                       "the board or the gateway on?)";
            case 11001:
            case 11004:
                return what + ": no such host (is the name spelt right?)";
            case 11002:
                return what + ": the name cannot be looked up now (is the network up?)";
            case 10050:
            case 10051:
            case 10065:
                return what +
                       ": the network cannot reach it (is the cable in and the address "
                       "right?)";
            // Numbers not listed get a generic sentence that points the reader to the port's own
            // words.
            default:
                return what + " (the port's own words are above)";
        }
    }
    const std::string what = "cannot open the serial device " + config.Port;
    switch (n) {
        case 2:
            return what +
                   ": there is no such device (is the adapter plugged in? "
                   "veltro-run --list-ports lists the serial devices)";
        case 5:
            return what +
                   ": permission denied (may your user use serial devices? On most "
                   "systems that is the dialout group)";
        case 32:
            return what + ": another program is using it";
        default:
            return what + " (the port's own words are above)";
    }
}

// The reply time-out, plus the TCP read time-out for TCP kinds when it is positive. Example: a TCP
// time-out of 2000 ms adds 2000 to kReplyTimeoutMs.
int64_t ProbeLimitMs(const PortConfig& config) {
    int64_t ms = CMcCommand::kReplyTimeoutMs;
    if ((config.PortKind == kPortTcp || config.PortKind == kPortTcpM5) && config.TcpTimeout > 0) {
        ms += config.TcpTimeout;
    }
    return ms;
}

std::string NoBoardAnswered(const PortConfig& config) {
    return "no board answered at " + Address(config) + " within " +
           Seconds(static_cast<double>(ProbeLimitMs(config)) / 1000.0);
}

std::string NoAnnounceWithin(double seconds) {
    return "the board did not announce itself within " + Seconds(seconds);
}

// afterWait picks the hint for a --wait that saw no announce, which explains why a board already
// running stays silent.
std::string NoBoardHint(bool afterWait) {
    if (afterWait) {
        return "is it switched on and connected? A board already running says nothing until it "
               "is reset; without --wait it is asked instead";
    }
    return "is it switched on and connected, and are the port settings right?";
}

std::string StoppedInWords(int signal, bool ran) {
    std::string by;
    switch (signal) {
        case SIGINT:
            by = "stopped by Ctrl-C";
            break;
        case SIGTERM:
            by = "stopped by SIGTERM";
            break;
        case SIGHUP:
            by = "stopped because the terminal was closed (SIGHUP)";
            break;
        default:
            by = "stopped";
            break;
    }
    // ran tells apart a stop before any test from one mid-run, which the history keeps as stopped.
    if (!ran) {
        return by + " before the tests began; nothing was tested";
    }
    return by + " before the end: no report written; the history keeps the run as stopped";
}

std::string LostInWords() {
    return "the run could be kept neither in the history nor beside it: its record follows";
}

// Example: failed "Pwr" with notWritten {"the report", "the JSON summary"} gives "FAIL: Pwr (...);
// but the report and the JSON summary were not written (see above)". When lost is set, the
// LostInWords sentence is added after that.
std::string VerdictInWords(const std::string& failed, const std::vector<std::string>& notWritten,
                           bool lost) {
    std::string line = failed.empty()
                           ? "PASS: every selected test passed"
                           : "FAIL: " + failed + " (the transcript and the Info texts say why)";
    if (!notWritten.empty()) {
        line += "; but " + Joined(notWritten) + (notWritten.size() == 1 ? " was" : " were") +
                " not written (see above)";
    }
    if (lost) {
        line += "; " + LostInWords();
    }
    return line;
}

}  // namespace veltro::cli
