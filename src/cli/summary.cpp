#include "cli/summary.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace veltro::cli {

std::string IsoUtc(int64_t unixMs) {
    const veltro::platform::UtcTime t = veltro::platform::UtcFromUnixMs(unixMs);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second}, unsigned{t.milliseconds});
    return text;
}

std::string SummaryJson(const RunSummary& s) {
    using json = nlohmann::ordered_json;
    json tests = json::array();
    for (int i = 0; i < veltro::engine::kTestCount; ++i) {
        const TestOutcome& t = s.tests[i];
        tests.push_back({
            {"name", veltro::engine::kTestNames[i]},
            {"selected", t.selected},
            {"passed", t.passed ? json(*t.passed) : json(nullptr)},
            {"duration_ms", t.durationMs ? json(*t.durationMs) : json(nullptr)},
        });
    }
    json port = {{"kind", s.portKind}, {"address", s.portAddress}};
    if (s.parity != 0) {
        port["parity"] = std::string(1, s.parity);
    }
    if (s.boardAddress >= 0) {
        port["board_address"] = s.boardAddress;
    }
    json doc = {
        {"ccb_id", s.ccbId == -1 ? json(nullptr) : json(s.ccbId)},
        {"tests", tests},
        {"output", s.output},
        {"info", s.info},
        {"port", port},
        {"started", IsoUtc(s.startedUnixMs)},
        {"duration_ms", s.durationMs},
        {"interrupted", s.interrupted},
        {"exit_code", s.exitCode},
        {"error", s.error.empty() ? json(nullptr) : json(s.error)},
    };
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

int ExitCodeOfRun(const std::array<TestOutcome, veltro::engine::kTestCount>& tests) {
    bool any = false;
    for (const TestOutcome& t : tests) {
        if (!t.selected) {
            continue;
        }
        any = true;
        if (!t.passed || !*t.passed) {
            return 1;
        }
    }
    return any ? 0 : 1;
}

}  // namespace veltro::cli
