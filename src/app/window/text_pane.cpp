/*
 * Shows byte strings in a read-only, fixed-pitch Qt text pane with no wrapping and no undo.
 * ToDisplay maps every line end to one break and every other byte to its Latin-1 character.
 * SetBytes keeps the last bytes shown, appends only the new tail when the text has grown, and
 * keeps both scroll positions. The vertical position keeps following the end when it was at the
 * end.
 */
#include "app/window/text_pane.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextCursor>

namespace veltro::window {

TextPane::TextPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setUndoRedoEnabled(false);
}

QString TextPane::ToDisplay(const std::string& bytes) {
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // A CR swallows the LF after it, so CR LF, a lone CR and a lone LF each give one break.
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
            out.append(QChar('\n'));
        } else {
            out.append(QChar(static_cast<char16_t>(c)));
        }
    }
    return out;
}

void TextPane::SetBytes(const std::string& bytes) {
    // Unchanged bytes return early, leaving the scroll bars where the operator put them.
    if (bytes == bytes_) {
        return;
    }
    QScrollBar* vertical = verticalScrollBar();
    QScrollBar* horizontal = horizontalScrollBar();
    // Read before the text changes, because an insert raises the maximum and the pane would then
    // no longer count as being at the end.
    const bool followEnd = vertical->value() >= vertical->maximum();
    const int top = vertical->value();
    const int left = horizontal->value();

    // A tail is appended only when the old text cannot end in the middle of
    // a CR LF pair, which would turn one line break into two.
    const bool grows = !bytes_.empty() && bytes.size() > bytes_.size() &&
                       bytes.compare(0, bytes_.size(), bytes_) == 0 && bytes_.back() != '\r';
    // Example: old "a\r" and new "a\r\nb" fail the test; appending ToDisplay("\nb") would show two
    // breaks, so the whole text is reloaded instead.
    if (grows) {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(ToDisplay(bytes.substr(bytes_.size())));
    } else {
        setPlainText(ToDisplay(bytes));
    }
    bytes_ = bytes;

    // Restored after the text is replaced, since setPlainText moves the view back to the top.
    vertical->setValue(followEnd ? vertical->maximum() : top);
    horizontal->setValue(left);
}

}  // namespace veltro::window
