/*
 * Holds the helpers that the end-to-end build-job tests share: running external programs and the
 * repository's tools, keeping HOME and the network away from the real ones, and driving a
 * builder::Job to its end. run_job is the core. It records every signal the job emits on the
 * calling thread, lets a callback cancel the job partway, and then waits until the job's worker
 * thread has ended and been deleted, because the job lives on run_job's stack. check_log compares
 * the recorded log lines with the log file the job writes. processes_below reads /proc, so it
 * works only where /proc exists.
 */
#include "pipeline_fixture.h"
#include "test_support.h"

#include "builder/catalogue.h"
#include "builder/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>

namespace fixture {

QString repo_dir()
{
    // The path comes from a macro, so it is fixed when this file is compiled.
    return QStringLiteral(TOSSVAULT_REPO_DIR);
}

bool run(const QString& program, const QStringList& arguments, QByteArray* output,
         const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The output is read after the wait, while all of it is still buffered. A process still
    // running after two minutes is left to QProcess's destructor, which kills it.
    const bool done = process.waitForFinished(120'000);
    const QByteArray out = process.readAll();
    if (output)
        *output = out;
    // A crash counts as a failure even when exitCode happens to read 0.
    if (!done || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "failed:"
                             << process.errorString() << "\n" << out;
        return false;
    }
    return true;
}

bool seed_tool_cache(const QString& cache)
{
    // Runs the repository's seeding script with the python3 found on PATH.
    return fixture::run(QStringLiteral("python3"),
                        {repo_dir() + QStringLiteral("/tools/seed-tool-cache"), cache});
}

bool make_sample_apk(const QString& game, const QString& path, const QStringList& extra_arguments)
{
    return fixture::run(QStringLiteral("python3"),
                        QStringList{repo_dir() + QStringLiteral("/tools/make-sample-apk"),
                                    QStringLiteral("--game"), game, QStringLiteral("-o"), path}
                            + extra_arguments);
}

builder::Game sample_game(const QString& id)
{
    // The catalogue is read afresh on each call. An unknown id gives a default-constructed Game
    // and a warning.
    const QList<builder::Game> games = builder::load_games(builder::source_dir());
    for (const builder::Game& game : games) {
        if (game.id == id)
            return game;
    }
    qWarning() << "no sample game" << id << "in" << builder::source_dir();
    return {};
}

void use_home(const QString& home)
{
    QDir().mkpath(home);
    // Only this process and the children it starts see the new HOME.
    qputenv("HOME", QFile::encodeName(home));
    // The Downloads folder comes from the XDG user folders below these.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qunsetenv("XDG_DOWNLOAD_DIR");
}

void refuse_network()
{
    // A port that was free a moment ago refuses connections.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    // From here on the proxy applies to every Qt network access in this process, not just the
    // job's.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
}

Outcome run_job(builder::Request request, const std::function<bool(const Progress&)>& cancel_when)
{
    Outcome outcome;
    // The job lives in this stack frame, which is why the function must not return while a worker
    // may still use it.
    builder::Job job(std::move(request));
    QEventLoop loop;
    QElapsedTimer clock;
    QElapsedTimer since_cancel;
    QMutex mutex;
    // The QPointer turns null once the worker's QThread is deleted, which is how the wait below
    // can tell that the deletion has happened.
    QPointer<QThread> worker;
    bool thread_seen = false;

    // Queued to this thread, as the window receives them.
    QObject::connect(&job, &builder::Job::progress, &loop,
                     [&](double fraction, const QString& status, qint64 eta) {
        const Progress p{fraction, status, eta};
        outcome.progress.append(p);
        outcome.signal_order.append(QStringLiteral("progress"));
        // cancel_when is asked only until the cancel flag is set. since_cancel starts at the first
        // true answer, so cancel_to_finished is measured from that moment.
        if (cancel_when && !job.cancel.load() && cancel_when(p)) {
            job.cancel = true;
            since_cancel.start();
        }
    });
    QObject::connect(&job, &builder::Job::log_line, &loop, [&](const QString& line) {
        outcome.lines.append(line);
        outcome.signal_order.append(QStringLiteral("log_line"));
    });
    QObject::connect(&job, &builder::Job::finished, &loop,
                     [&](bool ok, const QString& message, const QString& path) {
        // Converts milliseconds to seconds; for example, 1500 gives 1.5.
        outcome.seconds = double(clock.elapsed()) / 1000.0;
        if (since_cancel.isValid())
            outcome.cancel_to_finished = double(since_cancel.elapsed()) / 1000.0;
        // The finished signals are counted rather than flagged, so a second one shows up as
        // finished_count 2 and check_log fails on it.
        ++outcome.finished_count;
        outcome.ok = ok;
        outcome.message = message;
        outcome.result_path = path;
        outcome.signal_order.append(QStringLiteral("finished"));
        loop.quit();
    });
    // The worker thread, seen from inside: it is deleted once it has ended.
    QObject::connect(&job, &builder::Job::finished, &job, [&] {
        // A direct connection runs on the thread that emits finished, so currentThread is the
        // worker thread. The mutex is needed because the test thread reads these values while the
        // worker writes them.
        QMutexLocker lock(&mutex);
        worker = QThread::currentThread();
        thread_seen = true;
    }, Qt::DirectConnection);
    // Sent on this thread once the worker has returned, whether or not
    // `finished` ever came: from then on the job may go.
    bool worker_ended = false;
    // Using the loop as context makes this lambda run on the test thread.
    QObject::connect(&job, &builder::Job::worker_ended, &loop, [&] { worker_ended = true; });

    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The ten-minute cap makes the loop quit even if finished never arrives.
    limit.start(600'000);
    clock.start();
    job.start();
    loop.exec();

    const bool finished_in_time = outcome.finished_count == 1;
    // A run that did not end in time is cancelled; either way the job must
    // outlive its worker.
    if (!finished_in_time)
        job.cancel = true;
    QElapsedTimer wait;
    wait.start();
    for (;;) {
        {
            QMutexLocker lock(&mutex);
            // After a normal finish the wait also requires the worker's QThread to have been
            // deleted. After a timeout only worker_ended matters.
            if (worker_ended && (!finished_in_time || (thread_seen && worker.isNull())))
                break;
        }
        if (wait.elapsed() > 60'000)
            break;
        // Deferred deletions are sent explicitly, so a deleteLater posted to this thread takes
        // effect while waiting here outside any event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Going on would destroy the job under a worker still running on it.
    if (!worker_ended) {
        qFatal("the build job's worker thread was still running %lld ms after %s",
               qint64(wait.elapsed()), finished_in_time ? "the job finished" : "the job was cancelled");
    }
    if (finished_in_time) {
        QMutexLocker lock(&mutex);
        // The run counts as finished only when the worker thread was both seen and then deleted.
        outcome.finished = thread_seen && worker.isNull();
        if (!outcome.finished)
            qWarning("the worker thread had ended but was not deleted %lld ms after the job finished",
                     qint64(wait.elapsed()));
    }
    QCoreApplication::processEvents();  // signals queued after `finished`
    // The phases are read after the worker has ended, so nothing can still be writing them.
    outcome.phases = job.phases;
    return outcome;
}

void check_log(const Outcome& outcome, const QString& target, const QString& last_line)
{
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.finished_count, 1);
    const QStringList file = file_lines(builder::log_dir() + QStringLiteral("/last-build.log"));
    // Both sides are split on line feeds, so a single emitted message that contains line feeds
    // matches several lines of the file.
    QCOMPARE(file, outcome.lines.join(QLatin1Char('\n')).split(QLatin1Char('\n')));
    // The header line must hold a timestamp, two fields (the second in parentheses), the target,
    // and "N parallel jobs". Capture 3 is N, which is compared with builder::job_count.
    const QRegularExpression header(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d: (.+) \\((.+)\\), ")
        + QRegularExpression::escape(target) + QStringLiteral(", (\\d+) parallel jobs$"));
    const QRegularExpressionMatch match = header.match(file.first());
    QVERIFY2(match.hasMatch(), qPrintable(file.first()));
    QCOMPARE(match.captured(3).toInt(), builder::job_count());
    // When the last line is wrong, up to the last 40 lines are printed before the comparison
    // fails, so the failure shows its context.
    if (outcome.lines.last() != last_line) {
        // The end of the log tells why.
        qWarning().noquote() << outcome.lines.mid(std::max<qsizetype>(0, outcome.lines.size() - 40))
                                    .join(QLatin1Char('\n'));
    }
    QCOMPARE(outcome.lines.last(), last_line);
}

bool write_file(const QString& path, const QByteArray& bytes, bool executable)
{
    // The global write_file from test_support creates the folders. The execute bits are then added
    // to the permissions the file already has.
    if (!::write_file(path, bytes))
        return false;
    return !executable
        || QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner
                                           | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

QStringList file_lines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A trailing line feed would leave an empty last element after the split, so that element is
    // dropped. A file that cannot be opened gives the same empty list as an empty file.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QList<qint64> processes_below(const QString& folder)
{
    QList<qint64> found;
    // The canonical path is used because the cwd links in /proc hold resolved paths.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QByteArray root_bytes = QFile::encodeName(root);
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // Any /proc entry that is not a number is not a process.
        if (!numeric || pid == self)
            continue;
        const QString base = QStringLiteral("/proc/") + entry;
        // Zombies have only to be reaped; they run nothing.
        QFile stat_file(base + QStringLiteral("/stat"));
        if (stat_file.open(QIODevice::ReadOnly)) {
            const QByteArray stat = stat_file.readAll();
            // The state letter comes one space after the parenthesis that closes the command name.
            // lastIndexOf is used because the name itself may contain ')'.
            const qsizetype close = stat.lastIndexOf(')');
            if (close > 0 && stat.mid(close + 2, 1) == "Z")
                continue;
        }
        // symLinkTarget gives an empty string when the link cannot be read, as with another user's
        // process; then only the command line can match.
        const QString cwd = QFile::symLinkTarget(base + QStringLiteral("/cwd"));
        QFile cmdline(base + QStringLiteral("/cmdline"));
        const QByteArray command = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
        // The command line is a set of NUL-separated arguments, so contains finds the folder
        // inside any of them.
        if (cwd == root || cwd.startsWith(root + QLatin1Char('/')) || command.contains(root_bytes))
            found.append(pid);
    }
    return found;
}

} // namespace fixture
