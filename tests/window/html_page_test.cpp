// The window's two page items: "Save HTML report…" and "Open in browser".
// They follow the run that ended last; the pages are read back as XML and a
// few facts checked against the board the run met. No browser is started:
// the test takes the opener's place.
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QXmlStreamReader>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "results/report_text.h"
#include "sim/scenario.h"
#include "window_harness.h"

namespace {

using veltro::window::testing::ReadFile;
using veltro::window::testing::ScopedEnv;
using veltro::window::testing::WaitUntil;
using veltro::window::testing::WindowRig;
using veltro::window::testing::WriteFile;
namespace platform = veltro::platform;

// What the tests read back from a page.
struct Page {
    bool wellFormed = false;
    std::string error;
    std::string board;    // the heading
    std::string verdict;  // the banner
    std::vector<std::string> failedTests;
    std::string runId;
};

// Reads the file as an XML stream and visits only start elements. Reading an element's text also
// consumes its children, so their tags are never visited on their own. A row's element is not
// consumed that way, which lets the links inside it be reached.
Page ReadPage(const std::string& path) {
    Page page;
    QXmlStreamReader xml(QByteArray::fromStdString(ReadFile(path)));
    std::string term;
    bool inFailedRow = false;
    while (!xml.atEnd()) {
        // Of the tokens that are not start elements, only the end of a row matters: it ends the
        // failed row, so links in later rows are not counted.
        if (xml.readNext() != QXmlStreamReader::StartElement) {
            if (xml.isEndElement() && xml.name() == u"tr") {
                inFailedRow = false;
            }
            continue;
        }
        // Takes the text of the element and of everything nested in it, and leaves the reader on
        // that element's end.
        const auto text = [&xml] {
            return xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
        };
        const auto name = xml.name();
        // The checks run in order, so a heading that also has the id "verdict" fills only the
        // board.
        if (name == u"h1") {
            page.board = text();
        } else if (xml.attributes().value(QStringLiteral("id")) == u"verdict") {
            page.verdict = text();
        } else if (name == u"tr") {
            // A row sets the flag from its class alone; any row that is not "fail" clears it.
            inFailedRow = xml.attributes().value(QStringLiteral("class")) == u"fail";
        } else if (name == u"a" && inFailedRow) {
            page.failedTests.push_back(text());
        } else if (name == u"dt") {
            term = text();
        } else if (name == u"dd" && term == "Run") {
            page.runId = text();
        }
    }
    // Set only once the whole stream has been read, so an error anywhere in the file makes the
    // page not well formed.
    page.wellFormed = !xml.hasError();
    page.error = xml.errorString().toStdString();
    return page;
}

// Found by object name rather than by menu text, so the text checks in the tests stay separate
// from the lookup.
QAction& SaveItem(WindowRig& rig) {
    return rig.Child<QAction>("saveHtmlAction");
}

QAction& OpenItem(WindowRig& rig) {
    return rig.Child<QAction>("openHtmlAction");
}

// ---- enabling -----------------------------------------------------------------

TEST(WindowHtmlPage, ItemsWaitForARunToEndAndGoWhileTheNextRuns) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    EXPECT_EQ(SaveItem(rig).text(), QStringLiteral("Save HTML report\u2026"));
    EXPECT_EQ(OpenItem(rig).text(), QStringLiteral("Open in browser"));
    int asked = 0;
    // The chooser and the opener both count into asked, so any attempt to save or open while there
    // is no run shows up as a count above zero.
    window.SetHtmlPathChooser([&](QWidget*, const QString&) {
        ++asked;
        return QString();
    });
    window.SetUrlOpener([&](const QUrl&) {
        ++asked;
        return true;
    });

    EXPECT_FALSE(SaveItem(rig).isEnabled());
    EXPECT_FALSE(OpenItem(rig).isEnabled());
    // Without a run there is nothing to write, whoever asks.
    window.OnSaveHtml();
    window.OnOpenInBrowser();
    EXPECT_EQ(asked, 0);

    // A second run shows that the items turn off again while a new run is going, even though an
    // earlier run has ended.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The gate is armed before the click and holds the run at the gate until it is opened, so
        // the items can be checked in the middle of a run.
        rig.readGate.Arm();
        QTest::mouseClick(&rig.Child<QPushButton>("Go"), Qt::LeftButton);
        ASSERT_TRUE(rig.readGate.WaitReached());
        EXPECT_FALSE(SaveItem(rig).isEnabled());
        EXPECT_FALSE(OpenItem(rig).isEnabled());
        rig.readGate.Open();
        ASSERT_TRUE(WaitUntil([&] { return !window.RunInProgress(); }));
        EXPECT_TRUE(SaveItem(rig).isEnabled());
        EXPECT_TRUE(OpenItem(rig).isEnabled());
    }
    // No message box was shown at any point, neither for the refused calls nor for the runs.
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

// ---- saving -------------------------------------------------------------------

struct SaveCase {
    const char* name;
    veltro::sim::Scenario scenario;
    bool withTtcrx;  // false: no identifier is read
    // The expected heading text, the banner text and the link texts of the failed rows, in the
    // order the page shows them.
    const char* board;
    const char* verdict;
    std::vector<std::string> failedTests;
};

// Lets gtest print a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowHtmlSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(WindowHtmlSave, WritesThePageOfTheRunThatEnded) {
    const SaveCase& c = GetParam();
    WindowRig rig(c.scenario);
    CVeltroDlg& window = rig.Start();
    if (!c.withTtcrx) {
        // Unchecking this box is how a case runs without the identifier being read.
        rig.Child<QCheckBox>("check4").setChecked(false);
    }
    // The rig's clock read before and after the run brackets the run's start time, which the
    // proposed file name is built from.
    const int64_t before = rig.clock.UnixMs();
    ASSERT_TRUE(rig.RunAndWait());
    const int64_t after = rig.clock.UnixMs();
    ASSERT_TRUE(SaveItem(rig).isEnabled());
    // The text report needs an identifier; the page does not.
    EXPECT_EQ(rig.Child<QPushButton>("Save").isEnabled(), c.withTtcrx);

    // A longer file in the chosen place is replaced whole.
    const std::string path = rig.dir.File("chosen.html");
    // If the save did not truncate the file, the trailing X's would remain after the page and the
    // XML read below would fail.
    WriteFile(path, std::string(400000, 'X'));
    QString proposed;
    window.SetHtmlPathChooser([&](QWidget*, const QString& name) {
        proposed = name;
        return QString::fromStdString(path);
    });
    SaveItem(rig).trigger();

    if (c.withTtcrx) {
        EXPECT_EQ(proposed, QStringLiteral("CCB_1234.html"));
    } else {
        // Named after the run's start, which lies within the run.
        const std::string name = proposed.toStdString();
        // In string order, the proposed name must lie between the names ReportBaseName gives, with
        // -1 as its first argument, for the clock values before and after the run.
        EXPECT_GE(name, veltro::results::ReportBaseName(-1, before) + ".html");
        EXPECT_LE(name, veltro::results::ReportBaseName(-1, after) + ".html");
        // rfind with a start position of 0 is a prefix test: it returns 0 only when the name
        // begins with "CCB_unknown_".
        EXPECT_EQ(name.rfind("CCB_unknown_", 0), 0u) << name;
    }
    const Page page = ReadPage(path);
    ASSERT_TRUE(page.wellFormed) << page.error;
    EXPECT_EQ(page.board, c.board);
    EXPECT_EQ(page.verdict, c.verdict);
    EXPECT_EQ(page.failedTests, c.failedTests);
    // Whatever the case, the run id must have exactly 36 characters.
    EXPECT_EQ(page.runId.size(), 36u) << page.runId;
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

veltro::sim::Scenario Faulty() {
    veltro::sim::Scenario scenario;
    // These two changes to the scenario are what make the ADC/DAC and Bus tests fail in the
    // FaultyBoard case.
    scenario.adcNoise[3] = 10;  // ADC/DAC
    scenario.fineDelay = 3;     // Bus
    return scenario;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WindowHtmlSave,
    ::testing::Values(
        SaveCase{"HealthyBoard", {}, true, "ZAR board 1234", "PASSED", {}},
        SaveCase{"FaultyBoard", Faulty(), true, "ZAR board 1234", "FAILED", {"ADC/DAC", "Bus"}},
        SaveCase{"WithoutIdentifier", {}, false, "ZAR board, identifier not read", "PASSED", {}}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

TEST(WindowHtmlPage, AFailedSaveSaysWhyAndLeavesNothing) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    ASSERT_TRUE(rig.RunAndWait());
    WriteFile(rig.dir.File("plain.txt"), "keep me");
    // A regular file is used where a directory is expected, so writing fails with the system's
    // "Not a directory".
    const std::string path = rig.dir.File("plain.txt/CCB_1234.html");
    window.SetHtmlPathChooser(
        [&](QWidget*, const QString&) { return QString::fromStdString(path); });
    SaveItem(rig).trigger();

    const auto boxes = rig.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The flags are compared whole: an OK button with a stop icon, and nothing else.
    EXPECT_EQ(boxes[0].flags, platform::kMbOk | platform::kMbIconStop);
    // The message has two lines joined by \r\n, the second giving the path and the system's error
    // text.
    EXPECT_EQ(boxes[0].text, "File error: the HTML report was not saved.\r\nCannot write " + path +
                                 ": Not a directory");
    EXPECT_EQ(ReadFile(rig.dir.File("plain.txt")), "keep me");
    // The item stays for another try.
    EXPECT_TRUE(SaveItem(rig).isEnabled());
}

// ---- the browser ----------------------------------------------------------------

TEST(WindowHtmlPage, OpenHandsTheBrowserAPageOfItsOwnThatGoesWithTheWindow) {
    WindowRig rig(Faulty());
    // The user's runtime folder, here one of the test's own.
    const std::string runtime = rig.dir.File("runtime");
    std::filesystem::create_directory(runtime);
    // Owner-only permissions, as a runtime directory is expected to have.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    CVeltroDlg& window = rig.Start();
    ASSERT_TRUE(rig.RunAndWait());

    std::vector<QUrl> opened;
    bool browserStarts = true;
    // Each call records the URL it was given, and the result tells the window whether the browser
    // started; the second half of the test sets it to false.
    window.SetUrlOpener([&](const QUrl& url) {
        opened.push_back(url);
        return browserStarts;
    });
    OpenItem(rig).trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("file"));
    // Converts the file URL back to a local path in the file system's encoding, so it can be
    // compared with the runtime path as bytes.
    const std::string page = QFile::encodeName(opened[0].toLocalFile()).toStdString();
    // The page lies somewhere under the runtime folder; its own parent folder is checked at the
    // end.
    EXPECT_EQ(page.rfind(runtime + "/", 0), 0u) << page;
    EXPECT_EQ(std::filesystem::path(page).filename().string(), "CCB_1234.html");
    const Page read = ReadPage(page);
    ASSERT_TRUE(read.wellFormed) << read.error;
    EXPECT_EQ(read.board, "ZAR board 1234");
    EXPECT_EQ(read.verdict, "FAILED");
    EXPECT_TRUE(rig.boxes.Boxes().empty());

    // The next run of the board writes the same file again; a browser that
    // cannot be started is said, with the page's place.
    ASSERT_TRUE(rig.RunAndWait());
    browserStarts = false;
    OpenItem(rig).trigger();
    ASSERT_EQ(opened.size(), 2u);
    // The second open hands over the same URL, so the same file is written again rather than a new
    // one.
    EXPECT_EQ(opened[1], opened[0]);
    const auto boxes = rig.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find(page), std::string::npos) << boxes[0].text;

    // The page's folder exists while the window does and is gone once the window has been
    // destroyed.
    const std::string folder = std::filesystem::path(page).parent_path().string();
    ASSERT_TRUE(std::filesystem::exists(folder));
    rig.window.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
