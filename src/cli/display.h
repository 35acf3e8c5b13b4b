// What veltro-run shows while a run goes: the transcript as it grows
// (stdout) and one progress row per selected test (stderr).
//
// Thread use: plain objects, used by whoever holds the terminal front end's
// lock.
#pragma once

#include <array>
#include <string>

#include "engine/test_state.h"

namespace veltro::cli {

// Bytes from the board, the gateway or a stored record, made safe to print:
// control bytes become \xNN (lower-case hex), so that none of them can move
// the cursor, clear the screen or set the window's title. CR, LF and TAB
// stay, and so does UTF-8 text, except a C1 control written in UTF-8
// (C2 80 to C2 9F), whose two bytes are escaped.
std::string EscapeControls(const std::string& text);

// Hands out the part of a growing text not yet shown, with CR LF turned into
// LF and control bytes escaped (EscapeControls) for the terminal. A text that no longer starts with
// what was shown (the panes were emptied for a new run or a detection) starts over.
class TranscriptStream {
  public:
    // With `wholeLines`, only up to the last LF: the live progress rows are
    // redrawn below the transcript, so they must start on a fresh line.
    std::string Take(const std::string& text, bool wholeLines);
    // Everything still held back (a partial last line, a trailing CR).
    std::string Rest();

  private:
    std::string shown_;  // the text as last seen
    size_t given_ = 0;   // bytes of shown_ handed out
};

// The progress rows. Live rows are redrawn in place with ANSI cursor moves;
// plain output is one line per verdict, for logs and pipes.
class ProgressView {
  public:
    explicit ProgressView(bool live) : live_(live) {}

    // The selected tests get rows; set before the first Update.
    void Select(const std::array<int, veltro::engine::kTestCount>& selected);
    // The record changed: what to write to redraw (live), or "" (plain).
    std::string Update(const TestState& state);
    // A test ended: the redraw (live) or its verdict line (plain).
    std::string Verdict(int test, bool passed);
    // A line shown below the rows while the port is being connected; empty
    // removes it.
    std::string SetNotice(const std::string& notice);

    // Live only: takes the rows off the screen so other text can be written
    // where they were, and puts them back.
    std::string Erase();
    std::string Draw();
    // Erase, then Draw.
    std::string Redraw();
    // Erase, `text`, Draw: text shown where the rows were, the rows below it.
    std::string Around(const std::string& text);

    // The text of one row, without colour or line end.
    static std::string RowText(int test, int progress, int verdict /* -1 none, 0 fail, 1 pass */);

  private:
    bool live_;
    std::array<int, veltro::engine::kTestCount> selected_{};
    std::array<int, veltro::engine::kTestCount> progress_{};
    std::array<int, veltro::engine::kTestCount> verdict_{-1, -1, -1, -1, -1};
    std::string notice_;
    int drawnLines_ = 0;
};

}  // namespace veltro::cli
