// The run's HTML page, read back with an XML parser: every drawn reading
// against the record it came from, the diagnosis links, escaping, records
// that lack parts, and where the file goes. The records come from whole runs
// against the in-process board (virtual time), faults from zar-sim's own
// scenario files.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/checks.h"
#include "engine/limits.h"
#include "engine/strings.h"
#include "history_fixtures.h"
#include "page_xml.h"
#include "results/html_report.h"
#include "sim/scenario.h"

namespace veltro::results {
namespace {

namespace eng = veltro::engine;
using results::ReadingRecord;
using results::RunRecord;
using test::AxisScale;
using test::Xml;
using test::YAxisOf;
using veltro::testing::MakeRun;
using veltro::testing::RunRig;
using veltro::testing::TempDir;

// The scenario folder comes from the build through the VELTRO_SCENARIO_DIR macro.
const std::string kScenarios = VELTRO_SCENARIO_DIR;
// One flag per test in test order, all five selected.
const CPgm::Selection kAll = {1, 1, 1, 1, 1};

// Each call builds its own rig, so runs share no board, clock or recorder. A run that does not end
// in time gives an empty record and a failure.
RunRecord RealRun(const veltro::sim::Scenario& scenario, const CPgm::Selection& selection = kAll) {
    RunRig rig(scenario);
    std::optional<RunRecord> record = rig.Run(selection);
    if (!record) {
        ADD_FAILURE() << "the run did not end in time";
        return {};
    }
    return *record;
}

// Reading anchors are "r" plus the reading's index in record.readings: "r42" gives 42. Any other
// id gives -1.
int AnchorIndex(const std::string& id) {
    return id.size() > 1 && id[0] == 'r' ? std::stoi(id.substr(1)) : -1;
}

// The page parses and its every link lands on an element of the page.
void ExpectSoundPage(const Xml& xml) {
    ASSERT_TRUE(xml.ok()) << xml.errors();
    EXPECT_EQ(xml.Count("//h:h1"), 1u);
    EXPECT_EQ(xml.Count("//h:p[@id='verdict']"), 1u);
    EXPECT_EQ(xml.Count("//h:section[@class='test']"), 5u);
    EXPECT_EQ(xml.Count("//h:script|//h:link|//h:img|//h:iframe|//*[@src]"), 0u)
        << "nothing loads from outside";
    for (xmlNode* link : xml.Nodes("//h:a[@href]")) {
        const std::string href = Xml::Attr(link, "href");
        // rfind from position 0 is a starts-with test for "#".
        ASSERT_EQ(href.rfind("#", 0), 0u) << href;
        EXPECT_EQ(xml.Count("//*[@id='" + href.substr(1) + "']"), 1u) << href;
    }
}

// One Pwr plot per supply: one point per cycle read, in cycle order, each at
// the height of its reading; returns how many of its points are red.
size_t CheckPwrPlot(const Xml& xml, xmlNode* plot, const RunRecord& record, size_t cycles) {
    const std::string limit = Xml::Attr(plot, "data-limit");
    SCOPED_TRACE(limit);
    // The plot's y axis, read from its own labels, turns a pixel height back into a value.
    const AxisScale y = YAxisOf(xml, plot);
    EXPECT_TRUE(y.ok);
    const std::vector<xmlNode*> points = xml.Nodes(".//s:circle[contains(@class,'pt')]", plot);
    EXPECT_EQ(points.size(), cycles);
    size_t red = 0;
    double lastX = -1;
    for (size_t k = 0; k < points.size(); ++k) {
        const int index = AnchorIndex(Xml::Attr(points[k], "id"));
        EXPECT_GE(index, 0);
        if (index < 0) {
            continue;
        }
        const ReadingRecord& r = record.readings.at(static_cast<size_t>(index));
        EXPECT_EQ(eng::Limit(r.limit).name, limit);
        EXPECT_EQ(r.test, eng::kPwr);
        // The k-th point must be cycle k + 1, so points run in cycle order with none missing.
        EXPECT_EQ(r.cycle, static_cast<int>(k + 1));
        // The drawn height may miss the value by at most one pixel's worth of value.
        EXPECT_NEAR(y.ValueAt(Xml::Number(points[k], "cy")), r.value, y.PerPixel())
            << "cycle " << r.cycle;
        // The x positions must strictly rise from point to point.
        EXPECT_GT(Xml::Number(points[k], "cx"), lastX);
        lastX = Xml::Number(points[k], "cx");
        // Only the exact class "pt fail" counts as red, and red must match the reading's failed
        // flag.
        const bool isRed = Xml::Attr(points[k], "class") == "pt fail";
        EXPECT_EQ(isRed, !r.passed) << "cycle " << r.cycle;
        red += isRed ? 1 : 0;
    }
    return red;
}

TEST(HtmlPage, FailingRunDrawsEachReadingWhereItsValueIs) {
    const RunRecord record =
        RealRun(veltro::sim::LoadScenarioFile(kScenarios + "/vcc_drift_adc_dac_faults.json"));
    ASSERT_FALSE(record.readings.empty());
    const Xml xml(HtmlReport(record));
    ExpectSoundPage(xml);
    // A run with any failed reading is FAILED.
    EXPECT_EQ(Xml::Text(xml.First("//h:p[@id='verdict']")), "FAILED");

    // Pwr: six plots of 37 cycles; only Vcc's last point is red.
    const std::vector<xmlNode*> plots =
        xml.Nodes("//s:svg[@data-test='pwr' and contains(@class,'series')]");
    ASSERT_EQ(plots.size(), 6u);
    for (xmlNode* plot : plots) {
        const size_t red = CheckPwrPlot(xml, plot, record, 37);
        const bool vcc = Xml::Attr(plot, "data-limit") == "Ccb.Vcc";
        EXPECT_EQ(red, vcc ? 1u : 0u) << Xml::Attr(plot, "data-limit");
        if (vcc) {
            EXPECT_EQ(Xml::Attr(xml.Nodes(".//s:circle", plot).back(), "class"), "pt fail");
            // The red point carries a label with the failing value as the page prints it.
            EXPECT_EQ(Xml::Text(xml.First(".//s:text[@class='fail-label']", plot)), "5.31");
        }
    }
    // The flags: thirteen rows of 37 cells, none failed.
    xmlNode* flags = xml.First("//s:svg[@data-test='pwr' and contains(@class,'cells')]");
    ASSERT_NE(flags, nullptr);
    // Thirteen flag rows of 37 cycles give 481 cells, and none may be marked failed.
    EXPECT_EQ(xml.Count(".//s:text[@class='row']", flags), 13u);
    EXPECT_EQ(xml.Count(".//s:g[contains(@class,'cell')]", flags), 13u * 37u);
    EXPECT_EQ(xml.Count(".//s:g[@class='cell fail']", flags), 0u);

    // ADC: 32 level points, 32 noise bars; channel 3's bar is red at 6 counts.
    xmlNode* levels = xml.First("//s:svg[@data-kind='levels']");
    xmlNode* noise = xml.First("//s:svg[@data-kind='noise']");
    ASSERT_NE(levels, nullptr);
    ASSERT_NE(noise, nullptr);
    const std::vector<xmlNode*> levelPoints = xml.Nodes(".//s:circle", levels);
    const std::vector<xmlNode*> bars = xml.Nodes(".//s:rect[contains(@class,'bar')]", noise);
    ASSERT_EQ(levelPoints.size(), 32u);
    ASSERT_EQ(bars.size(), 32u);
    const AxisScale levelY = YAxisOf(xml, levels);
    const AxisScale noiseY = YAxisOf(xml, noise);
    for (int c = 0; c < 32; ++c) {
        const ReadingRecord& level =
            record.readings.at(static_cast<size_t>(AnchorIndex(Xml::Attr(levelPoints[c], "id"))));
        EXPECT_EQ(level.limit, eng::AdcLevelId(c));
        EXPECT_NEAR(levelY.ValueAt(Xml::Number(levelPoints[c], "cy")), level.value,
                    levelY.PerPixel());
        const ReadingRecord& spread =
            record.readings.at(static_cast<size_t>(AnchorIndex(Xml::Attr(bars[c], "id"))));
        EXPECT_EQ(spread.limit, eng::kAdcNoise);
        EXPECT_EQ(spread.index, c);
        EXPECT_NEAR(noiseY.ValueAt(Xml::Number(bars[c], "y")), spread.value, noiseY.PerPixel());
        // Only channel 3's bar, the one whose noise is out of limits, is marked failed.
        EXPECT_EQ(Xml::Attr(bars[c], "class") == "bar fail", c == 3) << c;
    }
    EXPECT_EQ(Xml::Number(bars[3], "data-value"), 6);

    // DAC: sixteen bits, bit 2 the one that is wrong.
    xmlNode* dac = xml.First("//s:svg[@data-limit='DAC.word']");
    ASSERT_NE(dac, nullptr);
    const std::vector<xmlNode*> bits = xml.Nodes(".//s:g[contains(@class,'cell')]", dac);
    ASSERT_EQ(bits.size(), 16u);
    // Bits are drawn from bit 15 down, so cell k is bit 15 - k. In 0x037B, bit 2 is 0, and its
    // cell alone is red.
    for (int k = 0; k < 16; ++k) {
        const int bit = 15 - k;
        EXPECT_EQ(Xml::Text(xml.First("s:text", bits[k])),
                  std::string(((0x037B >> bit) & 1) != 0 ? "1" : "0"));
        EXPECT_EQ(Xml::Attr(bits[k], "class") == "cell fail", bit == 2) << "bit " << bit;
    }

    // The transcript, folded, with its lines as the Output pane had them.
    xmlNode* details = xml.First("//h:section[@id='transcript']//h:details");
    ASSERT_NE(details, nullptr);
    // An empty open attribute is expected, meaning the transcript is shown folded.
    EXPECT_EQ(Xml::Attr(details, "open"), "");
    std::string lines;
    // Each CRLF pair becomes a single LF, since a CR is dropped only when an LF follows it; a lone
    // CR is kept.
    for (size_t i = 0; i < record.output.size(); ++i) {
        if (!(record.output[i] == '\r' && i + 1 < record.output.size() &&
              record.output[i + 1] == '\n')) {
            lines += record.output[i];
        }
    }
    EXPECT_EQ(Xml::Text(xml.First("h:pre", details)), lines);
}

TEST(HtmlPage, DiagnosisTextsLinkToTheReadingsTheyAreAbout) {
    const RunRecord record =
        RealRun(veltro::sim::LoadScenarioFile(kScenarios + "/vcc_drift_adc_dac_faults.json"));
    const Xml xml(HtmlReport(record));
    ExpectSoundPage(xml);
    const std::vector<xmlNode*> items = xml.Nodes("//h:ol[@class='info']/h:li");
    ASSERT_EQ(items.size(), record.diagnoses.size());
    std::map<int, std::string> about;  // text id -> the reading's name and cycle
    for (size_t k = 0; k < items.size(); ++k) {
        xmlNode* link = xml.First("h:a[@class='about']", items[k]);
        ASSERT_NE(link, nullptr) << record.diagnoses[k].text;
        // The link's href minus its "#" is a reading anchor, which must be a failed reading of the
        // text's own test.
        const int index = AnchorIndex(Xml::Attr(link, "href").substr(1));
        ASSERT_GE(index, 0);
        const ReadingRecord& r = record.readings.at(static_cast<size_t>(index));
        EXPECT_FALSE(r.passed);
        EXPECT_EQ(r.test, record.diagnoses[k].test);
        about[record.diagnoses[k].textId] = std::string(eng::Limit(r.limit).name) + "[" +
                                            std::to_string(r.index) + "]@" +
                                            std::to_string(r.cycle);
        // The item must show the diagnosis text, checked by its first twelve characters.
        EXPECT_NE(Xml::Text(items[k]).find(record.diagnoses[k].text.substr(0, 12)),
                  std::string::npos);
    }
    // Each diagnosis id maps to one reading: Vcc in cycle 37, the DAC word for both DAC texts, and
    // the noise of channel 3.
    const std::map<int, std::string> expected = {
        {114, "Ccb.Vcc[-1]@37"},  // the supply, in the cycle it failed
        {135, "DAC.word[-1]@0"},  // "Problem on DAC."
        {128, "DAC.word[-1]@0"},  // and its bit text, which follows it
        {125, "ADC.noise[3]@0"},  // the noisy channel's spread, not its level
    };
    EXPECT_EQ(about, expected);
}

TEST(HtmlPage, HealthyRunHasFiftyCyclesAndNothingRed) {
    const RunRecord record = RealRun(veltro::sim::Scenario());
    const Xml xml(HtmlReport(record));
    ExpectSoundPage(xml);
    EXPECT_EQ(Xml::Text(xml.First("//h:p[@id='verdict']")), "PASSED");
    EXPECT_EQ(Xml::Attr(xml.First("//h:p[@id='verdict']"), "class"), "banner passed");
    const std::vector<xmlNode*> plots =
        xml.Nodes("//s:svg[@data-test='pwr' and contains(@class,'series')]");
    ASSERT_EQ(plots.size(), 6u);
    for (xmlNode* plot : plots) {
        EXPECT_EQ(CheckPwrPlot(xml, plot, record, 50), 0u);
    }
    // A healthy run leaves no element with fail in its class anywhere on the page.
    EXPECT_EQ(xml.Count("//*[contains(@class,'fail')]"), 0u);
    EXPECT_EQ(xml.Count("//h:ol[@class='info']"), 0u);
    EXPECT_NE(Xml::Text(xml.First("//h:section[@id='info']")).find("No diagnosis texts."),
              std::string::npos);
}

// The tests table: each row's verdict and its link to the section.
TEST(HtmlPage, TestsTableLinksEachTestToItsSection) {
    // Selected 0x1D leaves out bit 1 (Pwr). Passed 0x15 passes bits 0, 2 and 4, so Bus, selected
    // but not passed, fails.
    RunRecord record = MakeRun(1234, 1765540800000, 0x1D, 0x15);  // Pwr not selected; Bus failed
    const Xml xml(HtmlReport(record));
    ExpectSoundPage(xml);
    const std::vector<xmlNode*> rows = xml.Nodes("//h:table[@class='tests']/h:tbody/h:tr");
    ASSERT_EQ(rows.size(), 5u);
    const char* verdicts[] = {"PASS", "not selected", "PASS", "FAIL", "PASS"};
    const char* sections[] = {"test-comm", "test-pwr", "test-adc-dac", "test-bus", "test-ttcrx"};
    for (int i = 0; i < 5; ++i) {
        const std::vector<xmlNode*> cells = xml.Nodes("h:td", rows[i]);
        // Each row has four cells: the linked name, then cells 1 to 3 with the verdict in the
        // third.
        ASSERT_EQ(cells.size(), 4u);
        EXPECT_EQ(Xml::Text(cells[0]), eng::kTestNames[i]);
        EXPECT_EQ(Xml::Attr(xml.First("h:a", cells[0]), "href"), std::string("#") + sections[i]);
        EXPECT_EQ(Xml::Text(cells[2]), verdicts[i]);
        // Only the failing row carries the fail class.
        EXPECT_EQ(Xml::Attr(rows[i], "class") == "fail", i == 3);
    }
    EXPECT_EQ(Xml::Text(xml.First("//h:p[@id='verdict']")), "FAILED");
}

TEST(HtmlPage, TextsFromOutsideShowAsText) {
    RunRecord record = MakeRun(1234, 1765540800000);
    record.operatorName = "<script>alert(1)</script>";
    record.station = "bench \"7\" & <b>bold</b>";
    // A byte that is not valid UTF-8 is shown as the four characters \xFF.
    record.port = {"tcp", "10.0.0.5:18888\xFF", 0, -1};
    // The ESC control byte is shown as \x1B, so no escape sequence reaches the page.
    record.commit = "abc\x1B[31m";
    // The output mixes markup, a control byte and a lone 0xC3 lead byte followed by "(". Each CRLF
    // becomes LF, and the bad bytes become escapes.
    record.output = "Vcc=5.01\r\n<script>x</script>\x01\xC3(\r\n";
    record.diagnoses.push_back({eng::kComm, 104, -1, "</li></ol><h1>forged</h1>\r\n"});
    record.error = "cannot open: \xE9t\xE9";
    const Xml xml(HtmlReport(record));
    ExpectSoundPage(xml);
    // No script or b element may come from the record's texts; they stay plain text.
    EXPECT_EQ(xml.Count("//h:script|//h:b"), 0u);
    auto fact = [&](const std::string& name) {
        return Xml::Text(xml.First("//h:dl/h:div[h:dt='" + name + "']/h:dd"));
    };
    EXPECT_EQ(fact("Operator"), "<script>alert(1)</script>");
    EXPECT_EQ(fact("Station"), "bench \"7\" & <b>bold</b>");
    EXPECT_EQ(fact("Port"), "tcp 10.0.0.5:18888\\xFF");
    // The Tester fact joins the program name, the version and the commit.
    EXPECT_EQ(fact("Tester"), "Veltro 0.1, commit abc\\x1B[31m");
    EXPECT_EQ(Xml::Text(xml.First("//h:p[@class='error']")), "cannot open: \\xE9t\\xE9");
    EXPECT_EQ(Xml::Text(xml.First("//h:section[@id='transcript']//h:pre")),
              "Vcc=5.01\n<script>x</script>\\x01\\xC3(\n");
    EXPECT_EQ(Xml::Text(xml.First("//h:ol[@class='info']/h:li/h:span[@class='text']")),
              "</li></ol><h1>forged</h1>\n");
}

TEST(HtmlPage, RecordsWithoutSomePartsStillGiveASoundPage) {
    // Limit 999 has no entry in the limit table. Only ADC/DAC is selected, and it fails.
    RunRecord unknownLimit = MakeRun(7, 1765540800000, 0x04, 0x00);
    unknownLimit.readings.push_back({eng::kAdcDac, 999, 2, 0, 1.5, false, 1765540800500});

    // No board id and an interrupted run with nothing passed: no test keeps a verdict.
    RunRecord noRun = MakeRun(-1, 1765540800000, 0x1F, 0x00, true);
    noRun.output.clear();
    noRun.error = "cannot open tcp 127.0.0.1:1: Connection refused";
    // Clearing every duration leaves the tests without times.
    for (auto& t : noRun.tests) {
        t.durationMs.reset();
    }

    struct Case {
        const char* name;
        std::function<RunRecord()> make;
        const char* verdict;
        size_t pwrPoints;  // points per Pwr plot
        const char* pwrNote;
    } cases[] = {
        {"stopped in Pwr",
         [] {
             RunRig rig(veltro::sim::Scenario{});
             // Once Pwr progress reaches 20, the hook asks the worker to stop. It runs on the
             // worker's thread, through Screen::Refresh.
             rig.screen.SetHook([&rig](const TestState& s) {
                 if (s.Progress[eng::kPwr] >= 20) {
                     rig.pgm->RequestStop();
                 }
             });
             // A run that does not end in time gives an empty record, which the checks below then
             // fail on.
             return rig.Run(kAll).value_or(RunRecord{});
         },
         "STOPPED", 9, nullptr},
        {"without Pwr",
         [] {
             // Pwr unselected, so no Pwr plot is drawn and its section says so.
             return RealRun(veltro::sim::Scenario{}, {1, 0, 1, 1, 1});
         },
         "PASSED", 0, "Not selected."},
        {"no readings at all", [&] { return noRun; }, "STOPPED", 0, "No readings."},
        {"an empty record", [] { return RunRecord{}; }, "FAILED", 0, "Not selected."},
        {"a limit this version does not know", [&] { return unknownLimit; }, "FAILED", 0,
         "Not selected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunRecord record = c.make();
        const Xml xml(HtmlReport(record));
        ExpectSoundPage(xml);
        EXPECT_EQ(Xml::Text(xml.First("//h:p[@id='verdict']")), c.verdict);
        const std::vector<xmlNode*> plots =
            xml.Nodes("//s:svg[@data-test='pwr' and contains(@class,'series')]");
        // Pwr plots appear only when a case expects points; then there are six, one per supply.
        EXPECT_EQ(plots.size(), c.pwrPoints > 0 ? 6u : 0u);
        for (xmlNode* plot : plots) {
            CheckPwrPlot(xml, plot, record, c.pwrPoints);
        }
        if (c.pwrNote != nullptr) {
            EXPECT_EQ(Xml::Text(xml.First("//h:section[@id='test-pwr']/h:p")), c.pwrNote);
        }
    }
    // What no view knows is still listed, in its test.
    const Xml xml(HtmlReport(unknownLimit));
    const std::string adc = Xml::Text(xml.First("//h:section[@id='test-adc-dac']"));
    EXPECT_NE(adc.find("Other readings"), std::string::npos);
    // A reading with an unknown limit is listed under Other readings as "?" plus its index.
    EXPECT_NE(adc.find("?[2]"), std::string::npos);
}

// Texts that share an id go to their own readings, in order; the DAC bit
// texts follow "Problem on DAC." to the word; a text no failed reading
// explains points nowhere.
TEST(DiagnosisReadings, EachTextGoesToTheReadingJudgedJustBeforeIt) {
    RunRecord r = MakeRun(1, 1765540800000);
    // Readings get cycle 0 and time 0; each call returns the new reading's index.
    auto add = [&](int test, eng::LimitId id, int index, double value, bool passed) {
        r.readings.push_back({test, id, index, 0, value, passed, 0});
        return static_cast<int>(r.readings.size() - 1);
    };
    const int euartA = add(eng::kComm, eng::kSbEUartA, -1, 0, false);
    add(eng::kComm, eng::kSbEUartIRQ, -1, 1, true);
    const int euartB = add(eng::kComm, eng::kSbEUartB, -1, 0, false);
    const int extRam = add(eng::kComm, eng::kSbExtRam, -1, 0, false);
    const int errRam = add(eng::kComm, eng::kSbErrRam, -1, 1, false);
    const int dac = add(eng::kAdcDac, eng::kDacWord, -1, 0x037A, false);
    const int noise3 = add(eng::kAdcDac, eng::kAdcNoise, 3, 6, false);
    const int level3 = add(eng::kAdcDac, eng::AdcLevelId(3), 3, 600, false);
    r.diagnoses = {
        {eng::kComm, 104, -1, "a"},
        {eng::kComm, 104, -1, "b"},
        {eng::kComm, 106, eng::kPartRam, "c"},
        {eng::kComm, 106, eng::kPartRam, "d"},
        {eng::kAdcDac, 135, -1, "e"},
        {eng::kAdcDac, 126, -1, "f"},
        {eng::kAdcDac, 128, -1, "g"},
        {eng::kAdcDac, 125, 3, "h"},
        {eng::kAdcDac, 125, 3, "i"},
        {eng::kBus, 142, -1, "j"},
    };
    // Texts that share id 104 take the failed readings in order: euartA, then euartB, skipping the
    // IRQ reading that passed. Ids 135, 126 and 128 all go to the DAC word. The two texts of id
    // 125 take noise3, then level3. Bus id 142 has no failed Bus reading, so it gives -1.
    EXPECT_EQ(DiagnosisReadings(r), (std::vector<int>{euartA, euartB, extRam, errRam, dac, dac, dac,
                                                      noise3, level3, -1}));
}

TEST(HtmlFile, WrittenByTheReportsNamingRules) {
    TempDir dir;
    const RunRecord record = MakeRun(1234, 1765540800000);
    std::string written;
    std::string why;
    ASSERT_TRUE(WriteHtmlReport(dir.path(), record, record.startedMs, &written, &why)) << why;
    // A folder gets the file CCB_ plus the board id.
    EXPECT_EQ(written, dir / "CCB_1234.html");
    ASSERT_TRUE(WriteHtmlReport(dir.path() + "/", record, record.startedMs, &written, &why)) << why;
    // A name already taken gets "-2", and a trailing slash names the same folder.
    EXPECT_EQ(written, dir / "CCB_1234-2.html");
    const RunRecord unknown = MakeRun(-1, 1765540800000);
    ASSERT_TRUE(WriteHtmlReport(dir.path(), unknown, 1765540801999, &written, &why)) << why;
    // With no board id, the name holds the given time in UTC to the whole second: 1999 ms past a
    // second shows that second, so the fraction is dropped, not rounded.
    EXPECT_EQ(written, dir / "CCB_unknown_20251212T120001Z.html");
    EXPECT_EQ(veltro::test::ReadFile(dir / "CCB_1234.html"), HtmlReport(record));
    // A file path is replaced, whole.
    veltro::test::WriteFile(dir / "page.html", "old");
    // A path naming an existing file is written over, whole.
    ASSERT_TRUE(WriteHtmlReport(dir / "page.html", record, 0, &written, &why)) << why;
    EXPECT_EQ(veltro::test::ReadFile(dir / "page.html"), HtmlReport(record));
    // Exactly the four pages are left, with no other file beside them.
    EXPECT_EQ(veltro::test::ListDir(dir.path()),
              (std::vector<std::string>{"CCB_1234-2.html", "CCB_1234.html",
                                        "CCB_unknown_20251212T120001Z.html", "page.html"}));
}

TEST(HtmlFile, PathsAreCheckedBeforeARunAndLeaveNothingBehind) {
    TempDir dir;
    veltro::test::WriteFile(dir / "plain", "x");
    struct Case {
        std::string path;
        bool ok;
        const char* reason;  // part of the message
    } cases[] = {
        {dir.path(), true, ""},
        {dir / "new.html", true, ""},
        {dir / "plain", true, ""},
        {dir / "plain/page.html", false, "plain"},
        {dir / "missing/page.html", false, "missing"},
        {"/dev/null", false, "not a regular file"},
        {"", false, "empty"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(CheckHtmlPath(c.path, &why), c.ok) << c.path << ": " << why;
        // For the accepted paths the reason is empty and always found, so only rejected ones check
        // their message.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.path << ": " << why;
    }
    // Checking paths creates nothing in the folder.
    EXPECT_EQ(veltro::test::ListDir(dir.path()), std::vector<std::string>{"plain"});
    std::string why;
    // Writing to a path under a plain file fails with no written path given, and the message names
    // the path.
    EXPECT_FALSE(WriteHtmlReport(dir / "plain/page.html", MakeRun(1, 0), 0, nullptr, &why));
    EXPECT_NE(why.find("plain/page.html"), std::string::npos) << why;
}

}  // namespace
}  // namespace veltro::results
