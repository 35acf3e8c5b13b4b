/*
 * Turns platform box flags into a QMessageBox's icon and buttons and returns the platform id of
 * the button pressed. ShowOnUiThread builds and runs each box, keeping it in a process-wide list
 * while it runs. CloseOpenBoxes clicks each listed box's escape button, innermost first.
 * DismissBoxes also sets a flag so later requests return their default answer at once, with the
 * text going to stderr. The constructor installs a presenter that runs boxes directly on the UI
 * thread, or from another thread through a blocking queued call onto the context object's thread;
 * the destructor removes it.
 */
#include "window/qt_message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/message_box.h"

namespace veltro::window {

namespace {

// The 0xF0 bits choose the icon; an unknown value there shows none.
QMessageBox::Icon IconOf(uint32_t flags) {
    switch (flags & 0xF0) {
        case platform::kMbIconStop:
            return QMessageBox::Critical;
        case platform::kMbIconQuestion:
            return QMessageBox::Question;
        case platform::kMbIconWarning:
            return QMessageBox::Warning;
        case platform::kMbIconInformation:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

// The boxes ShowOnUiThread has up, innermost last. UI thread only.
struct UiBoxes {
    std::vector<QMessageBox*> open;
    // Set by DismissBoxes and cleared again by the presenter's constructor.
    bool dismissing = false;
};

UiBoxes& Boxes() {
    // A function-local static, created on first use and shared by every box.
    static UiBoxes boxes;
    return boxes;
}

// Keeps a box in the list for as long as it runs.
class OpenBox {
  public:
    explicit OpenBox(QMessageBox* box) : box_(box) { Boxes().open.push_back(box); }
    ~OpenBox() {
        auto& open = Boxes().open;
        // Erased by pointer, so a box leaves the list correctly whichever order the boxes end in.
        open.erase(std::remove(open.begin(), open.end(), box_), open.end());
    }
    OpenBox(const OpenBox&) = delete;
    OpenBox& operator=(const OpenBox&) = delete;

  private:
    QMessageBox* box_;
};

}  // namespace

int QtMessageBoxPresenter::ShowOnUiThread(const std::string& text, uint32_t flags) {
    if (Boxes().dismissing) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return platform::DefaultButton(flags);
    }
    // The text is read in the local 8-bit encoding, and CRLF pairs become single line breaks.
    QString shown = QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(IconOf(flags), QApplication::applicationName(), shown, QMessageBox::NoButton,
                    QApplication::activeWindow());
    struct Choice {
        QMessageBox::StandardButton button;
        int id;
    };
    static constexpr Choice kOk[] = {{QMessageBox::Ok, platform::kIdOk}};
    static constexpr Choice kOkCancel[] = {{QMessageBox::Ok, platform::kIdOk},
                                           {QMessageBox::Cancel, platform::kIdCancel}};
    static constexpr Choice kYesNo[] = {{QMessageBox::Yes, platform::kIdYes},
                                        {QMessageBox::No, platform::kIdNo}};
    static constexpr Choice kRetryCancel[] = {{QMessageBox::Retry, platform::kIdRetry},
                                              {QMessageBox::Cancel, platform::kIdCancel}};
    std::pair<const Choice*, const Choice*> choices;
    // The low four bits choose the buttons; any value not listed gets a single OK.
    switch (flags & 0x0F) {
        case platform::kMbOkCancel:
            choices = {std::begin(kOkCancel), std::end(kOkCancel)};
            break;
        case platform::kMbYesNo:
            choices = {std::begin(kYesNo), std::end(kYesNo)};
            break;
        case platform::kMbRetryCancel:
            choices = {std::begin(kRetryCancel), std::end(kRetryCancel)};
            break;
        default:
            choices = {std::begin(kOk), std::end(kOk)};
            break;
    }
    const Choice* const first = choices.first;
    // The escape button is the last choice: Cancel, No, or OK when OK stands alone.
    const Choice* const last = choices.second - 1;
    for (const Choice* choice = first; choice <= last; ++choice) {
        box.addButton(choice->button);
    }
    // The second button is made default only when there are two; kMbYesNo with kMbDefaultSecond
    // makes No the default, while kMbOk with it keeps OK.
    const bool second = (flags & kMbDefaultSecond) != 0 && first != last;
    box.setDefaultButton(second ? (first + 1)->button : first->button);
    // Closing the box without a button counts as its safe answer.
    box.setEscapeButton(last->button);
    // Registered after the buttons are set and before exec, so CloseOpenBoxes can find the box
    // during its nested loop; leaving scope removes it.
    const OpenBox open(&box);
    box.exec();
    // A pressed button that matches no choice falls through to DefaultButton(flags).
    const auto pressed = box.standardButton(box.clickedButton());
    for (const Choice* choice = first; choice <= last; ++choice) {
        if (choice->button == pressed) {
            return choice->id;
        }
    }
    return platform::DefaultButton(flags);
}

void QtMessageBoxPresenter::CloseOpenBoxes() {
    // Innermost first: an outer box's loop ends only after the inner one's.
    const std::vector<QMessageBox*> open = Boxes().open;
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        // A box without an escape button is skipped; every box ShowOnUiThread makes has one.
        if (QAbstractButton* safe = (*it)->escapeButton()) {
            safe->click();
        }
    }
}

void QtMessageBoxPresenter::DismissBoxes() {
    Boxes().dismissing = true;
    CloseOpenBoxes();
}

QtMessageBoxPresenter::QtMessageBoxPresenter() {
    // Clears the flag so that a new presenter shows boxes again after an earlier DismissBoxes.
    Boxes().dismissing = false;
    QObject* const context = &uiThreadContext_;
    platform::SetMessageBoxPresenter([context](const std::string& text, uint32_t flags) {
        // uiThreadContext_ belongs to the thread that built the presenter, which is the UI thread.
        if (QThread::currentThread() == context->thread()) {
            return ShowOnUiThread(text, flags);
        }
        // The answer starts as the default, which is returned if the queued call never runs.
        // Capturing locals by reference holds because the blocking connection waits until the
        // lambda has returned.
        int answer = platform::DefaultButton(flags);
        QMetaObject::invokeMethod(
            context, [&answer, &text, flags] { answer = ShowOnUiThread(text, flags); },
            Qt::BlockingQueuedConnection);
        return answer;
    });
}

QtMessageBoxPresenter::~QtMessageBoxPresenter() {
    // An empty function uninstalls the presenter, so no call reaches this object once it is gone.
    platform::SetMessageBoxPresenter({});
}

}  // namespace veltro::window
