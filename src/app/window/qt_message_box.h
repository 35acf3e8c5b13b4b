// The message-box presenter of the desktop program: every box of the system
// (the worker's open failure and busy boxes, the window's own) becomes a
// QMessageBox on the UI thread. A box asked for on another thread is shown
// through a blocking queued call, so that thread waits for the operator's
// answer as it would at a modal box of its own.
//
// Thread use: construct and destroy on the UI thread, while no other thread
// can show a box; the presenter it installs may be called from any thread.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <string>

namespace veltro::window {

class QtMessageBoxPresenter {
  public:
    QtMessageBoxPresenter();
    ~QtMessageBoxPresenter();
    QtMessageBoxPresenter(const QtMessageBoxPresenter&) = delete;
    QtMessageBoxPresenter& operator=(const QtMessageBoxPresenter&) = delete;

    // Shows one box on the calling (UI) thread; returns the button pressed.
    static int ShowOnUiThread(const std::string& text, uint32_t flags);

  private:
    QObject uiThreadContext_;
};

}  // namespace veltro::window
