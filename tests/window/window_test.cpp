// The main window against the in-process board: its start, "Go" and the
// refresh that ends a run, whole runs, the report, the "Connecting" notice,
// the settings command and closing.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/run.h"
#include "engine/test_state.h"
#include "platform/profile.h"
#include "window/dialog_units.h"
#include "window/lamp.h"
#include "window/qt_message_box.h"
#include "window/text_pane.h"
#include "window_harness.h"

namespace {

using veltro::engine::kColorGreen;
using veltro::engine::kColorRed;
using veltro::engine::kTestCount;
using veltro::engine::kTestNames;
using veltro::window::Lamp;
using veltro::window::TextPane;
using veltro::window::testing::BoxWatcher;
using veltro::window::testing::ClickIfStillUp;
using veltro::window::testing::kWaitMs;
using veltro::window::testing::ReadFile;
using veltro::window::testing::WaitUntil;
using veltro::window::testing::WindowRig;
using veltro::window::testing::WriteFile;
namespace platform = veltro::platform;

// Display name of a test by index; the index must lie within kTestNames.
std::string Name(int test) {
    return kTestNames[static_cast<size_t>(test)];
}

// Builds a lamp's accessible name as "<test>: <state>", the form every lamp check below compares
// against.
QString LampName(int test, const char* state) {
    return QString::fromStdString(Name(test)) + QStringLiteral(": ") + QString::fromLatin1(state);
}

// The report as the file must hold it.
std::string ExpectedReport(const std::array<int, 5>& verdicts, const std::string& transcript) {
    // Five Test<i>=<verdict> lines ending in CRLF, then three blank CRLF lines, then the output
    // pane's bytes unchanged. Example: verdicts {1,1,0,0,1} give the lines Test2=0 and Test3=0.
    std::string report = "Result Summary:\r\n";
    // Fixed at five to match the array, independent of kTestCount.
    for (int i = 0; i < 5; ++i) {
        report += "Test" + std::to_string(i) + "=" + std::to_string(verdicts[i]) + "\r\n";
    }
    return report + "\r\n\r\n\r\n" + transcript;
}

// The colour at the middle of a lamp as it is painted.
QColor PaintedCentre(Lamp& lamp) {
    // grab() renders the widget into a pixmap, so the check sees what was painted rather than the
    // Color() property.
    const QImage image = lamp.grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// A dark lamp: no channel bright.
void ExpectDark(const QColor& centre) {
    // Every channel must stay below 0x60; the lit checks elsewhere need a channel above 150.
    EXPECT_LT(std::max({centre.red(), centre.green(), centre.blue()}), 0x60)
        << centre.name().toStdString();
}

std::string SaveShot(CVeltroDlg& window, const std::string& name) {
    // A null grab or a failed save counts as a test failure, not an exception.
    const std::string path = std::string(VELTRO_WINDOW_SHOTS_DIR) + "/" + name;
    const QImage shot = window.grab().toImage();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QString::fromStdString(path)));
    return path;
}

struct Controls {
    // Each Child lookup throws runtime_error when the name is missing, so building Controls fails
    // a test at once if the window lacks a named control.
    explicit Controls(WindowRig& rig)
        : go(rig.Child<QPushButton>("Go")),
          save(rig.Child<QPushButton>("Save")),
          ccb(rig.Child<QLineEdit>("CcbId")),
          timer(rig.Child<QTimer>("pollTimer")),
          detected(rig.Child<Lamp>("detected")),
          info(rig.Child<TextPane>("Info")),
          output(rig.Child<TextPane>("Output")),
          body(rig.Child<QWidget>("body")) {
        // kTestCount must not exceed 5, the size of the arrays below.
        for (int i = 0; i < kTestCount; ++i) {
            const std::string n = std::to_string(i);
            checks[i] = &rig.Child<QCheckBox>(("check" + n).c_str());
            bars[i] = &rig.Child<QProgressBar>(("bar" + n).c_str());
            lamps[i] = &rig.Child<Lamp>(("lamp" + n).c_str());
        }
    }
    QPushButton& go;
    QPushButton& save;
    QLineEdit& ccb;
    QTimer& timer;
    Lamp& detected;
    TextPane& info;
    TextPane& output;
    QWidget& body;
    // Pointers into the window's children, valid only while the rig's window lives.
    std::array<QCheckBox*, 5> checks{};
    std::array<QProgressBar*, 5> bars{};
    std::array<Lamp*, 5> lamps{};
};

// A run held at its read, let go after a close the operator did not
// confirm: it ends whole and the window stays.
void ExpectHeldRunEndsWhole(WindowRig& rig, CVeltroDlg& window, const Controls& c) {
    // A No must not leave the window marked as closing.
    EXPECT_FALSE(window.Closing());
    // Releases the worker held at the read, so the run it was in carries on to its end.
    rig.readGate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !window.RunInProgress(); }));
    EXPECT_TRUE(window.isVisible());
    for (int i = 0; i < kTestCount; ++i) {
        // Every test passing shows the refused close did not cut the run short.
        EXPECT_EQ(c.lamps[i]->accessibleName(), LampName(i, "passed"));
    }
    // The stop text is absent from the output, so the run was never stopped.
    EXPECT_EQ(c.output.Bytes().find(veltro::engine::kRunStoppedText), std::string::npos);
}

// ---- start ------------------------------------------------------------------

// Whether the font set holds any family that Qt takes as fixed-pitch.
bool FontSetHasAFixedPitchFamily() {
    // QFontInfo describes the font actually matched for the family, so a family that falls back to
    // another font is judged by that fallback.
    for (const QString& family : QFontDatabase::families()) {
        if (QFontInfo(QFont(family)).fixedPitch()) {
            return true;
        }
    }
    return false;
}

// A pane's columns line up: every printable ASCII character is as wide as
// any other, and Qt itself takes the font as fixed-pitch whenever the font
// set offers such a font at all.
void ExpectFixedPitch(const TextPane& pane) {
    // QFontInfo reports the font actually matched for the pane, which may differ from the one
    // requested.
    const QFontInfo info(pane.font());
    SCOPED_TRACE(info.family().toStdString());
    // Only asserted when some family is fixed-pitch; on a font set with none, the width check
    // below does the whole job.
    if (FontSetHasAFixedPitchFamily()) {
        EXPECT_TRUE(info.fixedPitch());
    }
    const QFontMetricsF metrics(pane.font());
    // Every printable ASCII character from space to tilde must have exactly the advance of 'M'.
    const qreal width = metrics.horizontalAdvance(QLatin1Char('M'));
    EXPECT_GT(width, 0.0);
    for (char c = ' '; c <= '~'; ++c) {
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char(c)), width) << "'" << c << "'";
    }
}

// Run by the CTest entries that give the start test a font set of its own
// (VELTRO_TEST_FONT_FAMILIES, comma-separated family prefixes): the set holds
// those families and no other, so the entry tests what its name says.
TEST(WindowFonts, TheFontSetHoldsTheFamiliesItNames) {
    // Without the variable the test is skipped, so it only judges a font set the test entry chose.
    const char* named = std::getenv("VELTRO_TEST_FONT_FAMILIES");
    if (named == nullptr) {
        GTEST_SKIP() << "the machine's own font set";
    }
    const QStringList prefixes = QString::fromUtf8(named).split(QLatin1Char(','));
    // Qt's names for fontconfig's generic families.
    const QStringList generic = {QStringLiteral("Monospace"), QStringLiteral("Sans Serif"),
                                 QStringLiteral("Serif")};
    std::vector<int> found(static_cast<size_t>(prefixes.size()), 0);
    for (const QString& family : QFontDatabase::families()) {
        // Generic aliases are skipped because they map to installed fonts rather than naming one.
        if (generic.contains(family)) {
            continue;
        }
        bool listed = false;
        // A family may match several prefixes and counts for each. Every family must match at
        // least one prefix, and every prefix needs at least one family.
        for (qsizetype i = 0; i < prefixes.size(); ++i) {
            if (family.startsWith(prefixes[i])) {
                listed = true;
                ++found[static_cast<size_t>(i)];
            }
        }
        EXPECT_TRUE(listed) << family.toStdString();
    }
    for (qsizetype i = 0; i < prefixes.size(); ++i) {
        EXPECT_GT(found[static_cast<size_t>(i)], 0)
            << prefixes[i].toStdString()
            << ": not installed (scripts/setup installs it; run cmake again after)";
    }
}

TEST(WindowStart, ShowsTheInitialRecordAndPollsTheBoard) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    Controls c(rig);

    // Before the worker has said anything.
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Veltro"));
    for (int i = 0; i < kTestCount; ++i) {
        SCOPED_TRACE(Name(i));
        EXPECT_EQ(c.checks[i]->text(), QString::fromStdString(Name(i)));
        EXPECT_TRUE(c.checks[i]->isChecked());
        EXPECT_FALSE(c.lamps[i]->Lit());
        EXPECT_EQ(c.lamps[i]->accessibleName(), LampName(i, "off"));
        EXPECT_EQ(c.bars[i]->value(), 0);
    }
    // -1 is the identifier shown until a run learns one.
    EXPECT_EQ(c.ccb.text(), QStringLiteral("-1"));
    EXPECT_TRUE(c.ccb.isReadOnly());
    EXPECT_TRUE(c.go.isEnabled());
    EXPECT_FALSE(c.save.isEnabled());
    // The poll timer runs from the start with a 500 ms period.
    EXPECT_TRUE(c.timer.isActive());
    EXPECT_EQ(c.timer.interval(), 500);
    EXPECT_EQ(c.info.Bytes(), "");
    EXPECT_EQ(c.output.Bytes(), "");
    EXPECT_TRUE(c.info.isReadOnly());
    EXPECT_TRUE(c.output.isReadOnly());
    ExpectFixedPitch(c.output);
    ExpectFixedPitch(c.info);
    // At the template's size, and free to grow from there.
    EXPECT_EQ(window.size(), window.minimumSize());
    EXPECT_GT(window.maximumWidth(), window.width());
    EXPECT_GT(window.maximumHeight(), window.height());

    // The timer's polls reach the worker, which finds the board's announce.
    EXPECT_EQ(c.detected.accessibleName(), QStringLiteral("ZAR detected: off"));
    ExpectDark(PaintedCentre(c.detected));
    // Both conditions are required, so the lamp is known to have been lit after the worker handled
    // a poll.
    ASSERT_TRUE(WaitUntil([&] { return window.PollsHandled() >= 1 && c.detected.Lit(); }));
    EXPECT_EQ(c.detected.accessibleName(), QStringLiteral("ZAR detected: on"));
    // Plainly lit: green, as a lamp that is on reads at a glance.
    const QColor lit = PaintedCentre(c.detected);
    // Green above 150 and red below 100 tell a green lamp from a red or dark one whatever the
    // exact shade.
    EXPECT_GT(lit.green(), 150) << lit.name().toStdString();
    EXPECT_LT(lit.red(), 100) << lit.name().toStdString();
    // The announce alone sets no identifier and leaves Save disabled.
    EXPECT_EQ(c.ccb.text(), QStringLiteral("-1"));
    EXPECT_FALSE(c.save.isEnabled());
    // Start-up raised no message box.
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

TEST(WindowStart, LaysOutInDialogUnitsOfItsFont) {
    // QApplication::setFont changes the font for the whole application, so the original is put
    // back at the end.
    const QFont original = QApplication::font();
    // Two point sizes: the layout, given in dialog units, must scale with the font.
    for (int points : {8, 16}) {
        SCOPED_TRACE(points);
        QFont font = original;
        font.setPointSize(points);
        QApplication::setFont(font);
        {
            WindowRig rig;
            CVeltroDlg& window = rig.Start();
            // Expected geometry is given in DialogUnits of the window's own font, so each point
            // size gets its own pixel values.
            const veltro::window::DialogUnits du(window.font());
            EXPECT_EQ(rig.Child<QWidget>("body").size(), du.Size(371, 154));
            EXPECT_EQ(window.width(), du.X(371));
            EXPECT_EQ(rig.Child<Lamp>("lamp1").geometry(), du.Rect(105, 40, 10, 10));
            EXPECT_EQ(rig.Child<TextPane>("Output").geometry(), du.Rect(245, 25, 110, 110));
            // No text is clipped and no two controls overlap.
            QWidget& body = rig.Child<QWidget>("body");
            std::vector<QWidget*> controls;
            // Only direct widget children of the body are compared.
            for (QObject* child : body.children()) {
                if (auto* w = qobject_cast<QWidget*>(child)) {
                    controls.push_back(w);
                }
            }
            // At least 25, so a layout that lost its controls cannot pass with nothing to check.
            ASSERT_GE(controls.size(), 25u);
            for (size_t i = 0; i < controls.size(); ++i) {
                QWidget* w = controls[i];
                const std::string name = w->objectName().toStdString() + "/" +
                                         w->property("text").toString().toStdString();
                EXPECT_TRUE(body.rect().contains(w->geometry())) << name;
                // Labels and buttons must be at least as wide as their size hint; that is how
                // clipped text is caught.
                if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) {
                    EXPECT_GE(w->width(), w->sizeHint().width()) << name;
                }
                // Each pair is compared once; any shared pixel counts as an overlap.
                for (size_t j = i + 1; j < controls.size(); ++j) {
                    EXPECT_FALSE(w->geometry().intersects(controls[j]->geometry()))
                        << name << " / " << controls[j]->objectName().toStdString();
                }
            }
        }
    }
    QApplication::setFont(original);
}

TEST(WindowStart, EnterAndEscDoNotCloseIt) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    // Each key goes once to the window and once to Go. On Go, Return and Enter are both sent as
    // Return, and Escape as itself.
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(&window, key);
        QTest::keyClick(&rig.Child<QPushButton>("Go"),
                        key == Qt::Key_Escape ? key : Qt::Key_Return);
    }
    // Lets any close or click the keys posted be handled before the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.Closing());
    // No key on Go started a run.
    EXPECT_FALSE(window.RunInProgress());
}

// ---- size ---------------------------------------------------------------------

QLabel& LabelWithText(QWidget& body, const char* text) {
    // findChildren searches the whole body, not only its direct children; a missing text throws,
    // so a renamed label fails loudly.
    for (QLabel* label : body.findChildren<QLabel*>()) {
        if (label->text() == QString::fromLatin1(text)) {
            return *label;
        }
    }
    throw std::runtime_error(std::string("no label ") + text);
}

// Direct widget children only, in child order, so one index names the same control before and
// after a resize.
std::vector<QWidget*> BodyControls(QWidget& body) {
    std::vector<QWidget*> controls;
    for (QObject* child : body.children()) {
        if (auto* w = qobject_cast<QWidget*>(child)) {
            controls.push_back(w);
        }
    }
    return controls;
}

TEST(WindowSize, InfoAndOutputGrowWithTheWindowAndNothingElseMoves) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    QWidget& body = rig.Child<QWidget>("body");
    QWidget& info = rig.Child<TextPane>("Info");
    QWidget& output = rig.Child<TextPane>("Output");
    QLabel& infoLabel = LabelWithText(body, "Info");
    QLabel& outputLabel = LabelWithText(body, "Output");
    const QSize start = window.size();
    const QSize startBody = body.size();
    const std::vector<QWidget*> controls = BodyControls(body);
    std::vector<QRect> before;
    for (QWidget* w : controls) {
        before.push_back(w->geometry());
    }
    const QRect info0 = info.geometry();
    const QRect output0 = output.geometry();
    // How far each label's centre sits from its pane's centre; after the resize it must stay
    // within a pixel of this.
    const int labelOffset0[] = {infoLabel.geometry().center().x() - info0.center().x(),
                                outputLabel.geometry().center().x() - output0.center().x()};

    // An odd width: the two panes share it as evenly as pixels allow.
    const QSize grow(301, 120);
    // Adds 301 by 120: the panes split 301 as 150 and 151 in some order, and each gains the full
    // 120 in height.
    window.resize(start + grow);
    // Waits until the body has taken the whole growth before measuring.
    ASSERT_TRUE(WaitUntil([&] { return body.size() == startBody + grow; }));

    EXPECT_EQ(info.geometry().topLeft(), info0.topLeft());
    EXPECT_EQ(info.height(), info0.height() + grow.height());
    EXPECT_EQ(output.height(), output0.height() + grow.height());
    // Together the panes take all the extra width, and their gains differ by at most one pixel.
    EXPECT_EQ(info.width() + output.width(), info0.width() + output0.width() + grow.width());
    EXPECT_LE(std::abs((info.width() - info0.width()) - (output.width() - output0.width())), 1);
    // The gap between the panes and the margins to the window's edges stay.
    EXPECT_EQ(output.x() - info.geometry().right(), output0.x() - info0.right());
    EXPECT_EQ(body.width() - output.geometry().right(), startBody.width() - output0.right());
    EXPECT_EQ(body.height() - output.geometry().bottom(), startBody.height() - output0.bottom());
    // Each label stays centred over its pane, within a pixel of rounding.
    EXPECT_NEAR(infoLabel.geometry().center().x() - info.geometry().center().x(), labelOffset0[0],
                1);
    EXPECT_NEAR(outputLabel.geometry().center().x() - output.geometry().center().x(),
                labelOffset0[1], 1);
    for (size_t i = 0; i < controls.size(); ++i) {
        QWidget* w = controls[i];
        const std::string name =
            w->objectName().toStdString() + "/" + w->property("text").toString().toStdString();
        EXPECT_TRUE(body.rect().contains(w->geometry())) << name;
        // Everything other than the panes and their labels stays exactly where it was; the labels
        // may only move sideways.
        if (w != &info && w != &output && w != &infoLabel && w != &outputLabel) {
            EXPECT_EQ(w->geometry(), before[i]) << name;
        } else if (w == &infoLabel || w == &outputLabel) {
            EXPECT_EQ(w->y(), before[i].y()) << name;
            EXPECT_EQ(w->height(), before[i].height()) << name;
        }
        for (size_t j = i + 1; j < controls.size(); ++j) {
            EXPECT_FALSE(w->geometry().intersects(controls[j]->geometry()))
                << name << " / " << controls[j]->objectName().toStdString();
        }
    }
    // Also writes a picture of the grown window for people to look at.
    SaveShot(window, "window-grown.png");

    // Never smaller than the template; back at its size, the template's
    // places again.
    window.resize(100, 100);
    ASSERT_TRUE(WaitUntil([&] { return body.size() == startBody; }));
    // 100 by 100 lies below the minimum, so the window is clamped to exactly its starting size.
    EXPECT_EQ(window.size(), start);
    for (size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(controls[i]->geometry(), before[i]) << controls[i]->objectName().toStdString();
    }
}

// Which size the window should open at: the stored one, the template's minimum, or the screen's
// available area.
enum class SizeAtStart { kStored, kTemplate, kScreen };

struct SizeCase {
    const char* name;
    const char* window;  // the profile's [Window] section
    SizeAtStart expect;
};

class WindowSizeRemembered : public ::testing::TestWithParam<SizeCase> {};

// The profile wraps the case's size lines in a leading comment, an unrelated section and a
// [Window] key the window does not use. All of these must survive the save at close.
TEST_P(WindowSizeRemembered, OpensAtTheProfilesSizeAndSavesItsOwnWithoutTouchingOtherKeys) {
    const SizeCase& tc = GetParam();
    WindowRig rig(veltro::sim::Scenario(),
                  std::string("; kept\r\n[Other]\r\nKey=1\r\n[Config]\r\nCCB_Port=PRIMARY\r\n"
                              "[Window]\r\nState=kept\r\n") +
                      tc.window);
    CVeltroDlg& window = rig.Start();
    switch (tc.expect) {
        case SizeAtStart::kStored:
            // The Remembered case's stored size, used exactly.
            EXPECT_EQ(window.size(), QSize(760, 430));
            break;
        case SizeAtStart::kTemplate:
            EXPECT_EQ(window.size(), window.minimumSize());
            break;
        case SizeAtStart::kScreen:
            ASSERT_NE(window.screen(), nullptr);
            // Sizes beyond the screen are cut to the screen's available size, not to the template.
            EXPECT_EQ(window.size(), window.screen()->availableSize());
            break;
    }
    // The body always spans the window's full width.
    EXPECT_EQ(rig.Child<QWidget>("body").width(), window.width());

    // A size the operator chose, 123 by 45 over the minimum; it is what the profile must record at
    // close.
    const QSize chosen = window.minimumSize() + QSize(123, 45);
    window.resize(chosen);
    ASSERT_TRUE(WaitUntil([&] { return rig.Child<QWidget>("body").width() == chosen.width(); }));
    window.close();
    // Closed() marks the end, by which time the profile has been written.
    ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));

    const platform::Profile saved(rig.profilePath);
    EXPECT_EQ(saved.GetString("Window", "Width", ""), std::to_string(chosen.width()));
    EXPECT_EQ(saved.GetString("Window", "Height", ""), std::to_string(chosen.height()));
    EXPECT_EQ(saved.GetString("Window", "State", ""), "kept");
    EXPECT_EQ(saved.GetString("Other", "Key", ""), "1");
    EXPECT_EQ(saved.GetString("Config", "CCB_Port", ""), "PRIMARY");
    // TCP/IP_Timeout=5000 is written although the profile never had the key.
    EXPECT_EQ(saved.GetString("Config", "TCP/IP_Timeout", ""), "5000");
    // rfind from position 0 tests that the file still begins with the comment line.
    EXPECT_EQ(ReadFile(rig.profilePath).rfind("; kept\r\n", 0), 0u);
}

// BelowTheTemplate and NotNumbers fall back to the template size; BeyondTheScreen is cut to the
// screen.
INSTANTIATE_TEST_SUITE_P(
    Profiles, WindowSizeRemembered,
    ::testing::Values(
        SizeCase{"Remembered", "Width=760\r\nHeight=430\r\n", SizeAtStart::kStored},
        SizeCase{"None", "", SizeAtStart::kTemplate},
        SizeCase{"BelowTheTemplate", "Width=100\r\nHeight=50\r\n", SizeAtStart::kTemplate},
        SizeCase{"NotNumbers", "Width=wide\r\nHeight=\r\n", SizeAtStart::kTemplate},
        SizeCase{"BeyondTheScreen", "Width=50000\r\nHeight=40000\r\n", SizeAtStart::kScreen}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// ---- "Go" and the refresh that ends a run ---------------------------------------

struct GoCase {
    const char* name;
    std::array<bool, 5> selected;
    bool saveAfter;  // the run learnt the identifier
    // The identifier text after the run: 1234 when the run learnt it, otherwise -1.
    const char* ccbAfter;
};

class WindowGo : public ::testing::TestWithParam<GoCase> {};

// Two rounds show that a finished run leaves the window ready to start another with the same
// selection.
TEST_P(WindowGo, DisablesTheControlsUntilTheClosingRefresh) {
    const GoCase& tc = GetParam();
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    for (int i = 0; i < kTestCount; ++i) {
        c.checks[i]->setChecked(tc.selected[i]);
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QTest::mouseClick(&c.go, Qt::LeftButton);
        // At once, before the worker has answered.
        EXPECT_TRUE(window.RunInProgress());
        EXPECT_FALSE(c.go.isEnabled());
        EXPECT_FALSE(c.save.isEnabled());
        // The poll timer is stopped for the run; the closing refresh restarts it with the same 500
        // ms.
        EXPECT_FALSE(c.timer.isActive());
        EXPECT_EQ(c.ccb.text(), QStringLiteral("-1"));
        // The selection is fixed for the run: a click on a box changes
        // nothing, so no lamp can end up beside a box that says otherwise.
        for (int i = 0; i < kTestCount; ++i) {
            EXPECT_FALSE(c.checks[i]->isEnabled()) << Name(i);
            // A real click on a disabled box must not toggle it.
            QTest::mouseClick(c.checks[i], Qt::LeftButton);
            EXPECT_EQ(c.checks[i]->isChecked(), tc.selected[i]) << Name(i);
        }

        // RunInProgress clears at the closing refresh, after which every control is enabled again.
        ASSERT_TRUE(WaitUntil([&] { return !window.RunInProgress(); }));
        for (int i = 0; i < kTestCount; ++i) {
            EXPECT_TRUE(c.checks[i]->isEnabled()) << Name(i);
        }
        EXPECT_TRUE(c.go.isEnabled());
        EXPECT_EQ(c.save.isEnabled(), tc.saveAfter);
        EXPECT_TRUE(c.timer.isActive());
        EXPECT_EQ(c.timer.interval(), 500);
        EXPECT_EQ(c.ccb.text(), QString::fromLatin1(tc.ccbAfter));
        for (int i = 0; i < kTestCount; ++i) {
            EXPECT_EQ(c.checks[i]->isChecked(), tc.selected[i]) << Name(i);
            // Only the selected tests light their lamps.
            EXPECT_EQ(c.lamps[i]->Lit(), tc.selected[i]) << Name(i);
        }
    }
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

// Only the case that selects the last test learns the identifier 1234 and enables Save.
INSTANTIATE_TEST_SUITE_P(
    Selections, WindowGo,
    ::testing::Values(GoCase{"CommAndTtcrx", {true, false, false, false, true}, true, "1234"},
                      GoCase{"CommOnly", {true, false, false, false, false}, false, "-1"},
                      GoCase{"CommAndBus", {true, false, false, true, false}, false, "-1"}),
    [](const ::testing::TestParamInfo<GoCase>& info) { return std::string(info.param.name); });

// Test 3 is unchecked before the board's announce makes the worker refresh. The refresh must keep
// the operator's choice, and the run must skip that test.
TEST(WindowSelection, ARefreshNeverTurnsBackABoxTheOperatorChanged) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    c.checks[3]->setChecked(false);
    // The board's announce makes the worker refresh while the box is off.
    ASSERT_TRUE(WaitUntil([&] { return c.detected.Lit(); }));
    EXPECT_FALSE(c.checks[3]->isChecked());
    ASSERT_TRUE(rig.RunAndWait());
    EXPECT_FALSE(c.lamps[3]->Lit());
    EXPECT_TRUE(c.lamps[4]->Lit());
    // The window's state, not only the box, holds test 3 as disabled.
    EXPECT_EQ(window.State().TestEnabled[3], 0);
}

// ---- whole runs -----------------------------------------------------------------

TEST(WindowRun, AHealthyBoardPassesEveryTest) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    ASSERT_TRUE(rig.RunAndWait());

    for (int i = 0; i < kTestCount; ++i) {
        SCOPED_TRACE(Name(i));
        EXPECT_TRUE(c.lamps[i]->Lit());
        EXPECT_EQ(c.lamps[i]->Color(), kColorGreen);
        EXPECT_EQ(c.lamps[i]->accessibleName(), LampName(i, "passed"));
        // Each bar ends at 100 for a passing test.
        EXPECT_EQ(c.bars[i]->value(), 100);
        const QColor centre = PaintedCentre(*c.lamps[i]);
        EXPECT_GT(centre.green(), 150);
        EXPECT_LT(centre.red(), 100);
    }
    EXPECT_EQ(c.ccb.text(), QStringLiteral("1234"));
    EXPECT_TRUE(c.save.isEnabled());
    // The panes show exactly the worker's texts.
    EXPECT_EQ(c.output.Bytes(), window.State().OutputText);
    EXPECT_EQ(c.output.toPlainText(), TextPane::ToDisplay(window.State().OutputText));
    EXPECT_NE(c.output.Bytes().find("\r\n"), std::string::npos);
    EXPECT_EQ(c.info.Bytes(), "");
    // The board's pauses (Comm and Pwr, 30 s) passed in virtual time.
    EXPECT_GE(rig.clock.SleptMs(), 30000);
    EXPECT_TRUE(rig.boxes.Boxes().empty());
    SaveShot(window, "window-healthy.png");
}

TEST(WindowRun, AFaultyBoardShowsRedLampsAndItsDiagnosisAndSavesItsReport) {
    veltro::sim::Scenario scenario;
    scenario.adcNoise[3] = 10;  // ADC/DAC
    scenario.fineDelay = 3;     // Bus
    WindowRig rig(scenario);
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    ASSERT_TRUE(rig.RunAndWait());

    // Under these faults tests 2 and 3 fail and the rest pass; the report must list the same
    // verdicts.
    const std::array<int, 5> verdicts = {1, 1, 0, 0, 1};
    for (int i = 0; i < kTestCount; ++i) {
        SCOPED_TRACE(Name(i));
        EXPECT_TRUE(c.lamps[i]->Lit());
        EXPECT_EQ(c.lamps[i]->Color(), verdicts[i] ? kColorGreen : kColorRed);
        EXPECT_EQ(c.lamps[i]->accessibleName(), LampName(i, verdicts[i] ? "passed" : "failed"));
        const QColor centre = PaintedCentre(*c.lamps[i]);
        // Red is bright exactly on failures, and green exactly on passes.
        EXPECT_EQ(centre.red() > 150, verdicts[i] == 0);
        EXPECT_EQ(centre.green() > 150, verdicts[i] == 1);
    }
    // The Info pane holds the worker's diagnosis byte for byte.
    EXPECT_FALSE(c.info.Bytes().empty());
    EXPECT_EQ(c.info.Bytes(), window.State().InfoText);
    EXPECT_EQ(c.ccb.text(), QStringLiteral("1234"));
    ASSERT_TRUE(c.save.isEnabled());
    SaveShot(window, "window-failing.png");

    // "Save": a longer file of the same name is replaced whole, not
    // overwritten in place.
    const std::string path = rig.dir.File("CCB_1234.txt");
    // 100000 bytes is far longer than the report, so any left-over tail would show if the save
    // wrote in place.
    WriteFile(path, std::string(100000, 'X'));
    QString proposed;
    // The chooser replaces the file dialog: it records the proposed name and returns the path to
    // write.
    window.SetSavePathChooser([&](QWidget*, const QString& name) {
        proposed = name;
        return QString::fromStdString(path);
    });
    // Saved twice to the same path; each save must leave exactly one report.
    for (int save = 0; save < 2; ++save) {
        QTest::mouseClick(&c.save, Qt::LeftButton);
        // The proposed name follows CCB_<identifier>.txt.
        EXPECT_EQ(proposed, QStringLiteral("CCB_1234.txt"));
        EXPECT_EQ(ReadFile(path), ExpectedReport(verdicts, c.output.Bytes()));
    }
    EXPECT_TRUE(c.save.isEnabled());
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

// ---- the report's failures ------------------------------------------------------

TEST(WindowReport, ACancelledDialogWritesNothing) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    QString proposed;
    window.SetSavePathChooser([&](QWidget*, const QString& name) {
        proposed = name;
        // An empty path means the operator cancelled.
        return QString();
    });
    window.OnSave();
    // With no run the identifier is -1, hence CCB_-1.txt.
    EXPECT_EQ(proposed, QStringLiteral("CCB_-1.txt"));
    EXPECT_TRUE(rig.boxes.Boxes().empty());
    // The profile and the history store beside it, nothing else.
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(rig.dir.Path())) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 is a prefix test, so history.db and files whose names start with
        // it are allowed.
        if (name != "veltro.ini" && name.rfind("history.db", 0) != 0) {
            others.push_back(name);
        }
    }
    EXPECT_EQ(others, std::vector<std::string>{});
}

TEST(WindowReport, BeforeAnyRunEveryVerdictIsZero) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    const std::string path = rig.dir.File("report.txt");
    window.SetSavePathChooser(
        [&](QWidget*, const QString&) { return QString::fromStdString(path); });
    window.OnSave();
    // With no run, the file is just the header, five zero verdicts and the blank lines.
    EXPECT_EQ(ReadFile(path), ExpectedReport({0, 0, 0, 0, 0}, ""));
}

struct UnwritableCase {
    const char* name;
    // Makes the obstacle in `dir`; returns the report path that must fail.
    std::string (*make)(const std::string& dir);
};

class WindowReportUnwritable : public ::testing::TestWithParam<UnwritableCase> {};

// Each case builds an obstacle that makes the report path unwritable; the save must raise one
// error box and change nothing else.
TEST_P(WindowReportUnwritable, IsAFileErrorNamingThePathAndTouchesNothing) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    const std::string path = GetParam().make(rig.dir.Path());
    window.SetSavePathChooser(
        [&](QWidget*, const QString&) { return QString::fromStdString(path); });
    window.OnSave();

    const auto boxes = rig.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // Exactly one box: OK with the stop icon, its text starting with "File error" and containing
    // the full path.
    EXPECT_EQ(boxes[0].flags, platform::kMbOk | platform::kMbIconStop);
    EXPECT_EQ(boxes[0].text.rfind("File error", 0), 0u) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find(path), std::string::npos) << boxes[0].text;
    // Nothing was left behind beside the obstacle.
    EXPECT_EQ(ReadFile(rig.dir.File("plain.txt")), "keep me");
    // CcbId stays -1: a failed save leaves the window's state as it was.
    EXPECT_EQ(window.State().CcbId, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WindowReportUnwritable,
    ::testing::Values(UnwritableCase{"UnderARegularFile",
                                     [](const std::string& dir) {
                                         // A lambda without captures converts to the plain
                                         // function pointer that `make` needs.
                                         WriteFile(dir + "/plain.txt", "keep me");
                                         // The path needs a folder named plain.txt, which is a
                                         // regular file, so the open fails.
                                         return dir + "/plain.txt/CCB_-1.txt";
                                     }},
                      UnwritableCase{"ADirectoryInItsPlace",
                                     [](const std::string& dir) {
                                         WriteFile(dir + "/plain.txt", "keep me");
                                         // The report's name already exists as a folder, so it
                                         // cannot be opened as a file. plain.txt is written here
                                         // too so that the shared check after the save has a file
                                         // to read.
                                         std::filesystem::create_directory(dir + "/CCB_-1.txt");
                                         return dir + "/CCB_-1.txt";
                                     }}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) {
        return std::string(info.param.name);
    });

// ---- settings ---------------------------------------------------------------------

TEST(WindowSettings, CancelChangesNothingAndOpensNothing) {
    // A non-default IDCCB and Baud show that a cancelled dialog keeps them.
    WindowRig rig(veltro::sim::Scenario(),
                  "[Config]\r\nCCB_Port=PRIMARY\r\nIDCCB=4464\r\nBaud=19200\r\n");
    CVeltroDlg& window = rig.Start();
    // Waits for the open from start-up, so later opens are counted from one.
    ASSERT_TRUE(WaitUntil([&] { return rig.OpenedKinds().size() == 1; }));
    const PortConfig before = window.Config();
    int shown = 0;
    // The runner replaces exec(): it edits the dialog and rejects it without a nested event loop.
    window.SetModalRunner([&](QDialog& dialog) {
        ++shown;
        auto* kind = dialog.findChild<QComboBox*>(QStringLiteral("ZarPort"));
        auto* host = dialog.findChild<QLineEdit*>(QStringLiteral("RemoteHost"));
        // The edits are made and then rejected, so none of them may reach Config.
        kind->setCurrentIndex(kPortTcp);
        host->setText(QStringLiteral("10.1.2.3"));
        dialog.reject();
        return dialog.result();
    });
    window.OnSettings();
    EXPECT_EQ(shown, 1);
    const PortConfig& after = window.Config();
    EXPECT_EQ(after.PortKind, before.PortKind);
    EXPECT_EQ(after.RemoteHost, before.RemoteHost);
    EXPECT_EQ(after.Baud, 19200u);
    EXPECT_EQ(after.IDCCB, 4464);
    // Give a wrongly posted open time to show up.
    QTest::qWait(200);
    // Still only the start-up open.
    EXPECT_EQ(rig.OpenedKinds().size(), 1u);
}

TEST(WindowSettings, ConfirmedSettingsReopenThePortKeepIdccbAndReachTheProfileAtClose) {
    WindowRig rig(veltro::sim::Scenario(), "[Config]\r\nCCB_Port=PRIMARY\r\nIDCCB=4464\r\n");
    CVeltroDlg& window = rig.Start();
    ASSERT_TRUE(WaitUntil([&] { return rig.OpenedKinds().size() == 1; }));

    struct Step {
        int kind;
        const char* host;
        const char* port;
        const char* timeout;
        char parity;
    };
    // Parity is not set in the dialog, so the expected values follow from the kind chosen.
    const Step steps[] = {{kPortTcpM5, "127.0.0.1", "4000", "1500", 'd'},
                          {kPortPrimary, "127.0.0.2", "4001", "1600", 'n'}};
    // One open from start-up is already counted.
    size_t opens = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.kind);
        window.SetModalRunner([&](QDialog& dialog) {
            dialog.findChild<QComboBox*>(QStringLiteral("ZarPort"))->setCurrentIndex(step.kind);
            dialog.findChild<QLineEdit*>(QStringLiteral("RemoteHost"))
                ->setText(QString::fromLatin1(step.host));
            dialog.findChild<QLineEdit*>(QStringLiteral("PortNum"))
                ->setText(QString::fromLatin1(step.port));
            dialog.findChild<QLineEdit*>(QStringLiteral("Timeout"))
                ->setText(QString::fromLatin1(step.timeout));
            dialog.accept();
            return dialog.result();
        });
        window.OnSettings();
        const PortConfig& config = window.Config();
        EXPECT_EQ(config.PortKind, step.kind);
        EXPECT_EQ(config.RemoteHost, step.host);
        EXPECT_EQ(std::to_string(config.RemotePort), step.port);
        EXPECT_EQ(std::to_string(config.TcpTimeout), step.timeout);
        EXPECT_EQ(config.Parity, step.parity);
        // IDCCB is not in the dialog and stays 4464 through both changes.
        EXPECT_EQ(config.IDCCB, 4464);
        ++opens;
        // Each confirmed change brings exactly one new open, of the chosen kind.
        ASSERT_TRUE(WaitUntil([&] { return rig.OpenedKinds().size() == opens; }));
        EXPECT_EQ(rig.OpenedKinds().back(), step.kind);
    }

    window.close();
    ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
    const std::string profile = ReadFile(rig.profilePath);
    // The profile holds the last step's values, the untouched IDCCB, and a default for every
    // serial key, such as Baud=38400.
    for (const char* line :
         {"CCB_Port=PRIMARY", "RemoteHost=127.0.0.2", "RemotePort=4001", "TCP/IP_Timeout=1600",
          "Parity=n", "IDCCB=4464", "Baud=38400", "StopBit=1.0", "Port=COM1:", "ByteSize=8",
          "RxBufSz=4096", "TxBufSz=512"}) {
        EXPECT_NE(profile.find(line), std::string::npos) << line << " in\n" << profile;
    }
}

TEST(WindowSettings, ConfirmedDuringARunTakeEffectAfterIt) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    ASSERT_TRUE(WaitUntil([&] { return rig.OpenedKinds().size() == 1; }));
    // Armed before the click, so the run's first reply read holds.
    rig.readGate.Arm();
    QTest::mouseClick(&c.go, Qt::LeftButton);
    ASSERT_TRUE(rig.readGate.WaitReached());

    // The menu stays usable during the run.
    EXPECT_TRUE(rig.Child<QAction>("settingsAction").isEnabled());
    window.SetModalRunner([&](QDialog& dialog) {
        dialog.findChild<QComboBox*>(QStringLiteral("ZarPort"))->setCurrentIndex(kPortTcpM5);
        dialog.accept();
        return dialog.result();
    });
    window.OnSettings();
    // Config changes at once, even during the run.
    EXPECT_EQ(window.Config().PortKind, kPortTcpM5);
    QTest::qWait(100);
    EXPECT_EQ(rig.OpenedKinds().size(), 1u);  // not while the run reads the port

    rig.readGate.Open();
    ASSERT_TRUE(WaitUntil([&] { return !window.RunInProgress(); }));
    for (int i = 0; i < kTestCount; ++i) {
        EXPECT_EQ(c.lamps[i]->accessibleName(), LampName(i, "passed"));
    }
    // The reopen with the new kind follows the end of the run.
    ASSERT_TRUE(WaitUntil([&] { return rig.OpenedKinds().size() == 2; }));
    EXPECT_EQ(rig.OpenedKinds().back(), kPortTcpM5);
}

// ---- "Invalid Process" ----------------------------------------------------------------

TEST(WindowWithoutWorker, SaysInvalidProcessOnceForEachCommandAndOnceForTheTimer) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start(/*createWorker=*/false);
    Controls c(rig);
    // Without a worker, each command shows "Invalid Process" instead of acting.
    ASSERT_FALSE(window.HasWorker());
    int shown = 0;
    // Counts any settings dialog; none may be shown without a worker.
    window.SetModalRunner([&](QDialog& dialog) {
        ++shown;
        return static_cast<int>(dialog.result());
    });

    QTest::mouseClick(&c.go, Qt::LeftButton);
    window.OnSettings();
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(c.go.isEnabled());
    EXPECT_EQ(c.ccb.text(), QStringLiteral("-1"));

    // The timer stops itself after showing its first box.
    ASSERT_TRUE(WaitUntil([&] { return !c.timer.isActive(); }));
    QTest::qWait(1200);  // two more periods: no second timer box
    const auto boxes = rig.boxes.Boxes();
    // Three boxes: one for Go, one for Settings and one from the timer.
    ASSERT_EQ(boxes.size(), 3u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.text, "Invalid Process");
        EXPECT_EQ(box.flags, platform::kMbOk | platform::kMbIconStop);
    }

    // Closing needs no worker and still saves the profile.
    window.close();
    // Closed at once, with no worker to wait for.
    EXPECT_TRUE(window.Closed());
    EXPECT_FALSE(window.isVisible());
    // The profile is written at close here too, including the default TCP/IP_Timeout.
    EXPECT_NE(ReadFile(rig.profilePath).find("TCP/IP_Timeout=5000"), std::string::npos);
}

// ---- "Connecting" ------------------------------------------------------------------

const char kTcpProfile[] =
    "[Config]\r\nCCB_Port=TCP_IP\r\nRemoteHost=127.0.0.1\r\nRemotePort=9\r\n";

// The four ways the "Connecting" notice goes away: the worker finishes the connect, or the
// operator uses Esc, Enter or the close box.
enum class CloseWay { kByTheWorker, kEsc, kEnter, kCloseBox };

class WindowConnecting : public ::testing::TestWithParam<CloseWay> {};

TEST_P(WindowConnecting, DisablesTheWindowUntilTheNoticeIsClosedEitherWay) {
    WindowRig rig(veltro::sim::Scenario(), kTcpProfile);
    // Armed before Start, so the first connect holds at the open gate and the notice stays up.
    rig.openGate.Arm();
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    CMessageDlg& notice = window.MessageDlg();
    auto& menu = *window.findChild<QMenuBar*>();

    ASSERT_TRUE(rig.openGate.WaitReached());
    ASSERT_TRUE(WaitUntil([&] { return notice.isVisible(); }));
    EXPECT_EQ(notice.Text(), QStringLiteral("Connecting"));
    EXPECT_EQ(notice.Style(), platform::kMbIconInformation);
    // While connecting, both the body and the menu bar are disabled.
    EXPECT_FALSE(c.body.isEnabled());
    EXPECT_FALSE(menu.isEnabled());

    switch (GetParam()) {
        case CloseWay::kByTheWorker:
            break;
        case CloseWay::kEsc:
            QTest::keyClick(&notice, Qt::Key_Escape);
            break;
        case CloseWay::kEnter:
            QTest::keyClick(&notice, Qt::Key_Return);
            break;
        case CloseWay::kCloseBox:
            notice.close();
            break;
    }
    if (GetParam() != CloseWay::kByTheWorker) {
        // The operator's way gives the window back at once.
        EXPECT_FALSE(notice.isVisible());
        EXPECT_TRUE(c.body.isEnabled());
        EXPECT_TRUE(menu.isEnabled());
    }
    // Releases the connect; in the operator cases the notice is already gone and must stay gone.
    rig.openGate.Open();
    // The open is over once the board's announce has been polled.
    ASSERT_TRUE(WaitUntil([&] { return c.detected.Lit(); }));
    EXPECT_FALSE(notice.isVisible());
    EXPECT_TRUE(c.body.isEnabled());
    EXPECT_TRUE(menu.isEnabled());
    EXPECT_TRUE(rig.boxes.Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowConnecting,
                         ::testing::Values(CloseWay::kByTheWorker, CloseWay::kEsc, CloseWay::kEnter,
                                           CloseWay::kCloseBox));

// ---- closing ---------------------------------------------------------------------------

TEST(WindowClose, WhileConnectingCancelsTheConnectAndSavesTheProfile) {
    // BoardLinePort::Open turns the stop into the operation-aborted error, and the window must
    // show no box for it.
    WindowRig rig(veltro::sim::Scenario(), kTcpProfile);
    rig.openGate.Arm();
    CVeltroDlg& window = rig.Start();
    ASSERT_TRUE(rig.openGate.WaitReached());
    ASSERT_TRUE(WaitUntil([&] { return window.MessageDlg().isVisible(); }));

    // The gate is never opened: only the stop request lets the connect end.
    window.close();
    ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.MessageDlg().isVisible());
    // The worker was stopped and removed as part of the close.
    EXPECT_FALSE(window.HasWorker());
    EXPECT_TRUE(rig.boxes.Boxes().empty());  // no question, no open-failure box
    const std::string profile = ReadFile(rig.profilePath);
    EXPECT_NE(profile.find("CCB_Port=TCP_IP"), std::string::npos) << profile;
    EXPECT_NE(profile.find("RemotePort=9"), std::string::npos) << profile;
}

TEST(WindowClose, RightAfterStartSavesEveryKeyAndEnds) {
    // With an empty profile, every key is written at close with its default, such as
    // CCB_Port=SECONDARY and IDCCB=65535.
    WindowRig rig(veltro::sim::Scenario(), "");
    CVeltroDlg& window = rig.Start();
    // The menu's exit action must close the window just as the window's own close does.
    rig.Child<QAction>("exitAction").trigger();
    ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
    const std::string profile = ReadFile(rig.profilePath);
    for (const char* key :
         {"CCB_Port=SECONDARY", "Baud=", "ByteSize=", "Parity=", "Port=", "RxBufSz=", "StopBit=",
          "TxBufSz=", "RemoteHost=", "RemotePort=", "IDCCB=65535", "TCP/IP_Timeout="}) {
        EXPECT_NE(profile.find(key), std::string::npos) << key;
    }
}

TEST(WindowClose, AProfileThatCannotBeSavedIsSaidAndTheWindowStillCloses) {
    WindowRig rig;
    WriteFile(rig.dir.File("plain"), "keep me");
    // Changed after the constructor wrote the profile at its first path, so the window now saves
    // under a regular file, where the save must fail.
    rig.profilePath = rig.dir.File("plain/veltro.ini");  // under a regular file
    CVeltroDlg& window = rig.Start();
    window.close();
    ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
    const auto boxes = rig.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // One warning box naming the path; the file in the way is unchanged and the worker is gone
    // anyway.
    EXPECT_EQ(boxes[0].flags, platform::kMbOk | platform::kMbIconWarning);
    EXPECT_NE(boxes[0].text.find(rig.profilePath), std::string::npos) << boxes[0].text;
    EXPECT_EQ(ReadFile(rig.dir.File("plain")), "keep me");
    EXPECT_FALSE(window.HasWorker());
}

class WindowCloseDuringRun : public ::testing::TestWithParam<int> {};

// No lets the held run finish and keeps the window; Yes stops the run and closes the window.
TEST_P(WindowCloseDuringRun, AsksAndStopsTheRunOnlyOnYes) {
    const int answer = GetParam();
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    rig.readGate.Arm();
    QTest::mouseClick(&c.go, Qt::LeftButton);
    // The worker is inside the run, waiting for a reply.
    ASSERT_TRUE(rig.readGate.WaitReached());

    // The recorder answers the close question with the queued value.
    rig.boxes.QueueAnswer(answer);
    window.close();
    auto boxes = rig.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].flags,
              platform::kMbYesNo | platform::kMbIconQuestion | veltro::window::kMbDefaultSecond);
    EXPECT_NE(boxes[0].text.find("run"), std::string::npos) << boxes[0].text;

    if (answer == platform::kIdNo) {
        ASSERT_NO_FATAL_FAILURE(ExpectHeldRunEndsWhole(rig, window, c));
        // Idle now: closing asks nothing more.
        window.close();
        ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
        // Still only the one box from the first close.
        EXPECT_EQ(rig.boxes.Boxes().size(), 1u);
    } else {
        EXPECT_TRUE(window.Closing());
        // The worker leaves the read on the stop request and ends the run at
        // its next stop point; the window keeps serving its refreshes.
        ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }));
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(window.HasWorker());
        const std::string& output = c.output.Bytes();
        // The output ends with the stop text.
        ASSERT_GE(output.size(), std::strlen(veltro::engine::kRunStoppedText));
        EXPECT_EQ(output.substr(output.size() - std::strlen(veltro::engine::kRunStoppedText)),
                  veltro::engine::kRunStoppedText);
        EXPECT_FALSE(c.lamps[0]->Lit());  // Comm never finished
        // Polling does not restart once a stopped run has closed the window.
        EXPECT_FALSE(c.timer.isActive());
        EXPECT_NE(ReadFile(rig.profilePath).find("CCB_Port=PRIMARY"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, WindowCloseDuringRun,
                         ::testing::Values(platform::kIdNo, platform::kIdYes),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == platform::kIdYes ? "Yes" : "No");
                         });

// How the question whether to stop the run goes without a Yes.
enum class QuestionEnd { kTheRunEnds, kEnter };

class WindowStopQuestion : public ::testing::TestWithParam<QuestionEnd> {};

// A BoxWatcher running inside the question's own modal loop reads its text and default button and
// then ends it in the way this case chooses.
TEST_P(WindowStopQuestion, DefaultsToNoAndGoesWhenTheRunEnds) {
    WindowRig rig;
    veltro::window::QtMessageBoxPresenter presenter;
    CVeltroDlg& window = rig.Start();
    Controls c(rig);
    rig.readGate.Arm();
    QTest::mouseClick(&c.go, Qt::LeftButton);
    ASSERT_TRUE(rig.readGate.WaitReached());

    QString text;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool late = false;
    BoxWatcher watcher([&](QMessageBox& box) {
        text = box.text();
        defaultButton = box.standardButton(box.defaultButton());
        // Scheduled first, so the bound is in place whichever way this case ends the question.
        ClickIfStillUp(box, QMessageBox::No, kWaitMs, [&] { late = true; });
        if (GetParam() == QuestionEnd::kEnter) {
            // Return presses the default button, which must be No.
            QTest::keyClick(&box, Qt::Key_Return);
        } else {
            // The run goes on to its end while the operator reads.
            rig.readGate.Open();
        }
    });
    // Returns once the question has gone.
    window.close();
    // text and defaultButton were read in the watcher before any answer.
    EXPECT_NE(text.indexOf(QStringLiteral("Stop the run")), -1) << text.toStdString();
    EXPECT_EQ(defaultButton, QMessageBox::No);
    EXPECT_FALSE(late) << "the question stayed up";
    // Either way, the run ended whole and the window stayed.
    ExpectHeldRunEndsWhole(rig, window, c);
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowStopQuestion,
                         ::testing::Values(QuestionEnd::kTheRunEnds, QuestionEnd::kEnter),
                         [](const ::testing::TestParamInfo<QuestionEnd>& info) {
                             return std::string(info.param == QuestionEnd::kEnter ? "Enter"
                                                                                  : "TheRunEnds");
                         });

TEST(WindowClose, FromOutsideAnswersTheBoxTheWorkerWaitsOnAndEnds) {
    veltro::sim::Scenario scenario;
    veltro::sim::Fault busy;  // every Status of the first try: "ZAR Busy"
    busy.count = 3;
    scenario.faults.push_back(busy);
    WindowRig rig(scenario);
    veltro::window::QtMessageBoxPresenter presenter;
    CVeltroDlg& window = rig.Start();

    QString text;
    bool late = false;
    BoxWatcher watcher([&](QMessageBox& box) {
        // Only the first box is handled; any later box is ignored.
        if (!text.isEmpty()) {
            return;
        }
        text = box.text();
        ClickIfStillUp(box, QMessageBox::Ok, kWaitMs, [&] { late = true; });
        // What SIGTERM does in the program.
        window.CloseWithoutAsking();
    });
    QTest::mouseClick(&rig.Child<QPushButton>("Go"), Qt::LeftButton);
    // Twice kWaitMs, so that even a close that waited for the late click at kWaitMs still finishes
    // and the late flag below reports it.
    ASSERT_TRUE(WaitUntil([&] { return window.Closed(); }, 2 * kWaitMs));
    EXPECT_TRUE(text.startsWith(QStringLiteral("ZAR Busy"))) << text.toStdString();
    EXPECT_FALSE(late) << "the close waited for someone to press OK";
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.HasWorker());
    EXPECT_NE(ReadFile(rig.profilePath).find("CCB_Port=PRIMARY"), std::string::npos);
}

TEST(WindowClose, ACloseFromOutsideWhileTheQuestionIsUpEndsTheWindow) {
    WindowRig rig;
    CVeltroDlg& window = rig.Start();
    rig.readGate.Arm();
    QTest::mouseClick(&rig.Child<QPushButton>("Go"), Qt::LeftButton);
    ASSERT_TRUE(rig.readGate.WaitReached());

    // While the operator looks at the question, the program is told to end
    // (SIGTERM); the operator then answers No.
    bool closedMeanwhile = false;
    // Nothing is shown. During the question the presenter asks for a close from outside, waits for
    // it to finish, then answers No.
    platform::SetMessageBoxPresenter([&](const std::string&, uint32_t) {
        window.CloseWithoutAsking();
        closedMeanwhile = WaitUntil([&] { return window.Closed(); });
        return static_cast<int>(platform::kIdNo);
    });
    window.close();
    // Reset to an empty presenter, so the lambda and its references to this test's locals are not
    // used afterwards.
    platform::SetMessageBoxPresenter({});
    // The window closed while its question was up, and the No that came afterwards did not bring
    // it back.
    ASSERT_TRUE(closedMeanwhile);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.HasWorker());
}

}  // namespace
