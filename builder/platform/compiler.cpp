/*
 * Locates the C++ compiler a build would use under a given environment and checks that it runs.
 * The first word of CXX is used when set, otherwise c++, g++ and clang++ are tried in turn. A name
 * with a slash is checked as a path; a bare name is searched only along that environment's PATH.
 * check_cxx_compiler then runs the compiler with --version under the same environment and sets a
 * user-facing sentence when it is missing or fails.
 */
#include "builder/platform/compiler.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

namespace builder::platform {

namespace {

// CMake's own order when CXX is not set.
const QStringList default_names{QStringLiteral("c++"), QStringLiteral("g++"),
                                QStringLiteral("clang++")};

QString cxx_word(const QProcessEnvironment& environment)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // CXX set to "  ccache g++ -O2" gives "ccache".
    return environment.value(QStringLiteral("CXX")).trimmed().section(blanks, 0, 0);
}

QString find_program(const QString& name, const QProcessEnvironment& environment)
{
    if (name.contains(QLatin1Char('/'))) {
        const QFileInfo file(name);
        // A relative path is resolved against the working folder, and only an executable regular
        // file is accepted.
        return file.isFile() && file.isExecutable() ? file.absoluteFilePath() : QString();
    }
    // Empty entries would mean the working folder, which a build does not
    // rely on; an empty list would make Qt search its own PATH instead.
    const QStringList folders =
        environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (folders.isEmpty())
        return {};
    return QStandardPaths::findExecutable(name, folders);
}

} // namespace

QString cxx_compiler(const QProcessEnvironment& environment)
{
    const QString named = cxx_word(environment);
    // When CXX names a program, only that program is looked for; the default names are not tried.
    if (!named.isEmpty())
        return find_program(named, environment);
    for (const QString& name : default_names) {
        if (const QString found = find_program(name, environment); !found.isEmpty())
            return found;
    }
    return {};
}

bool check_cxx_compiler(const QProcessEnvironment& environment, QString& error)
{
    const QString named = cxx_word(environment);
    const QString compiler = cxx_compiler(environment);
    if (compiler.isEmpty()) {
        error = named.isEmpty()
            ? QStringLiteral("The build needs a C++ compiler, and none of c++, g++ and clang++ "
                             "is on the search path. Install one (for example g++), then try again.")
            : QStringLiteral("The build needs the C++ compiler that CXX names (") + named
                + QStringLiteral("), and it cannot be found. Install it or change CXX, then try again.");
        return false;
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(compiler, {QStringLiteral("--version")});
    // The wait has no time limit; a compiler that cannot start, crashes or exits non-zero counts
    // as not running.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        error = QStringLiteral("The C++ compiler ") + compiler
            + QStringLiteral(" does not run. Repair or reinstall it, then try again.");
        return false;
    }
    return true;
}

} // namespace builder::platform
