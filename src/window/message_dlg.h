// CMessageDlg: the small modeless box that shows one line ("Connecting")
// with an icon while the worker does something slow. While it is up the
// owner window's controls and menu are disabled; every way out (the
// worker's close, the close box, Enter, Esc) enables them again.
//
// Thread use: UI thread.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QString>
#include <functional>

class CMessageDlg : public QDialog {
    Q_OBJECT

  public:
    // `setOwnerEnabled` disables and enables the owner's controls; the box
    // itself is a window of `owner`.
    CMessageDlg(QWidget* owner, std::function<void(bool)> setOwnerEnabled);

    void SetText(const QString& text);
    QString Text() const { return text_.text(); }

    // Shows the box modeless with the icon that `style` (its 0xF0 bits, the
    // message-box icon flags) chooses, and disables the owner.
    void Show(int style);
    int Style() const { return style_; }
    // The icon drawn for a style, or none (null icon).
    static QIcon IconFor(int style, const QWidget& widget);

  protected:
    void done(int result) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void Hidden();

    std::function<void(bool)> setOwnerEnabled_;
    int style_ = 0;
    QLabel text_;
};
