// The CMake steps of a build: configuring a build folder, building it with
// progress, and the host tools of a cross build.
#include "builder/job.h"

#include "builder/folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace builder {

namespace {

QString cancelled_or(const std::atomic_bool& cancel, const QString& failure)
{
    return cancel.load() ? QStringLiteral("Cancelled") : failure;
}

} // namespace

// Removes the build folder when its CMakeCache.txt records another source folder. A folder without
// a cache, or a cache without CMAKE_HOME_DIRECTORY, is left alone.
void Job::reset_if_moved(const QString& dir)
{
    QFile cache(dir + QStringLiteral("/CMakeCache.txt"));
    if (!cache.open(QIODevice::ReadOnly))
        return;
    static const QRegularExpression home(QStringLiteral("^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = home.match(QString::fromUtf8(cache.readAll()));
    if (!match.hasMatch())
        return;
    // The cache file is closed before the folder holding it may be deleted.
    cache.close();
    // cleanPath evens out trailing slashes and "." parts, so "/src/" and "/src" count as the same
    // source.
    if (QDir::cleanPath(match.captured(1).trimmed()) == QDir::cleanPath(source))
        return;
    // CMake refuses a build folder made for another source folder.
    log(QStringLiteral("Sources moved: starting ") + dir + QStringLiteral(" again"));
    QDir(dir).removeRecursively();
}

bool Job::configure(const QString& dir, const QStringList& options, QString& error)
{
    reset_if_moved(dir);
    QStringList arguments{QStringLiteral("-S"), source,
                          QStringLiteral("-B"), dir,
                          QStringLiteral("-G"), QStringLiteral("Ninja"),
                          QStringLiteral("-DCMAKE_MAKE_PROGRAM=") + ninja,
                          QStringLiteral("-DCMAKE_BUILD_TYPE=Release")};
    arguments += options;
    // A non-zero exit after cancel is set is reported as "Cancelled" rather than as a configure
    // failure.
    if (run_process(cmake, arguments) != 0) {
        error = cancelled_or(cancel, QStringLiteral("Configuring the build failed."));
        return false;
    }
    return true;
}

bool Job::build(const QString& dir, const QStringList& targets, QString& error)
{
    QStringList arguments{QStringLiteral("--build"), dir, QStringLiteral("--target")};
    arguments += targets;
    arguments += {QStringLiteral("-j"), QString::number(jobs)};

    const Estimate e = estimate_build(dir);
    // Only when a build phase exists. Its weight is the estimate spread over the parallel jobs, at
    // least 5. For example, fixed 10, file_work 100, steps 20 and 4 jobs give 10 + 130 / 4 = 42.5.
    // Clamping jobs to 1 avoids dividing by zero.
    if (phases.size() > phase_build) {
        phases[phase_build].weight
            = std::max(5.0, e.fixed + (e.file_work + e.steps * 1.5) / std::max(jobs, 1));
    }
    NinjaState state = NinjaState::from(e);
    report(QStringLiteral("Building ") + request.game.title);

    // Each output line of the build advances `state`, which on_ninja_line uses for progress.
    const int result = run_process(cmake, arguments,
                                   [&](const QString& line) { on_ninja_line(state, line); });
    if (result != 0) {
        error = cancelled_or(cancel, QStringLiteral("The build failed."));
        return false;
    }
    return true;
}

bool Job::build_host_tools(QString& error)
{
    const QString host = cache_dir() + QStringLiteral("/build/host");
    const QStringList options{QStringLiteral("-DTOSSVAULT_TOOLS_ONLY=ON"),
                              QStringLiteral("-DTOSSVAULT_SYSTEM_DEPS=OFF")};
    // A moved source tree deletes the host folder here, so the existence checks below then force a
    // fresh configure.
    reset_if_moved(host);
    if (!QFileInfo::exists(host + QStringLiteral("/host-tools/stonemill"))
        || !QFileInfo::exists(host + QStringLiteral("/build.ninja"))) {
        report(QStringLiteral("Preparing the build tools"));
        if (!configure(host, options, error))
            return false;
    }
    // No --target is given, so every target of the tools-only configuration is built, even when
    // configuring was skipped.
    const int result = run_process(cmake, {QStringLiteral("--build"), host,
                                           QStringLiteral("-j"), QString::number(jobs)});
    if (result != 0) {
        error = cancelled_or(cancel, QStringLiteral("Building the build tools failed."));
        return false;
    }
    // Set only after a successful build, so a failure leaves host_tools unchanged.
    host_tools = host + QStringLiteral("/host-tools");
    return true;
}

} // namespace builder
