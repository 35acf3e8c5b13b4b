// TextPane: a read-only pane for the worker's texts (CR LF line ends) in a
// fixed-pitch font, with both scroll bars. Text that grows is appended, not
// reloaded, and the pane follows its end unless the operator has scrolled
// away from it to read.
//
// Thread use: UI thread.
#pragma once

#include <QPlainTextEdit>
#include <string>

namespace veltro::window {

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
