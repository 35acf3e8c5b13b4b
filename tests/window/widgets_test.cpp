// The window's small pieces on their own: the lamp, the text panes, the
// "Connecting" notice and the message-box presenter.
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/test_state.h"
#include "platform/message_box.h"
#include "window/lamp.h"
#include "window/message_dlg.h"
#include "window/qt_message_box.h"
#include "window/text_pane.h"
#include "window_harness.h"

namespace {

namespace platform = veltro::platform;
using veltro::window::Lamp;
using veltro::window::TextPane;
using veltro::window::testing::BoxWatcher;
using veltro::window::testing::ClickIfStillUp;
using veltro::window::testing::kWaitMs;
using veltro::window::testing::WaitUntil;

// ---- Lamp -----------------------------------------------------------------------

struct LampCase {
    const char* name;
    Lamp::Kind kind;
    bool lit;
    // Passed to SetColor. The BlueHasRedInTheLowByte case draws 0xFF0000 as blue, so the low byte
    // is red and the high byte is blue.
    int32_t rgb;
    // Expected StateText, which also ends the accessible name.
    const char* state;
    QColor expected;  // painted at the centre (before the highlight)
};

// Each LampCase runs as its own named test through this fixture.
class LampPaint : public ::testing::TestWithParam<LampCase> {};

TEST_P(LampPaint, SaysAndDrawsItsStateAtAnySize) {
    const LampCase& tc = GetParam();
    Lamp lamp(QStringLiteral("Pwr"), tc.kind);
    lamp.SetColor(tc.rgb);
    lamp.SetLit(tc.lit);
    EXPECT_EQ(lamp.StateText(), QString::fromLatin1(tc.state));
    // The accessible name is the lamp's label, then ": ", then the state text, for example "Pwr:
    // passed".
    EXPECT_EQ(lamp.accessibleName(), QStringLiteral("Pwr: ") + QString::fromLatin1(tc.state));

    // Three sizes show that the face scales instead of being drawn at a fixed size.
    for (int side : {12, 48, 200}) {
        SCOPED_TRACE(side);
        lamp.resize(side, side);
        // grab renders the lamp at its current size, so the image width must equal the side just
        // set.
        const QImage image = lamp.grab().toImage();
        ASSERT_EQ(image.width(), side);
        const QColor centre = image.pixelColor(side / 2, side / 2);
        // The face's colour channels dominate as in the expected colour; a
        // dark lamp stays dark whatever its colour.
        for (int channel = 0; channel < 3; ++channel) {
            const int got = channel == 0   ? centre.red()
                            : channel == 1 ? centre.green()
                                           : centre.blue();
            const int want = channel == 0   ? tc.expected.red()
                             : channel == 1 ? tc.expected.green()
                                            : tc.expected.blue();
            // A tolerance of 90 per channel leaves room for shading, but it still tells full green
            // (0,255,0) apart from dark grey (0x30,0x30,0x30).
            EXPECT_NEAR(got, want, 90) << "channel " << channel;
        }
        // Outside the disc nothing is painted.
        EXPECT_EQ(image.pixelColor(0, 0).alpha() == 0 ||
                      image.pixelColor(0, 0) == lamp.palette().color(QPalette::Window),
                  true);
    }
}

// A lit verdict lamp says "passed" for green and "failed" for red; any other colour says "on".
// Every unlit lamp says "off" and is drawn dark grey. A lit presence lamp is drawn green even with
// colour 0.
INSTANTIATE_TEST_SUITE_P(
    States, LampPaint,
    ::testing::Values(LampCase{"Green", Lamp::Kind::kVerdict, true, veltro::engine::kColorGreen,
                               "passed", QColor(0, 255, 0)},
                      LampCase{"Red", Lamp::Kind::kVerdict, true, veltro::engine::kColorRed,
                               "failed", QColor(255, 0, 0)},
                      LampCase{"BlueHasRedInTheLowByte", Lamp::Kind::kVerdict, true, 0xFF0000, "on",
                               QColor(0, 0, 255)},
                      LampCase{"DarkGreen", Lamp::Kind::kVerdict, false,
                               veltro::engine::kColorGreen, "off", QColor(0x30, 0x30, 0x30)},
                      LampCase{"DarkRed", Lamp::Kind::kVerdict, false, veltro::engine::kColorRed,
                               "off", QColor(0x30, 0x30, 0x30)},
                      LampCase{"PresenceLit", Lamp::Kind::kPresence, true,
                               veltro::engine::kColorGreen, "on", QColor(0, 255, 0)},
                      // The window never gives the presence lamp a colour.
                      LampCase{"PresenceLitWithoutAColour", Lamp::Kind::kPresence, true, 0, "on",
                               QColor(0, 255, 0)},
                      LampCase{"PresenceDark", Lamp::Kind::kPresence, false, 0, "off",
                               QColor(0x30, 0x30, 0x30)}),
    [](const ::testing::TestParamInfo<LampCase>& info) { return std::string(info.param.name); });

// ---- TextPane -----------------------------------------------------------------

TEST(TextPane, ShowsEveryLineEndAsOneLineBreak) {
    // CRLF, LF and a lone CR each become one "\n". The byte 0xE9 shows as U+00E9, which matches
    // Latin-1. Empty bytes give a null QString.
    const struct {
        std::string bytes;
        QString shown;
    } cases[] = {
        {"a\r\nb\r\n", QStringLiteral("a\nb\n")},
        {"a\nb", QStringLiteral("a\nb")},
        {"a\rb", QStringLiteral("a\nb")},
        {"a\r\n\r\nb", QStringLiteral("a\n\nb")},
        {"Vcc=4.98\r\n\xE9", QStringLiteral("Vcc=4.98\n\u00E9")},
        {"", QString()},
    };
    for (const auto& c : cases) {
        // The static ToDisplay and SetBytes on a pane must produce the same text.
        EXPECT_EQ(TextPane::ToDisplay(c.bytes), c.shown) << c.bytes;
        TextPane pane;
        pane.SetBytes(c.bytes);
        EXPECT_EQ(pane.toPlainText(), c.shown) << c.bytes;
    }
}

TEST(TextPane, AppendedTextKeepsTheLineBreaksRight) {
    // Each step grows the text; the shown text must equal a fresh load.
    const std::vector<std::string> steps = {"one\r", "one\r\ntwo", "one\r\ntwo\r\n",
                                            "one\r\ntwo\r\nthree", "new run\r\n"};
    TextPane pane;
    for (const auto& bytes : steps) {
        pane.SetBytes(bytes);
        EXPECT_EQ(pane.toPlainText(), TextPane::ToDisplay(bytes)) << bytes;
    }
}

std::string Lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        text += "line " + std::to_string(i) + "=" + std::string(static_cast<size_t>(i % 7), '#') +
                "\r\n";
    }
    return text;
}

TEST(TextPane, FollowsItsEndUnlessTheOperatorScrolledUp) {
    TextPane pane;
    pane.resize(200, 120);
    // The pane is shown at a small size so that 200 lines overflow it and the scroll bar gets a
    // non-zero range.
    pane.show();
    QScrollBar& bar = *pane.verticalScrollBar();

    std::string text = Lines(0, 200);
    pane.SetBytes(text);
    // Processing events lets the layout settle, so maximum() reflects the new text.
    QCoreApplication::processEvents();
    ASSERT_GT(bar.maximum(), 0);
    EXPECT_EQ(bar.value(), bar.maximum());

    text += Lines(200, 260);
    pane.SetBytes(text);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar.value(), bar.maximum());

    // Scrolled up to read: growth leaves the view where it is.
    bar.setValue(10);
    text += Lines(260, 300);
    const int maxBefore = bar.maximum();
    pane.SetBytes(text);
    QCoreApplication::processEvents();
    EXPECT_GT(bar.maximum(), maxBefore);
    EXPECT_EQ(bar.value(), 10);

    // The same text again changes nothing.
    pane.SetBytes(text);
    EXPECT_EQ(bar.value(), 10);
    EXPECT_EQ(pane.toPlainText(), TextPane::ToDisplay(text));
    EXPECT_EQ(pane.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(pane.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// ---- CMessageDlg ------------------------------------------------------------------

enum class Way { kClose, kEsc, kEnter, kTwice };

// Runs the close check once for each Way.
class MessageDlgClose : public ::testing::TestWithParam<Way> {};

TEST_P(MessageDlgClose, GivesTheOwnerBackWhicheverWayItIsClosed) {
    QWidget owner;
    owner.show();
    bool ownerEnabled = true;
    int changes = 0;
    // The callback receives the owner's new enabled state each time it changes; changes counts
    // those calls.
    CMessageDlg box(&owner, [&](bool enabled) {
        ownerEnabled = enabled;
        ++changes;
    });
    box.SetText(QStringLiteral("Connecting"));
    // Showing the notice disables the owner until it closes.
    box.Show(platform::kMbIconInformation);
    ASSERT_TRUE(box.isVisible());
    EXPECT_FALSE(ownerEnabled);
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Message"));
    EXPECT_EQ(box.findChild<QLabel*>(QStringLiteral("text"))->text(), QStringLiteral("Connecting"));

    switch (GetParam()) {
        case Way::kClose:
            box.close();
            break;
        case Way::kEsc:
            QTest::keyClick(&box, Qt::Key_Escape);
            break;
        case Way::kEnter:
            QTest::keyClick(&box, Qt::Key_Enter);
            break;
        case Way::kTwice:
            // The operator first, then the worker's late close.
            QTest::keyClick(&box, Qt::Key_Escape);
            box.close();
            break;
    }
    EXPECT_FALSE(box.isVisible());
    EXPECT_TRUE(ownerEnabled);
    // At least two calls are required, one to disable and one to enable. A second close may call
    // again, hence GE rather than EQ.
    EXPECT_GE(changes, 2);

    // It can be shown again.
    box.Show(platform::kMbIconInformation);
    EXPECT_TRUE(box.isVisible());
    EXPECT_FALSE(ownerEnabled);
    box.close();
    EXPECT_TRUE(ownerEnabled);
}

INSTANTIATE_TEST_SUITE_P(Ways, MessageDlgClose,
                         ::testing::Values(Way::kClose, Way::kEsc, Way::kEnter, Way::kTwice));

TEST(MessageDlg, DrawsTheIconItsStyleChoosesOrNone) {
    QWidget owner;
    // An empty callback: this test does not watch the owner.
    CMessageDlg box(&owner, {});
    // Styles 0x10, 0x20, 0x30 and 0x40 pick critical, question, warning and information, and the
    // added 0x01 in the fourth case does not change the pick. Styles 0x00 and 0x50 give a null
    // icon.
    const struct {
        int style;
        QStyle::StandardPixmap pixmap;
        bool none;
    } cases[] = {
        {0x10, QStyle::SP_MessageBoxCritical, false},
        {0x20, QStyle::SP_MessageBoxQuestion, false},
        {0x30, QStyle::SP_MessageBoxWarning, false},
        {0x40 | 0x01, QStyle::SP_MessageBoxInformation, false},
        {0x00, QStyle::SP_MessageBoxInformation, true},
        {0x50, QStyle::SP_MessageBoxInformation, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        const QIcon icon = CMessageDlg::IconFor(c.style, box);
        EXPECT_EQ(icon.isNull(), c.none);
        if (!c.none) {
            const QIcon expected = box.style()->standardIcon(c.pixmap, nullptr, &box);
            // QIcon has no equality operator, so the two icons are compared as rendered 32-pixel
            // images.
            EXPECT_EQ(icon.pixmap(32).toImage(), expected.pixmap(32).toImage());
        }
    }
    // Without an icon nothing is drawn where the icon would go.
    box.SetText(QString());
    box.Show(0);
    const QImage plain = box.grab().toImage();
    box.close();
    box.Show(platform::kMbIconStop);
    const QImage withIcon = box.grab().toImage();
    box.close();
    EXPECT_NE(plain.copy(10, 10, 32, 32), withIcon.copy(10, 10, 32, 32));
}

// ---- the presenter ----------------------------------------------------------------

// Presses `button` on the first message box that shows up, noting what it
// showed.
class BoxPresser {
  public:
    // The watcher callback acts on the first box only. It records the box's text, icon and
    // buttons, then clicks the requested button, which ends that box with that answer.
    explicit BoxPresser(QMessageBox::StandardButton button)
        : watcher_([this, button](QMessageBox& box) {
              if (pressed_) {
                  return;
              }
              pressed_ = true;
              text = box.text();
              icon = box.icon();
              for (QAbstractButton* b : box.buttons()) {
                  buttons.push_back(box.standardButton(b));
              }
              box.button(button)->click();
          }) {}
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<QMessageBox::StandardButton> buttons;

  private:
    bool pressed_ = false;
    // Declared last, so it is built after the fields its callback writes and destroyed before
    // them.
    BoxWatcher watcher_;
};

struct PresenterCase {
    const char* name;
    // Passed to ShowMessageBox; icon and buttons are what the resulting box must show.
    uint32_t flags;
    QMessageBox::Icon icon;
    std::vector<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton press;
    // The value ShowMessageBox must return once press is clicked.
    int answer;
};

class Presenter : public ::testing::TestWithParam<PresenterCase> {};

TEST_P(Presenter, ShowsAWorkerBoxOnTheUiThreadAndReturnsTheButton) {
    const PresenterCase& tc = GetParam();
    veltro::window::QtMessageBoxPresenter presenter;
    BoxPresser presser(tc.press);

    std::atomic<bool> done{false};
    int answer = 0;
    // The worker calls ShowMessageBox off the UI thread. The box must still appear where the
    // watcher on this thread can press it.
    std::thread worker([&] {
        answer = platform::ShowMessageBox("ZAR Busy\r\nPlease wait", tc.flags);
        done = true;
    });
    const bool ended = WaitUntil([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(answer, tc.answer);
    // The "\r\n" in the worker's text arrives as a single "\n".
    EXPECT_EQ(presser.text, QStringLiteral("ZAR Busy\nPlease wait"));
    EXPECT_EQ(presser.icon, tc.icon);
    EXPECT_EQ(presser.buttons, tc.buttons);
}

TEST_P(Presenter, ShowsAUiThreadBoxDirectly) {
    const PresenterCase& tc = GetParam();
    veltro::window::QtMessageBoxPresenter presenter;
    BoxPresser presser(tc.press);
    // Called on the UI thread, ShowMessageBox shows the box itself and returns the pressed
    // button's answer.
    EXPECT_EQ(platform::ShowMessageBox("Invalid Process", tc.flags), tc.answer);
    EXPECT_EQ(presser.text, QStringLiteral("Invalid Process"));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, Presenter,
    ::testing::Values(PresenterCase{"StopOk",
                                    platform::kMbOk | platform::kMbIconStop,
                                    QMessageBox::Critical,
                                    {QMessageBox::Ok},
                                    QMessageBox::Ok,
                                    platform::kIdOk},
                      PresenterCase{"PlainOk",
                                    platform::kMbOk,
                                    QMessageBox::NoIcon,
                                    {QMessageBox::Ok},
                                    QMessageBox::Ok,
                                    platform::kIdOk},
                      PresenterCase{"QuestionNo",
                                    platform::kMbYesNo | platform::kMbIconQuestion,
                                    QMessageBox::Question,
                                    {QMessageBox::Yes, QMessageBox::No},
                                    QMessageBox::No,
                                    platform::kIdNo},
                      PresenterCase{"QuestionYes",
                                    platform::kMbYesNo | platform::kMbIconQuestion,
                                    QMessageBox::Question,
                                    {QMessageBox::Yes, QMessageBox::No},
                                    QMessageBox::Yes,
                                    platform::kIdYes},
                      PresenterCase{"RetryCancel",
                                    platform::kMbRetryCancel | platform::kMbIconWarning,
                                    QMessageBox::Warning,
                                    {QMessageBox::Retry, QMessageBox::Cancel},
                                    QMessageBox::Cancel,
                                    platform::kIdCancel},
                      PresenterCase{"OkCancel",
                                    platform::kMbOkCancel | platform::kMbIconInformation,
                                    QMessageBox::Information,
                                    {QMessageBox::Ok, QMessageBox::Cancel},
                                    QMessageBox::Ok,
                                    platform::kIdOk}),
    [](const ::testing::TestParamInfo<PresenterCase>& info) {
        return std::string(info.param.name);
    });

// Enter presses the default button: the first, or the second when asked.
TEST(Presenter, EnterAnswersWithTheDefaultButton) {
    const struct {
        uint32_t flags;
        int answer;
    } cases[] = {
        {platform::kMbYesNo | platform::kMbIconQuestion, platform::kIdYes},
        {platform::kMbYesNo | platform::kMbIconQuestion | veltro::window::kMbDefaultSecond,
         platform::kIdNo},
        {platform::kMbOkCancel | veltro::window::kMbDefaultSecond, platform::kIdCancel},
        {platform::kMbOk | veltro::window::kMbDefaultSecond, platform::kIdOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        veltro::window::QtMessageBoxPresenter presenter;
        bool late = false;
        // After kWaitMs, ClickIfStillUp presses Ok and sets late if the box is still up. That
        // keeps the loop from hanging, while Return should have closed the box first.
        BoxWatcher watcher([&](QMessageBox& box) {
            ClickIfStillUp(box, QMessageBox::Ok, kWaitMs, [&] { late = true; });
            QTest::keyClick(&box, Qt::Key_Return);
        });
        // kMbDefaultSecond makes the second button the default. With a single Ok button, the
        // answer is still Ok.
        EXPECT_EQ(platform::ShowMessageBox("Stop?", c.flags), c.answer);
        EXPECT_FALSE(late);
    }
}

// Closing boxes from the program (a run that ended, a close from outside)
// answers each with its safe button, and whoever waits on one goes on.
struct CloseCase {
    const char* name;
    uint32_t flags;
    int answer;
};

class PresenterClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(PresenterClose, AnswersTheWorkersBoxWithItsSafeButton) {
    const CloseCase& tc = GetParam();
    // Each case runs with both DismissBoxes and CloseOpenBoxes, one per pass.
    for (bool dismiss : {false, true}) {
        SCOPED_TRACE(dismiss ? "DismissBoxes" : "CloseOpenBoxes");
        veltro::window::QtMessageBoxPresenter presenter;
        int shown = 0;
        bool late = false;
        BoxWatcher watcher([&](QMessageBox& box) {
            ++shown;
            // Only the second box reaches this point; it appears only after CloseOpenBoxes, and
            // clicking Ok answers it.
            if (shown > 1) {
                box.button(QMessageBox::Ok)->click();
                return;
            }
            // A fallback click if neither close call takes the box down; late then fails the case.
            ClickIfStillUp(box, QMessageBox::Ok, kWaitMs, [&] { late = true; });
            if (dismiss) {
                veltro::window::QtMessageBoxPresenter::DismissBoxes();
            } else {
                veltro::window::QtMessageBoxPresenter::CloseOpenBoxes();
            }
        });

        std::atomic<bool> done{false};
        int first = 0;
        int second = 0;
        std::thread worker([&] {
            first = platform::ShowMessageBox("ZAR Busy\r\nPlease wait", tc.flags);
            // After a dismissal nobody is asked again; otherwise the box shows.
            second = platform::ShowMessageBox("ZAR Busy\r\nPlease wait", platform::kMbOk);
            done = true;
        });
        const bool ended = WaitUntil([&] { return done.load(); });
        worker.join();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(late);
        EXPECT_EQ(first, tc.answer);
        EXPECT_EQ(second, platform::kIdOk);
        // After DismissBoxes the second call returns kIdOk without showing a box, so only one was
        // shown. After CloseOpenBoxes both boxes were shown.
        EXPECT_EQ(shown, dismiss ? 1 : 2);
    }
}

// The safe answers: OK alone gives Ok, OkCancel and RetryCancel give Cancel, and YesNo with the
// second button as default gives No.
INSTANTIATE_TEST_SUITE_P(
    Flags, PresenterClose,
    ::testing::Values(CloseCase{"Ok", platform::kMbOk | platform::kMbIconStop, platform::kIdOk},
                      CloseCase{"OkCancel", platform::kMbOkCancel, platform::kIdCancel},
                      CloseCase{"RetryCancel", platform::kMbRetryCancel, platform::kIdCancel},
                      CloseCase{"YesNo",
                                platform::kMbYesNo | platform::kMbIconQuestion |
                                    veltro::window::kMbDefaultSecond,
                                platform::kIdNo}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

}  // namespace
