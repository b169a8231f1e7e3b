// Entry point: chooses the front end from the raw command line before any
// application object exists, and runs the window mode itself.
#include "app/cli.h"
#include "app/look.h"
#include "app/machine.h"
#include "app/startup.h"
#include "app/window.h"
#include "builder/folders.h"

#include <QApplication>
#include <QIcon>

#include <optional>

namespace {

// The application look: Breeze style, KDE fonts and colour schemes.
void install_look(QApplication &application)
{
    builder::use_breeze(application);
}

// The main window, with the APK named on the command line opened once it is
// shown; the event loop runs until the window closes. An unpacked copy of
// the builder is finished off before the window goes.
int run_window(QApplication &application, const std::optional<QString> &apk)
{
    builder::Window window;
    window.show();
    if (apk)
        window.open_apk(*apk);
    const int code = application.exec();
    builder::finish_unpacked_app_removal();
    return code;
}

int run_window_mode(int &argc, char **argv)
{
    // Decided before QApplication exists: it consumes -style itself.
    const bool forced_style = builder::style_forced(argc, argv);

    QApplication application(argc, argv);
    if (!forced_style)
        install_look(application);

    // After the look, so nothing it does can override the identity.
    QApplication::setApplicationName(QStringLiteral("tossvault-builder"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tossvault Builder"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tossvault-builder"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/builder.svg")));

    return run_window(application, builder::apk_argument(QApplication::arguments()));
}

} // namespace

int main(int argc, char **argv)
{
    if (builder::is_build_mode(argc, argv))
        return builder::run_build_mode(argc, argv);

    // The outside launcher's machine interface: a non-GUI application, with
    // no look, fonts or window.
    if (builder::is_hatchrun_mode(argc, argv)) {
        QCoreApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("tossvault-builder"));
        return builder::run_hatchrun_mode();
    }

    return run_window_mode(argc, argv);
}
