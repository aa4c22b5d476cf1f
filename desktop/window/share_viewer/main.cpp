// The share viewer program: opens a share package for its recipient. It takes no argument, or the
// path of one package to preselect (what the desktop entry passes for the file it was opened for).
#include <QApplication>

#include <filesystem>
#include <optional>

#include "runtime/app_runtime.h"
#include "share_viewer/share_viewer.h"

int main(int argc, char** argv) {
    using namespace marvolane;
    install_crash_reporting();
    // Every file and message dialog is Qt's own.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName("app.marvolane.ShareViewer");
    std::optional<std::filesystem::path> package;
    if (argc > 1 && argv[1][0] != '\0') package = std::filesystem::absolute(argv[1]);
    ShareViewer viewer(share_viewer_language(), package);
    viewer.show();
    return app.exec();
}
