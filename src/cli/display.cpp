/*
 * Prepares what the terminal front end writes. EscapeControls turns control bytes into \xNN text.
 * TranscriptStream keeps the last text it saw and how many of its bytes it has handed out, so each
 * Take returns only the new part. ProgressView keeps the progress and verdict of each test and the
 * number of rows it last drew. Erase uses that number to move the cursor back over the rows before
 * anything else is written, and Draw writes them again below.
 */
#include "cli/display.h"

#include <cstdio>

namespace veltro::cli {
namespace {

constexpr int kBarWidth = 20;

// Drops the CR of each CR LF that lies wholly inside [begin, end); a lone CR stays and is printed
// as it is.
std::string WithoutCr(const std::string& text, size_t begin, size_t end) {
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        if (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return EscapeControls(out);
}

// Lead byte of the two-byte UTF-8 form of U+0080 to U+00BF; followed by 0x80 to 0x9F it encodes a
// C1 control.
constexpr char kUtf8C1Lead = '\xC2';

bool IsC1Tail(unsigned char c) {
    return c >= 0x80 && c <= 0x9F;
}

// Example: 0x1B becomes the four characters \x1b.
void AppendEscaped(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

}  // namespace

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C0 controls other than TAB, LF and CR, and DEL.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            AppendEscaped(out, c);
        } else if (text[i] == kUtf8C1Lead && i + 1 < text.size() &&
                   IsC1Tail(static_cast<unsigned char>(text[i + 1]))) {
            AppendEscaped(out, c);
            AppendEscaped(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string TranscriptStream::Take(const std::string& text, bool wholeLines) {
    // Starts over when the text got shorter or its handed-out prefix changed, comparing against
    // the copy last seen.
    if (text.size() < given_ || text.compare(0, given_, shown_, 0, given_) != 0) {
        given_ = 0;
    }
    shown_ = text;
    size_t end = text.size();
    if (wholeLines) {
        const size_t lf = text.rfind('\n');
        // Example: given_ 0 and text "ab\ncd\nef" give end 6 and hand out "ab\ncd\n", holding
        // "ef". With no LF at or after given_, nothing is handed out.
        end = lf == std::string::npos || lf < given_ ? given_ : lf + 1;
    } else if (end > given_ && (text[end - 1] == '\r' || text[end - 1] == kUtf8C1Lead)) {
        // Its LF, or the rest of its character, may come with the next refresh.
        --end;
    }
    const std::string out = WithoutCr(text, given_, end);
    given_ = end;
    return out;
}

std::string TranscriptStream::Rest() {
    // Hands out the remaining bytes, including a held-back CR or lead byte.
    const std::string out = WithoutCr(shown_, given_, shown_.size());
    given_ = shown_.size();
    return out;
}

void ProgressView::Select(const std::array<int, veltro::engine::kTestCount>& selected) {
    selected_ = selected;
}

std::string ProgressView::RowText(int test, int progress, int verdict) {
    // Progress is clamped to 0 to 100; 47 fills 47*20/100 = 9 of the 20 cells.
    if (progress < 0) {
        progress = 0;
    }
    if (progress > 100) {
        progress = 100;
    }
    const int filled = progress * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    char row[96];
    std::snprintf(row, sizeof row, "%-8s [%s] %3d%%%s", veltro::engine::kTestNames[test],
                  bar.c_str(), progress,
                  verdict < 0 ? ""
                  : verdict   ? "  PASS"
                              : "  FAIL");
    return row;
}

std::string ProgressView::Update(const TestState& state) {
    bool changed = false;
    for (int i = 0; i < veltro::engine::kTestCount; ++i) {
        if (progress_[i] != state.Progress[i]) {
            progress_[i] = state.Progress[i];
            changed = true;
        }
    }
    // Progress is stored in both modes, but plain output reports only verdicts, so it returns
    // nothing here.
    if (!live_ || !changed) {
        return "";
    }
    return Redraw();
}

std::string ProgressView::Verdict(int test, bool passed) {
    // A test number out of range changes nothing and writes nothing.
    if (test < 0 || test >= veltro::engine::kTestCount) {
        return "";
    }
    verdict_[test] = passed ? 1 : 0;
    // A verdict fills the bar whatever progress was last reported.
    progress_[test] = 100;
    if (!live_) {
        char line[64];
        std::snprintf(line, sizeof line, "%-8s %s\n", veltro::engine::kTestNames[test],
                      passed ? "PASS" : "FAIL");
        return line;
    }
    return Redraw();
}

std::string ProgressView::SetNotice(const std::string& notice) {
    notice_ = notice;
    return live_ ? Redraw() : "";
}

std::string ProgressView::Erase() {
    if (!live_ || drawnLines_ == 0) {
        return "";
    }
    // Three drawn rows give ESC[3A (up three rows), CR (to column 0) and ESC[J (clear to the end
    // of the screen).
    const std::string out = "\x1b[" + std::to_string(drawnLines_) + "A\r\x1b[J";
    drawnLines_ = 0;
    return out;
}

std::string ProgressView::Redraw() {
    // Erase first: it forgets the rows that Draw then counts again.
    std::string out = Erase();
    out += Draw();
    return out;
}

std::string ProgressView::Around(const std::string& text) {
    std::string out = Erase();
    out += text;
    out += Draw();
    return out;
}

std::string ProgressView::Draw() {
    if (!live_) {
        return "";
    }
    std::string out;
    int lines = 0;
    for (int i = 0; i < veltro::engine::kTestCount; ++i) {
        if (!selected_[i]) {
            continue;
        }
        std::string row = RowText(i, progress_[i], -1);
        // ESC[2K clears the whole line first, so text left from a longer row cannot show through.
        out += "\x1b[2K" + row;
        if (verdict_[i] >= 0) {
            // The lamp: green or red.
            out += verdict_[i] ? "  \x1b[1;32mPASS\x1b[0m" : "  \x1b[1;31mFAIL\x1b[0m";
        }
        out += "\n";
        ++lines;
    }
    if (!notice_.empty()) {
        out += "\x1b[2K" + notice_ + "\n";
        ++lines;
    }
    // Counts the notice as well, so the next Erase moves up over every line written here.
    drawnLines_ = lines;
    return out;
}

}  // namespace veltro::cli
