/*
 * Shows a modeless busy box with wrapped text and an icon that a style value chooses, painted at
 * the top left. Show stores the style, disables the owner through the callback and shows the box.
 * done and an accepted closeEvent both call Hidden, which enables the owner again. With an empty
 * callback neither step touches the owner.
 */
#include "window/message_dlg.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>

#include "platform/message_box.h"
#include "window/dialog_units.h"

namespace {
// In pixels, not dialog units; the text label starts at dialog unit 42 to leave room for it.
constexpr int kIconSide = 32;
}

CMessageDlg::CMessageDlg(QWidget* owner, std::function<void(bool)> setOwnerEnabled)
    : QDialog(owner), setOwnerEnabled_(std::move(setOwnerEnabled)), text_(this) {
    setWindowTitle(QStringLiteral("Message"));
    setModal(false);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const veltro::window::DialogUnits du(font());
    setFixedSize(du.Size(216, 90));
    text_.setObjectName(QStringLiteral("text"));
    text_.setGeometry(du.Rect(42, 7, 167, 26));
    text_.setWordWrap(true);
    text_.setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void CMessageDlg::SetText(const QString& text) {
    text_.setText(text);
}

void CMessageDlg::Show(int style) {
    style_ = style;
    if (setOwnerEnabled_) {
        setOwnerEnabled_(false);
    }
    show();
    // Forces a repaint so that a new style's icon appears even when the box was already visible.
    update();
}

QIcon CMessageDlg::IconFor(int style, const QWidget& widget) {
    QStyle::StandardPixmap pixmap;
    // Only the 0xF0 bits choose the icon; any other value there gives a null icon, and paintEvent
    // then draws none.
    switch (style & 0xF0) {
        case veltro::platform::kMbIconStop:
            pixmap = QStyle::SP_MessageBoxCritical;
            break;
        case veltro::platform::kMbIconQuestion:
            pixmap = QStyle::SP_MessageBoxQuestion;
            break;
        case veltro::platform::kMbIconWarning:
            pixmap = QStyle::SP_MessageBoxWarning;
            break;
        case veltro::platform::kMbIconInformation:
            pixmap = QStyle::SP_MessageBoxInformation;
            break;
        default:
            return QIcon();
    }
    return widget.style()->standardIcon(pixmap, nullptr, &widget);
}

void CMessageDlg::Hidden() {
    if (setOwnerEnabled_) {
        setOwnerEnabled_(true);
    }
}

void CMessageDlg::done(int result) {
    QDialog::done(result);
    // accept from Enter and reject from Esc both end in done, so the owner is enabled again after
    // the base has hidden the box.
    Hidden();
}

void CMessageDlg::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    // Only an accepted close enables the owner; an ignored close leaves the box up and the owner
    // disabled.
    if (event->isAccepted()) {
        Hidden();
    }
}

void CMessageDlg::keyPressEvent(QKeyEvent* event) {
    // The box has no visible buttons; Enter still closes it, as Esc does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CMessageDlg::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    const QIcon icon = IconFor(style_, *this);
    if (icon.isNull()) {
        return;
    }
    QPainter painter(this);
    // Drawn at a fixed pixel place, after the base painting, so it sits over the dialog's
    // background.
    icon.paint(&painter, QRect(10, 10, kIconSide, kIconSide));
}
