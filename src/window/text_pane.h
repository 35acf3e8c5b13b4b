// TextPane: a read-only pane for the worker's texts (CR LF line ends) in a
// fixed-pitch font (PaneFont), with both scroll bars. Text that grows is
// appended, not reloaded, and the pane follows its end unless the operator
// has scrolled away from it to read.
//
// Thread use: UI thread.
#pragma once

#include <QFont>
#include <QPlainTextEdit>
#include <string>

namespace veltro::window {

// The panes' font: one that Qt itself takes as fixed-pitch, so that the
// transcript's columns line up on any font set. The system's fixed font when
// Qt says it is fixed-pitch (fontconfig may map "monospace" to a family Qt
// calls proportional, such as Noto Sans Mono); else DejaVu Sans Mono or
// Liberation Mono; else any family of the font set that is fixed-pitch; else
// the system's fixed font with the TypeWriter hint, the best left.
QFont PaneFont();

class TextPane : public QPlainTextEdit {
    Q_OBJECT

  public:
    explicit TextPane(QWidget* parent = nullptr);

    // Shows `bytes`; a no-op when they are what is shown already.
    void SetBytes(const std::string& bytes);
    const std::string& Bytes() const { return bytes_; }

    // The bytes as the pane shows them: every CR LF, lone CR or lone LF is
    // one line break; other bytes are Latin-1 characters.
    static QString ToDisplay(const std::string& bytes);

  private:
    std::string bytes_;
};

}  // namespace veltro::window
