// One veltro-run to its end, and the checks every fault case makes of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace veltro::faults {

// Only a hang comes near it; each case has a much tighter bound of its own.
constexpr std::chrono::seconds kKillLimit{60};

struct Outcome {
    std::optional<int> code;  // nullopt: it had to be killed
    std::chrono::milliseconds elapsed{0};
    std::string out;
    std::string err;
};

// Runs veltro-run with `args` in `dir`; its HOME and XDG_CONFIG_HOME point
// into `dir`, so nothing can fall back on the user's profile.
Outcome RunVeltro(const TempDir& dir, const std::vector<std::string>& args);

// The JSON file at `path`, or nullopt when it is missing or not JSON.
std::optional<nlohmann::json> ReadJson(const std::string& path);

// It ended by itself within `within`, of no signal, and no sanitizer spoke.
void ExpectClean(const Outcome& o, std::chrono::milliseconds within);

}  // namespace veltro::faults
