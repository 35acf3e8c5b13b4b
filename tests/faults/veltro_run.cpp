/*
 * Starts the veltro-run binary in a test folder, waits for it up to the kill limit and collects
 * its exit code, run time and both output streams into an Outcome. ReadJson loads a JSON file the
 * run left behind, and ExpectClean judges the Outcome.
 */
#include "veltro_run.h"

#include <gtest/gtest.h>

namespace veltro::faults {

Outcome RunVeltro(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VELTRO_RUN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    {
        Child child(argv, dir / "veltro-run.out", dir / "veltro-run.err",
                    {{"HOME", dir / "home"}, {"XDG_CONFIG_HOME", dir / "xdg"}});
        EXPECT_TRUE(child.Started());
        o.code = child.Wait(kKillLimit);
    }
    o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    o.out = ReadRegularFile(dir / "veltro-run.out").value_or("");
    o.err = ReadRegularFile(dir / "veltro-run.err").value_or("");
    return o;
}

std::optional<nlohmann::json> ReadJson(const std::string& path) {
    const auto text = ReadRegularFile(path);
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, bad JSON becomes a discarded value instead of a throw.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) {
        return std::nullopt;
    }
    return j;
}

void ExpectClean(const Outcome& o, std::chrono::milliseconds within) {
    ASSERT_TRUE(o.code.has_value()) << "veltro-run did not end; killed\n" << o.err;
    EXPECT_LT(*o.code, 128) << "veltro-run died of a signal\n" << o.err;
    EXPECT_LT(o.elapsed, within);
    for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "terminate"}) {
        EXPECT_EQ(o.err.find(bad), std::string::npos) << o.err;
    }
}

}  // namespace veltro::faults
