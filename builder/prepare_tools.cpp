// The second step of a build: the pinned tools from the cache (fetched when
// missing), the compiler check, devkitPro for Switch builds, and the
// environment of every build step.
#include "builder/job.h"

#include "builder/devkitpro.h"
#include "builder/downloads.h"
#include "builder/folders.h"
#include "builder/platform/compiler.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace builder {

namespace {

// Execute permission for every class, added to the cached ninja so that it can run.
constexpr QFileDevice::Permissions execute_all =
    QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// Queues a tool only when a download exists for it and no cached copy is found; a null Download is
// ignored here.
void append_if_missing(QList<const Download*>& pending, const Download* d)
{
    if (d && cached(*d).isEmpty())
        pending.append(d);
}

QString folder_of(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

} // namespace

// Sets cmake and ninja, the Android folders or devkit_root when the request needs them, and env,
// which run_process gives to every later step. Availability and the compiler are checked before
// any download, so an impossible build fails at once. Pending downloads are then fetched in the
// order queued, with progress measured over their total size.
bool Job::prepare_tools(QString& error)
{
    QList<const Download*> pending;

    const Download* cmake_d = download_for(Tool::cmake);
    const Download* ninja_d = download_for(Tool::ninja);
    // Every build needs CMake and Ninja. Without a download for this computer, the user has to
    // install them.
    if (!cmake_d || !ninja_d) {
        error = QStringLiteral("CMake 3.28 or newer and Ninja are needed; please install them.");
        return false;
    }
    append_if_missing(pending, cmake_d);
    append_if_missing(pending, ninja_d);

    const Download* ndk_d = nullptr;
    const Download* java_d = nullptr;
    if (request.android) {
        ndk_d = download_for(Tool::android_ndk);
        java_d = download_for(Tool::java);
        // Of these, only java and the NDK are required below; the other tools are queued when a
        // download exists and are otherwise passed over.
        for (Tool tool : {Tool::android_ndk, Tool::android_build_tools, Tool::android_platform,
                          Tool::android_platform_tools, Tool::java})
            append_if_missing(pending, download_for(tool));
        if (!java_d || !ndk_d) {
            error = QStringLiteral("Android builds are not available on this computer.");
            return false;
        }
    }

    if (request.nintendo_switch && !devkitpro_available()) {
        error = QStringLiteral("Nintendo Switch builds are not available on this computer "
                               "(devkitPro has no tools for it).");
        return false;
    }

    // Before any download: a build without a compiler would fail much later,
    // after the user waited for the tools.
    if (!platform::check_cxx_compiler(QProcessEnvironment::systemEnvironment(), error))
        return false;

    if (!pending.isEmpty()) {
        // Progress is counted in bytes over all pending downloads. For example, with 40 MB and 10
        // MB queued, 5 MB into the second gives (40 + 5) / 50 = 0.9.
        qint64 total = 0;
        for (const Download* d : std::as_const(pending))
            total += d->size;
        qint64 done = 0;
        for (const Download* d : std::as_const(pending)) {
            FetchContext context;
            context.cancel = &cancel;
            context.status = [this](const QString& line) { log(line); };
            context.progress = [this, d, &done, total](qint64 received, qint64) {
                // received is capped at the declared size, so a larger transfer cannot reach into
                // the next item's share. max with 1 avoids dividing by zero when every size is 0.
                const double fraction = double(done + std::min(received, d->size))
                                        / double(std::max<qint64>(total, 1));
                set_phase(phase_tools, fraction);
                report(QStringLiteral("Downloading ") + d->name + QStringLiteral(" (")
                       + format_size(done + received) + QStringLiteral(" of ")
                       + format_size(total) + QLatin1Char(')'));
            };
            report(QStringLiteral("Downloading ") + d->name);
            // An empty result from fetch ends preparation; whatever is already cached stays for
            // the next attempt.
            if (fetch(*d, context, error).isEmpty())
                return false;
            // done grows by the declared size, not by the bytes received, so it stays in step with
            // total.
            done += d->size;
        }
    }

    // Every tool is now in its folder. The folder is named, not asked of
    // cached() again: a marker that could not be written leaves the tool
    // usable for this build, and an empty answer would turn the paths below
    // into "/bin/cmake" and "/ninja" of the computer itself.
    const QString cmake_dir = tool_dir(*cmake_d);
    // A CMake.app bundle in the tool folder means the application-bundle layout, with cmake under
    // Contents/bin.
    cmake = QFileInfo::exists(cmake_dir + QStringLiteral("/CMake.app"))
        ? cmake_dir + QStringLiteral("/CMake.app/Contents/bin/cmake")
        : cmake_dir + QStringLiteral("/bin/cmake");

    if (request.nintendo_switch) {
        FetchContext context;
        context.cancel = &cancel;
        context.status = [this](const QString& line) { log(line); };
        context.progress = [this](qint64 received, qint64 expected) {
            report(QStringLiteral("Downloading devkitPro (") + format_size(received)
                   + QStringLiteral(" of ") + format_size(expected) + QLatin1Char(')'));
        };
        report(QStringLiteral("Checking devkitPro"));
        // devkitPro is fetched only after cmake is set, because fetch_devkitpro takes its path.
        devkit_root = fetch_devkitpro(cmake, context, error);
        if (devkit_root.isEmpty())
            return false;
    }

    ninja = tool_dir(*ninja_d) + QStringLiteral("/ninja");
    {
        QFile file(ninja);
        file.setPermissions(file.permissions() | execute_all);
    }

    if (request.android) {
        ndk = tool_dir(*ndk_d);
        sdk = cache_dir() + QStringLiteral("/tools/android-sdk");
        jdk = tool_dir(*java_d);
        // A JDK packed as a bundle keeps its home in Contents/Home, and JAVA_HOME and the bin
        // folder below must point there.
        if (QFileInfo::exists(jdk + QStringLiteral("/Contents/Home")))
            jdk += QStringLiteral("/Contents/Home");
    }

    env = QProcessEnvironment::systemEnvironment();
    // Ninja prints this before each status line: finished and total edges, for example "[12/340]
    // ".
    env.insert(QStringLiteral("NINJA_STATUS"), QStringLiteral("[%f/%t] "));
    QStringList search{folder_of(cmake), folder_of(ninja)};
    if (request.android) {
        search.append(jdk + QStringLiteral("/bin"));
        env.insert(QStringLiteral("JAVA_HOME"), jdk);
    }
    // The tool folders come first, so the cached cmake, ninja and java come before any copies on
    // the inherited PATH.
    QString path = search.join(QLatin1Char(':'));
    // An unset or empty inherited PATH adds no trailing colon, since an empty entry would put the
    // current folder on the search path.
    if (const QString inherited = env.value(QStringLiteral("PATH")); !inherited.isEmpty())
        path += QLatin1Char(':') + inherited;
    env.insert(QStringLiteral("PATH"), path);
    return true;
}

} // namespace builder
