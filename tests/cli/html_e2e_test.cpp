// veltro-run's --html: the option itself, then the real program against
// zar-sim: where the page goes, a stopped run's page, a path that cannot
// take it (refused before the port opens), and show RUN --html FILE. The
// page's content is the results tests' concern; here only its verdict.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/options.h"
#include "cli/process.h"
#include "support/loopback_peer.h"

namespace veltro::cli::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Folder of scenario files given to zar-sim through its scenario argument; the path comes from the
// build as VELTRO_SCENARIO_DIR.
const std::string kScenarios = VELTRO_SCENARIO_DIR;

// Writes a profile that picks TCP to the loopback host, with CRLF line ends. The runs against
// zar-sim also pass --port, and ApplyOverrides puts that value in RemotePort, so those runs do not
// dial the profile's port of 1.
std::string Profile(const TempDir& dir) {
    const std::string path = dir / "profile.ini";
    WriteFile(path, "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort=1\r\n");
    return path;
}

// Returns the text from the end of the verdict mark up to the next '<', so `<b
// id="verdict">FAILED</b>` gives "FAILED". A page without the mark gives "(no verdict)", which
// matches no expected verdict, so the comparison fails instead of throwing.
std::string Verdict(const std::string& page) {
    const std::string mark = "id=\"verdict\">";
    const size_t at = page.find(mark);
    if (at == std::string::npos) {
        return "(no verdict)";
    }
    return page.substr(at + mark.size(), page.find('<', at) - at - mark.size());
}

// Each case gives the words after the program name, the exit code ParseCommandLine must set and
// the htmlPath expected. --html is taken before or after show, refused with history, yield or
// --list-ports, and refused without a value.
TEST(HtmlOption, BelongsToARunOrToShow) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::optional<std::string> html;
    } cases[] = {
        {{"--html", "reports/"}, 0, "reports/"},
        {{"show", "3f2a9c1e", "--html", "run.html"}, 0, "run.html"},
        {{"--html", "run.html", "show", "3f2a9c1e"}, 0, "run.html"},
        {{"history", "--html", "h.html"}, 2, std::nullopt},
        {{"yield", "--html", "y.html"}, 2, std::nullopt},
        {{"--list-ports", "--html", "p.html"}, 2, std::nullopt},
        {{"--html"}, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        // argv[0] is the program name; the other pointers borrow from c.args, which outlives the
        // call.
        std::vector<const char*> argv = {"veltro-run"};
        for (const std::string& a : c.args) {
            argv.push_back(a.c_str());
        }
        std::ostringstream out, err;
        int code = -1;
        const std::optional<Options> o =
            ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err, code);
        EXPECT_EQ(code, c.code) << c.args[0] << ": " << err.str();
        // A refused line leaves no Options, so nullopt is compared, which is what the refused
        // cases expect.
        EXPECT_EQ(o ? o->htmlPath : std::nullopt, c.html) << c.args[0];
        if (c.code == 2) {
            // rfind at position 0 tests only the prefix: every usage error starts with the
            // program's name.
            EXPECT_EQ(err.str().rfind("veltro-run: ", 0), 0u) << err.str();
        }
    }
    std::ostringstream out, err;
    int code = -1;
    const char* help[] = {"veltro-run", "--help"};
    // The return value is ignored; only the help text written to out is checked.
    ParseCommandLine(2, help, out, err, code);
    EXPECT_NE(out.str().find("(e.g. --html reports/)"), std::string::npos) << out.str();
}

TEST(HtmlPage, AFolderGetsOnePagePerRunByTheReportsNames) {
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path(), kScenarios + "/noisy_adc_channel.json");
    ASSERT_FALSE(sim.endpoint().empty()) << sim.child().Err();
    ::mkdir((dir / "pages").c_str(), 0755);
    // Two runs write into the same folder, and the second must not overwrite the first, so its
    // page takes a -2 suffix. The noisy ADC scenario makes a test fail, hence exit 1.
    for (int i = 0; i < 2; ++i) {
        const Finished run = RunToEnd(
            dir, {"--profile", Profile(dir), "--port", sim.endpoint(), "--tests", "adc,ttcrx",
                  "--html", dir / "pages", "--json", dir / "run.json", "--quiet"});
        ASSERT_TRUE(run.code.has_value()) << "veltro-run hung\n" << run.err;
        EXPECT_EQ(*run.code, 1) << run.err;
    }
    EXPECT_EQ(ListDir(dir / "pages"),
              (std::vector<std::string>{"CCB_1234-2.html", "CCB_1234.html"}));
    const std::string page = ReadFile(dir / "pages/CCB_1234-2.html");
    EXPECT_EQ(Verdict(page), "FAILED");
    const json summary = json::parse(ReadFile(dir / "run.json"));
    // The page carries the run id from the JSON summary, which ties both outputs to the same run.
    EXPECT_NE(page.find(summary["run_id"].get<std::string>()), std::string::npos);
    EXPECT_EQ(summary["exit_code"], 1) << "the page changes nothing else";
}

TEST(HtmlPage, AStoppedRunGetsItsPageMarkedStopped) {
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path());
    ASSERT_FALSE(sim.endpoint().empty());
    ::mkdir((dir / "pages").c_str(), 0755);
    // The page and the text report both go to the same folder, so finding a single file after the
    // stop shows that only the page was written.
    Child run(Args({"--profile", Profile(dir), "--port", sim.endpoint(), "--html", dir / "pages",
                    "--report", dir / "pages"}),
              dir / "veltro-run.out", dir / "veltro-run.err", Env(dir));
    // Comm has found the board; its 15 s wait follows.
    ASSERT_TRUE(run.WaitForOut("SB_ID=1234", 60s)) << run.Err();
    // 130 is 128 plus SIGINT's number 2, the usual exit code for a run ended by that signal.
    run.Signal(SIGINT);
    const std::optional<int> code = run.Wait(60s);
    ASSERT_TRUE(code.has_value()) << run.Err();
    EXPECT_EQ(*code, 130) << run.Err();
    // No text report for a stopped run, but its page; TTCrx never read the id.
    const std::vector<std::string> files = ListDir(dir / "pages");
    ASSERT_EQ(files.size(), 1u);
    // With no board id the name starts with CCB_unknown_, followed by more text, and still ends in
    // .html.
    EXPECT_EQ(files[0].rfind("CCB_unknown_", 0), 0u) << files[0];
    EXPECT_EQ(files[0].substr(files[0].size() - 5), ".html") << files[0];
    EXPECT_EQ(Verdict(ReadFile(dir / ("pages/" + files[0]))), "STOPPED");
}

TEST(HtmlPage, APathThatCannotTakeThePageIsRefusedBeforeThePortOpens) {
    TempDir dir;
    // A regular file used as a folder, so plain/run.html cannot be created.
    WriteFile(dir / "plain", "a file, not a folder");
    // Nobody listens there: had the port been tried, the run would say so.
    const int port = veltro::test::UnusedLoopbackPort();
    const Finished run = RunToEnd(dir, {"--profile", Profile(dir), "--port", std::to_string(port),
                                        "--html", dir / "plain/run.html"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    // Exit 2 with a message naming the option and the path. The absence of "cannot open" shows the
    // unused port was never tried.
    EXPECT_EQ(*run.code, 2) << run.err;
    EXPECT_NE(run.err.find("--html: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("plain"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was run"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("cannot open"), std::string::npos) << run.err;
}

TEST(HtmlPage, ShowWritesAStoredRunsPage) {
    TempDir dir;
    Sim sim("--tcp 127.0.0.1:0", dir.path(), kScenarios + "/broken_dac_bit.json");
    ASSERT_FALSE(sim.endpoint().empty());
    const std::string profile = Profile(dir);
    // This run stores its result so that show can find it later; the broken DAC bit makes the ADC
    // test fail with exit 1.
    const Finished run = RunToEnd(dir, {"--profile", profile, "--port", sim.endpoint(), "--tests",
                                        "adc", "--json", dir / "run.json", "--quiet"});
    ASSERT_TRUE(run.code.has_value()) << run.err;
    ASSERT_EQ(*run.code, 1) << run.err;
    const std::string runId = json::parse(ReadFile(dir / "run.json"))["run_id"];

    // show is given only the first eight characters of the run id and must still find the stored
    // run.
    const Finished shown = RunToEnd(
        dir, {"--profile", profile, "show", runId.substr(0, 8), "--html", dir / "run.html"}, 60s);
    ASSERT_TRUE(shown.code.has_value());
    EXPECT_EQ(*shown.code, 0) << shown.err;
    // The run's summary still goes to stdout next to the page.
    EXPECT_NE(shown.out.find("Run       " + runId), std::string::npos) << shown.out;
    const std::string page = ReadFile(dir / "run.html");
    EXPECT_EQ(Verdict(page), "FAILED");
    EXPECT_NE(page.find(runId), std::string::npos);
    EXPECT_NE(page.find("Problem on DAC."), std::string::npos);

    // A page that cannot be written: the run is still shown, and the exit says so.
    WriteFile(dir / "plain", "x");
    const Finished failed =
        RunToEnd(dir, {"--profile", profile, "show", runId, "--html", dir / "plain/run.html"}, 60s);
    ASSERT_TRUE(failed.code.has_value());
    // Exit 3: the stored run was shown, but its page could not be written.
    EXPECT_EQ(*failed.code, 3) << failed.err;
    EXPECT_NE(failed.out.find("Run       " + runId), std::string::npos);
    EXPECT_NE(failed.err.find("HTML page not written: "), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace veltro::cli::test
