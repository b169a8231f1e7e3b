#include "app/cli.h"

#include "builder/folders.h"
#include "builder/platform/interrupt.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

namespace builder {

namespace {

void write_to(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QString absolute_path(const QString &path, const QString &working_dir)
{
    return QDir(working_dir).absoluteFilePath(path);
}

// Runs the job to its end and returns the exit code that its result earns.
int run_job(Request request)
{
    // Everything the handlers touch is declared before the job, so it
    // outlives the job and with it every emission of its signals.
    ProgressLines lines;
    std::atomic<int> exit_code = 1;
    QPointer<QThread> worker;

    Job job(std::move(request), nullptr);

    // Direct connections: the handlers run on the worker thread at the moment
    // of the emission, so the lines appear in step with the build.
    QObject::connect(&job, &Job::progress, &job,
                     [&lines](double fraction, const QString &status, qint64 eta) {
                         const QString line = lines.line_for(fraction, status, eta);
                         if (line.isEmpty())
                             return;
                         write_to(stdout, line);
                         std::fflush(stdout);
                     },
                     Qt::DirectConnection);
    QObject::connect(&job, &Job::finished, &job,
                     [&](bool ok, const QString &message, const QString &) {
                         write_to(stdout, message + u'\n');
                         write_to(stdout, QStringLiteral("log: ") + job.log_path() + u'\n');
                         std::fflush(stdout);
                         exit_code = ok ? 0 : 1;
                         // The worker is alive while it emits; the main thread
                         // waits for it before the job goes away.
                         worker = QThread::currentThread();
                         request_quit();
                     },
                     Qt::DirectConnection);

    const platform::CancelOnInterrupt interrupt(&job.cancel);
    job.start();
    QCoreApplication::exec();

    // `finished` is emitted with the job as sender: the job must outlive the
    // worker's return from run(). A cleared pointer means the thread object
    // was already deleted, which happens only after the worker has ended.
    if (worker && worker != QThread::currentThread())
        worker->wait();
    // The thread object deletes itself later through the event loop, which
    // has ended; let that deletion happen now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return exit_code;
}

} // namespace

bool is_build_mode(int argc, const char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--build") == 0)
            return true;
    }
    return false;
}

std::optional<Request> parse_build_arguments(const QStringList &arguments,
                                             const QString &working_dir)
{
    Request request;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == u"--android") {
            request.android = true;
        } else if (argument == u"--switch") {
            request.nintendo_switch = true;
        } else if (argument == u"--build" || argument == u"--only" || argument == u"--mods") {
            // A value is whatever follows, even when it looks like an option.
            if (i + 1 >= arguments.size())
                return std::nullopt;
            const QString &value = arguments.at(++i);
            if (argument == u"--build") {
                request.apk = absolute_path(value, working_dir);
            } else if (argument == u"--only") {
                request.install = false;
                request.output = absolute_path(value, working_dir);
            } else {
                request.default_mods = false;
                if (value != u"none")
                    request.mods = value.split(u',', Qt::SkipEmptyParts);
            }
        } else {
            return std::nullopt;
        }
    }
    if (request.android && request.nintendo_switch)
        return std::nullopt;
    return request;
}

void complete_request(Request &request, const Game &game, const QString &working_dir)
{
    request.game = game;
    if (request.nintendo_switch) {
        request.install = false;
        if (request.output.isEmpty())
            request.output = working_dir + QStringLiteral("/tossvault-") + game.id
                + QStringLiteral(".nro");
    }
}

QString progress_line(int percent, const QString &status, qint64 eta)
{
    QString line = QString::number(percent).rightJustified(3, u' ') + QStringLiteral(" %  ")
        + status;
    if (eta >= 0)
        line += QStringLiteral("  (~") + QString::number(eta) + QStringLiteral(" s left)");
    return line + u'\n';
}

QString ProgressLines::line_for(double fraction, const QString &status, qint64 eta)
{
    const int percent = int(fraction * 100);
    if (percent == last_percent)
        return {};
    last_percent = percent;
    return progress_line(percent, status, eta);
}

void request_quit()
{
    // QCoreApplication::quit() is ignored while no loop runs; a queued call
    // waits in the event queue until the loop starts and then ends it.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); },
                              Qt::QueuedConnection);
}

int run_build_mode(int &argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tossvault-builder"));

    const QString working_dir = QDir::currentPath();
    std::optional<Request> request =
        parse_build_arguments(QCoreApplication::arguments(), working_dir);
    if (!request) {
        write_to(stderr, QString::fromLatin1(build_usage) + u'\n');
        return 2;
    }

    QString error;
    const std::optional<Game> game =
        identify_apk(request->apk, load_games(source_dir()), error);
    if (!game) {
        write_to(stderr, error + u'\n');
        return 1;
    }
    complete_request(*request, *game, working_dir);
    return run_job(std::move(*request));
}

} // namespace builder
