// veltro: the desktop program. One window for the life of the process; its
// worker lives exactly as long as the window.
//
//   veltro [--profile FILE]
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/window/qt_message_box.h"
#include "app/window/veltro_dlg.h"
#include "platform/profile.h"

namespace {

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: veltro [--profile FILE]\n"
                 "  --profile FILE  read and save the settings in FILE instead of\n"
                 "                  $VELTRO_PROFILE or the user's veltro.ini\n");
}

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
    window.show();
    app.exec();
    return 0;
}
