#include "window/text_pane.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QScrollBar>
#include <QTextCursor>

namespace veltro::window {

namespace {

// `family` at the system fixed font's size, if Qt resolves it to a
// fixed-pitch font (a missing family resolves to some other one).
bool TryFamily(const QFont& system, const QString& family, QFont* out) {
    QFont font = system;
    font.setFamilies({family});
    if (!QFontInfo(font).fixedPitch()) {
        return false;
    }
    *out = font;
    return true;
}

}  // namespace

QFont PaneFont() {
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (QFontInfo(system).fixedPitch()) {
        return system;
    }
    QFont chosen;
    for (const char* family : {"DejaVu Sans Mono", "Liberation Mono"}) {
        if (TryFamily(system, QString::fromLatin1(family), &chosen)) {
            return chosen;
        }
    }
    // The database's flag alone is not enough: the generic "Monospace" has
    // it, yet resolves to whatever fontconfig maps it to.
    for (const QString& family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family) && TryFamily(system, family, &chosen)) {
            return chosen;
        }
    }
    chosen = system;
    chosen.setStyleHint(QFont::TypeWriter);
    chosen.setFixedPitch(true);
    return chosen;
}

TextPane::TextPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(PaneFont());
    setUndoRedoEnabled(false);
}

QString TextPane::ToDisplay(const std::string& bytes) {
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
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
    if (bytes == bytes_) {
        return;
    }
    QScrollBar* vertical = verticalScrollBar();
    QScrollBar* horizontal = horizontalScrollBar();
    const bool followEnd = vertical->value() >= vertical->maximum();
    const int top = vertical->value();
    const int left = horizontal->value();

    // A tail is appended only when the old text cannot end in the middle of
    // a CR LF pair, which would turn one line break into two.
    const bool grows = !bytes_.empty() && bytes.size() > bytes_.size() &&
                       bytes.compare(0, bytes_.size(), bytes_) == 0 && bytes_.back() != '\r';
    if (grows) {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(ToDisplay(bytes.substr(bytes_.size())));
    } else {
        setPlainText(ToDisplay(bytes));
    }
    bytes_ = bytes;

    vertical->setValue(followEnd ? vertical->maximum() : top);
    horizontal->setValue(left);
}

}  // namespace veltro::window
