// The last step of a build: the built game goes where the request asks.
#include "builder/job.h"

#include "builder/bundle.h"
#include "builder/platform/user_folders.h"

#include <QDir>
#include <QRegularExpression>

namespace builder {

namespace {

// The result is copied beside the destination and renamed over it, so a
// copy that fails (a missing output, a full disk) leaves the file the user
// already had instead of removing it first.
bool save_result(const QString& output, const QString& destination, QString& error)
{
    if (replace_file(output, destination))
        return true;
    // Any failure of replace_file is reported with the destination in native separators.
    error = QStringLiteral("Cannot write ") + QDir::toNativeSeparators(destination);
    return false;
}

} // namespace

bool Job::finish(QString& message, QString& path, QString& error)
{
    const Game& game = request.game;
    // The shared stem of every output: the Switch build appends .nro and the Android build .apk.
    const QString outputs = build_dir + QStringLiteral("/bin/tossvault-") + game.id;

    if (request.android)
        report(QStringLiteral("Finishing the Android package"));
    else if (request.install)
        report(QStringLiteral("Installing"));
    else
        report(QStringLiteral("Saving"));

    // Tested first, so it wins over android and install; it saves to request.output with no
    // fallback folder.
    if (request.nintendo_switch) {
        const QString destination = request.output;
        if (!save_result(outputs + QStringLiteral(".nro"), destination, error))
            return false;
        path = destination;
        message = QStringLiteral("The Nintendo Switch homebrew was saved:\n")
            + QDir::toNativeSeparators(destination)
            + QStringLiteral("\n\nCopy it into the folder switch on the SD card and start it "
                             "from the Homebrew Menu.");
        return true;
    }

    if (request.android) {
        const QString apk = outputs + QStringLiteral(".apk");
        if (request.install) {
            const QString adb = sdk + QStringLiteral("/platform-tools/adb");
            QStringList serials;
            // Keeps the first column of lines from adb devices whose second column is exactly
            // device, so offline or unauthorized entries are skipped.
            const auto on_adb_line = [&serials](const QString& line) {
                static const QRegularExpression blanks(QStringLiteral("\\s+"));
                const QStringList parts = line.split(blanks);
                if (parts.size() >= 2 && parts[1] == QStringLiteral("device"))
                    serials.append(parts[0]);
            };
            run_process(adb, {QStringLiteral("devices")}, on_adb_line);
            if (!serials.isEmpty()) {
                // With several devices connected, the first one listed is used.
                const QString serial = serials.first();
                report(QStringLiteral("Installing on ") + serial);
                // -r reinstalls over a copy already on the device.
                if (run_process(adb, {QStringLiteral("-s"), serial, QStringLiteral("install"),
                                      QStringLiteral("-r"), apk})
                    != 0) {
                    error = QStringLiteral("Installing on the device failed (see the log). An older "
                                           "version signed with another key has to be uninstalled "
                                           "first.");
                    return false;
                }
                message = game.title + QStringLiteral(" is installed on the Android device.");
                return true;
            }
        }
        // Reached when not installing or when no device was found, so an install request still
        // ends with a saved APK; an empty output falls back to the downloads folder under the
        // game's title.
        QString destination = request.output;
        if (destination.isEmpty())
            destination = downloads_dir() + QLatin1Char('/') + game.title + QStringLiteral(".apk");
        if (!save_result(apk, destination, error))
            return false;
        path = destination;
        message = (request.install
                       ? QStringLiteral("No Android device is connected, so the APK was saved:\n")
                       : QStringLiteral("The APK was saved:\n"))
            + QDir::toNativeSeparators(destination);
        return true;
    }

    // Hands the output stem and build_dir/games/<id> to whichever desktop step follows.
    const BuiltGame built{game, outputs, build_dir + QStringLiteral("/games/") + game.id};
    QString result;
    if (request.folder_export) {
        // export_folder returns a flag, so result becomes request.output only on success; install
        // and export_portable return the path, empty on failure.
        if (export_folder(built, request.output, error))
            result = request.output;
    } else if (request.install) {
        result = install(built, error);
    } else {
        result = export_portable(built, request.output, error);
    }
    // An empty result means the chosen step failed and set error.
    if (result.isEmpty())
        return false;
    path = result;
    message = request.install
        ? game.title + QStringLiteral(" is installed in your Applications folder.")
        : QStringLiteral("The game was saved:\n") + QDir::toNativeSeparators(result);
    return true;
}

} // namespace builder
