// Runs the folder functions from wherever a test copies this program, since
// they depend on the executable's own location.
//   folders_probe source | sdl3 | sync <cache folder>
#include "builder/folders.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    const QString command = args.value(1);
    if (command == QLatin1StringView("source")) {
        out << builder::source_dir() << '\n';
        return 0;
    }
    if (command == QLatin1StringView("sdl3")) {
        out << builder::sdl3_kit_dir() << '\n';
        return 0;
    }
    if (command == QLatin1StringView("sync") && args.size() == 3) {
        builder::set_cache_dir(args.at(2));
        QString error = QStringLiteral("untouched");
        const QString mirror = builder::sync_sources(error);
        out << mirror << '\n' << error << '\n';
        return mirror.isEmpty() ? 1 : 0;
    }
    return 2;
}
