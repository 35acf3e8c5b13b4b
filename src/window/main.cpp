// veltro: the desktop program. One window for the life of the process; its
// worker lives exactly as long as the window.
//
//   veltro [--profile FILE]
//
// SIGINT and SIGTERM close the window as its close box does (the run under
// way is stopped, the profile saved), so a terminal's Ctrl-C or a session's
// end never loses the settings. A message box that is up then takes its safe
// answer: nobody has to be there to press OK.
#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/profile.h"
#include "window/qt_message_box.h"
#include "window/veltro_dlg.h"

namespace {

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: veltro [--profile FILE]\n"
                 "  --profile FILE  read and save the settings in FILE instead of\n"
                 "                  $VELTRO_PROFILE or the user's veltro.ini\n");
}

// The write end of the pipe the signal handler wakes the UI thread through.
int g_signalWrite = -1;

void OnSignal(int /*signal*/) {
    const char byte = 1;
    // Nothing can be done about a full pipe: a close is already on its way.
    const ssize_t ignored = write(g_signalWrite, &byte, 1);
    (void)ignored;
}

// A pipe from the signal handler to the event loop.
class SignalPipe {
  public:
    SignalPipe() {
        if (pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_ = {-1, -1};
            return;
        }
        g_signalWrite = fds_[1];
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~SignalPipe() {
        if (fds_[0] >= 0) {
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            g_signalWrite = -1;
            close(fds_[0]);
            close(fds_[1]);
        }
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int ReadEnd() const { return fds_[0]; }
    void Drain() const {
        char buffer[16];
        while (read(fds_[0], buffer, sizeof buffer) > 0) {
        }
    }

  private:
    std::array<int, 2> fds_{{-1, -1}};
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);

    // Qt has taken its own options out of argv by now.
    std::string profile;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--profile") == 0 && i + 1 < argc) {
            profile = argv[++i];
        } else if (std::strncmp(arg, "--profile=", 10) == 0) {
            profile = arg + 10;
        } else {
            std::fprintf(stderr, "veltro: unexpected argument '%s'\n", arg);
            Usage(stderr);
            return 2;
        }
    }

    // Boxes of every thread go to the UI thread from here on; the presenter
    // outlives the window and so its worker.
    veltro::window::QtMessageBoxPresenter presenter;

    VeltroDlgOptions options;
    options.profilePath = veltro::platform::ResolveProfilePath(profile);
    CVeltroDlg window(std::move(options));

    SignalPipe signalPipe;
    std::unique_ptr<QSocketNotifier> notifier;
    if (signalPipe.ReadEnd() >= 0) {
        notifier = std::make_unique<QSocketNotifier>(signalPipe.ReadEnd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
            signalPipe.Drain();
            window.CloseWithoutAsking();
        });
    }

    window.show();
    app.exec();
    return 0;
}
