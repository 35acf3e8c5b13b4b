// The window tests share one QApplication; without a display they run on
// Qt's offscreen platform.
#include <QApplication>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Each window keeps its history beside its own temporary profile, never
    // in a store the environment names.
    unsetenv("VELTRO_DB");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("veltro"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
