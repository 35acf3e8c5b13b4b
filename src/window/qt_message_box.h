// The message-box presenter of the desktop program: every box of the system
// (the worker's open failure and busy boxes, the window's own) becomes a
// QMessageBox on the UI thread. A box asked for on another thread is shown
// through a blocking queued call, so that thread waits for the operator's
// answer as it would at a modal box of its own.
//
// A box's default button is its first, or its second with kMbDefaultSecond.
// Escape and the close box give its safe answer (OK, Cancel or No), as do
// CloseOpenBoxes and DismissBoxes.
//
// Thread use: construct and destroy on the UI thread, while no other thread
// can show a box; the presenter it installs may be called from any thread.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <string>

namespace veltro::window {

// With the other box flags: the second button is the default (Enter), as in
// a question whose first answer is the one that changes something.
constexpr uint32_t kMbDefaultSecond = 0x100;

class QtMessageBoxPresenter {
  public:
    QtMessageBoxPresenter();
    ~QtMessageBoxPresenter();
    QtMessageBoxPresenter(const QtMessageBoxPresenter&) = delete;
    QtMessageBoxPresenter& operator=(const QtMessageBoxPresenter&) = delete;

    // Shows one box on the calling (UI) thread; returns the button pressed.
    static int ShowOnUiThread(const std::string& text, uint32_t flags);

    // UI thread. Closes every box that is up, each with its safe answer;
    // whoever waits on one goes on with that answer.
    static void CloseOpenBoxes();
    // UI thread. As CloseOpenBoxes, and every box asked for from now on is
    // answered at once in the same way, its text going to stderr: the
    // program is ending and nobody may be there to press a button.
    static void DismissBoxes();

  private:
    QObject uiThreadContext_;
};

}  // namespace veltro::window
