// The prepare request: identify every APK, build each game that is not up to
// date into its folder under the data root, then list the prepared games.
#include "app/machine.h"

#include "builder/folders.h"
#include "builder/job.h"
#include "builder/platform/interrupt.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <utility>

namespace builder {

namespace {

// The one game that takes extra data.
const QString extra_data_game = QStringLiteral("driftway2");

struct BuildResult {
    bool ok = false;
    QString message;  // failure text and the log's path; empty on success
};

// Builds one game, entry `index` of `count`, and waits for its worker. The
// game's progress is shown as its share of the whole run.
BuildResult run_build(Request request, int index, int count)
{
    Job job(std::move(request), nullptr);
    QEventLoop loop;
    BuildResult result;
    bool finished = false;
    int last_value = -1;
    QPointer<QThread> worker;

    // Connected first, so that it runs before the queued handler below is
    // posted: the main thread learns which thread to wait for before it can
    // leave the loop.
    QObject::connect(&job, &Job::finished, &job,
                     [&worker] { worker = QThread::currentThread(); }, Qt::DirectConnection);

    // The loop is the context: the handlers run queued on this thread.
    QObject::connect(&job, &Job::progress, &loop,
                     [&](double fraction, const QString &status, qint64) {
                         const int value =
                             int((fraction * (1.0 / count) + double(index) / count) * 1000);
                         if (value == last_value)
                             return;
                         last_value = value;
                         print_progress(status, value / 1000.0);
                     });
    QObject::connect(&job, &Job::finished, &loop,
                     [&](bool ok, const QString &message, const QString &) {
                         result.ok = ok;
                         if (!ok)
                             result.message = message + QStringLiteral("\nLog: ")
                                 + QDir::toNativeSeparators(job.log_path());
                         finished = true;
                         loop.quit();
                     });

    const platform::CancelOnInterrupt interrupt(&job.cancel);
    job.start();
    // A quit that came before the loop ran would be lost.
    if (!finished)
        loop.exec();

    // The job must outlive its worker's return from run(): the emission of
    // `finished` still reads the job. A cleared pointer means the thread
    // object is gone, which happens only after the worker has ended.
    if (worker && worker != QThread::currentThread())
        worker->wait();
    // The ended thread object deletes itself through this thread's event
    // queue, which no loop serves between two builds.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

bool up_to_date(const QString &executable, const QString &stamp, const QByteArray &expected)
{
    if (!QFileInfo::exists(executable))
        return false;
    QFile file(stamp);
    return file.open(QIODevice::ReadOnly) && file.readAll() == expected;
}

bool write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(content) != content.size())
        return false;
    return file.flush();
}

} // namespace

QByteArray build_stamp(const Game &game, const QString &assets)
{
    // One pass: a "%1" inside the digest or the argument stays as written.
    return QStringLiteral("%1\n%2\n%3\n")
        .arg(QString::fromLatin1(builder_version), game.sha256, assets)
        .toUtf8();
}

QStringList prepared_games(const QString &games)
{
    QStringList names;
    const QStringList folders = QDir(games).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : folders) {
        if (name.startsWith(u'.'))
            continue;
        if (QFileInfo::exists(games + u'/' + name + QStringLiteral("/build.txt")))
            names.append(name);
    }
    // A plain comparison of the names, whatever the locale says.
    std::sort(names.begin(), names.end());
    return names;
}

int prepare_games(const HatchrunArguments &arguments)
{
    if (arguments.apks.isEmpty()) {
        print_error(QStringLiteral("No APK was given (--apk=<file>)."));
        return hatchrun_usage_error;
    }

    const QDir working_dir = QDir::current();
    const QList<Game> catalogue = load_games(source_dir());

    // Everything is identified before anything is built, so that one refused
    // APK leaves the data root as it was.
    QList<Game> games;
    for (const QString &apk : arguments.apks) {
        QString error;
        // The path the build is handed, so that the check sees what the
        // build will see (a ";" in the working folder included).
        const std::optional<Game> game =
            identify_apk(working_dir.absoluteFilePath(apk), catalogue, error);
        if (!game) {
            print_error(QDir::toNativeSeparators(apk) + QStringLiteral(": ") + error);
            return hatchrun_failed;
        }
        games.append(*game);
    }

    QDir().mkpath(data_root() + QStringLiteral("/saves"));

    const int count = int(games.size());
    QSet<QString> seen;
    for (int i = 0; i < count; ++i) {
        const Game &game = games.at(i);
        if (seen.contains(game.id))
            continue;
        seen.insert(game.id);

        const QString folder = game_dir(game.id);
        const QString assets = game.id == extra_data_game ? arguments.assets : QString();
        const QString stamp = folder + QStringLiteral("/build.txt");
        const QString executable = folder + QStringLiteral("/tossvault-") + game.id;
        const QByteArray expected = build_stamp(game, assets);

        if (up_to_date(executable, stamp, expected)) {
            print_progress(game.title + QStringLiteral(" is already built"),
                           double(i) / count + 1.0 / count);
            continue;
        }

        // Until the build has succeeded the folder is not a prepared game.
        QFile::remove(stamp);

        Request request;
        request.apk = working_dir.absoluteFilePath(arguments.apks.at(i));
        request.game = game;
        request.default_mods = true;
        request.android = false;
        request.nintendo_switch = false;
        request.install = false;
        request.output = folder;
        request.folder_export = true;
        if (!assets.isEmpty())
            request.extra = working_dir.absoluteFilePath(assets);

        const BuildResult result = run_build(std::move(request), i, count);
        if (!result.ok) {
            print_error(result.message);
            return hatchrun_failed;
        }
        if (!write_file(stamp, expected)) {
            print_error(QStringLiteral("Cannot write ") + QDir::toNativeSeparators(stamp));
            return hatchrun_failed;
        }
    }

    const QString games_dir = data_root() + QStringLiteral("/games");
    const QString list = games_dir + QStringLiteral("/prepared.txt");
    const QStringList names = prepared_games(games_dir);
    const QByteArray content =
        names.isEmpty() ? QByteArray("\n") : (names.join(u'\n') + u'\n').toUtf8();
    if (!write_file(list, content)) {
        print_error(QStringLiteral("Cannot write ") + QDir::toNativeSeparators(list));
        return hatchrun_failed;
    }

    print_progress(QStringLiteral("Done"), 1);
    return hatchrun_done;
}

} // namespace builder
