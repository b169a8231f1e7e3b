// One whole build, in a fixed order, on a worker thread of its own.
#include "builder/job.h"

#include "builder/downloads.h"
#include "builder/folders.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace builder {

namespace {

// 5,000,000 bytes of download count as one expected second.
constexpr double bytes_per_second = 5'000'000.0;

// What a target changes in a build.
struct Target {
    QString name;    // as the log's header names it
    QString folder;  // below the cache's "/build"
    QString build_target;
};

// Game id "g" with android set builds in "android-arm64" the target "tossvault-g-apk"; with
// neither flag set the folder is "macos" and the target "tossvault-g".
Target target_of(const Request& request)
{
    const QString id = request.game.id;
    if (request.android)
        return {QStringLiteral("Android"), QStringLiteral("android-arm64"),
                QStringLiteral("tossvault-") + id + QStringLiteral("-apk")};
    if (request.nintendo_switch)
        return {QStringLiteral("Nintendo Switch"), QStringLiteral("switch"),
                QStringLiteral("tossvault-") + id + QStringLiteral("-nro")};
    return {QStringLiteral("this computer"), QStringLiteral("macos"),
            QStringLiteral("tossvault-") + id};
}

// Default mods give "default", a chosen list "a;b", and an empty chosen list "none".
QString mods_value(const Request& request)
{
    if (request.default_mods)
        return QStringLiteral("default");
    if (!request.mods.isEmpty())
        return request.mods.join(QLatin1Char(';'));
    return QStringLiteral("none");
}

} // namespace

void Job::start()
{
    // The worker thread runs run() once and deletes itself after it has finished.
    QThread* thread = QThread::create([this] { run(); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // QThread::finished comes from the worker after run() has returned; it
    // reaches the job queued, on the job's thread.
    connect(thread, &QThread::finished, this, &Job::worker_ended, Qt::QueuedConnection);
    thread->start(QThread::InheritPriority);
}

void Job::run()
{
    // The timer starts first, so every later report measures from the start of the build.
    timer.start();
    QDir().mkpath(cache_dir());
    QDir().mkpath(log_dir());

    log_file.setFileName(log_path());
    // A log that cannot be opened does not stop the build; log() then only emits lines.
    if (!log_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        Q_EMIT log_line(QStringLiteral("cannot write ") + log_file.fileName());

    jobs = job_count();
    const bool cross = request.android || request.nintendo_switch;
    const Target target = target_of(request);
    log(header_line(QDateTime::currentDateTime().toString(Qt::ISODate), request.game,
                    target.name, jobs));

    const QString build_root = cache_dir() + QStringLiteral("/build");
    // Weights are expected seconds: Build tools count only for cross builds, Configure is 25 when
    // the build root exists else 150, and Build's 900 is replaced once the folder is estimated.
    phases = {
        {QStringLiteral("Tools"), 1, 0},
        {QStringLiteral("Build tools"), cross ? 60.0 : 0.0, 0},
        {QStringLiteral("Configure"), QFileInfo::exists(build_root) ? 25.0 : 150.0, 0},
        {QStringLiteral("Build"), 900, 0},
        {QStringLiteral("Finish"), request.android ? 15.0 : 5.0, 0},
    };
    // A Switch build without devkitPro in the cache expects 24 more seconds of tool work.
    if (request.nintendo_switch
        && !QFileInfo::exists(cache_dir() + QStringLiteral("/tools/devkitpro")))
        phases[phase_tools].weight += 24;
    QList<Tool> tools{Tool::cmake, Tool::ninja, Tool::compiler};
    if (request.android)
        tools += {Tool::android_ndk, Tool::android_build_tools, Tool::android_platform,
                  Tool::android_platform_tools, Tool::java};
    // Each tool not yet cached adds its download time; 500,000,000 bytes add 100 s.
    for (Tool tool : std::as_const(tools)) {
        const Download* d = download_for(tool);
        if (d && cached(*d).isEmpty())
            phases[phase_tools].weight += double(d->size) / bytes_per_second;
    }

    QString error;
    QString message;
    QString result_path;
    // The lambda runs at once and returns false at the first failed step, leaving `error` as that
    // step set it.
    const auto succeeded = [&] {
        set_phase(phase_tools, 0);
        report(QStringLiteral("Preparing"));

        source = sync_sources(error);
        if (source.isEmpty())
            return false;
        bool ok = prepare_tools(error);
        if (cross && ok) {
            set_phase(phase_build_tools, 0);
            report(QStringLiteral("Preparing the build tools"));
            ok = build_host_tools(error);
        }
        if (!ok)
            return false;

        set_phase(phase_configure, 0);
        report(QStringLiteral("Preparing the build"));

        // The extra assets option is always passed, with an empty value unless the game is
        // driftway2.
        QStringList options{
            QStringLiteral("-DGAME_APKS=") + request.apk,
            QStringLiteral("-DTOSSVAULT_DEFAULT_MODS=") + mods_value(request),
            QStringLiteral("-DGAME_EXTRA_driftway2=")
                + (request.game.id == QStringLiteral("driftway2") ? request.extra : QString()),
        };
        if (request.android) {
            options += {
                QStringLiteral("-DCMAKE_TOOLCHAIN_FILE=") + ndk
                    + QStringLiteral("/build/cmake/android.toolchain.cmake"),
                QStringLiteral("-DANDROID_ABI=arm64-v8a"),
                QStringLiteral("-DANDROID_PLATFORM=android-24"),
                QStringLiteral("-DTOSSVAULT_HOST_TOOLS=") + host_tools,
                QStringLiteral("-DTOSSVAULT_ANDROID_SDK=") + sdk,
                QStringLiteral("-DTOSSVAULT_JDK=") + jdk,
                QStringLiteral("-DTOSSVAULT_ANDROID_KEYSTORE=") + data_dir()
                    + QStringLiteral("/android.keystore"),
            };
        } else if (request.nintendo_switch) {
            options += {
                QStringLiteral("-DCMAKE_TOOLCHAIN_FILE=") + source
                    + QStringLiteral("/cmake/toolchains/switch.cmake"),
                QStringLiteral("-DDEVKITPRO=") + devkit_root,
                QStringLiteral("-DTOSSVAULT_HOST_TOOLS=") + host_tools,
            };
        }
        build_dir = build_root + QLatin1Char('/') + target.folder;

        // This runs before the estimate, so the estimate reads the folder as reset_if_moved left
        // it.
        reset_if_moved(build_dir);
        const Estimate estimate = estimate_build(build_dir);
        log(todo_line(estimate));
        // Fixed 175, 20 steps and 1792 of file work with 8 jobs give 175 + (30 + 1792) / 8 =
        // 402.75.
        phases[phase_build].weight = std::max(
            5.0, estimate.fixed
                     + (double(estimate.steps) * 1.5 + estimate.file_work) / double(jobs));
        // An already configured folder expects a shorter configure.
        if (QFileInfo::exists(build_dir + QStringLiteral("/build.ninja")))
            phases[phase_configure].weight = 15;
        // An empty text keeps "Preparing the build" and publishes the new weights.
        report(QString());

        if (!configure(build_dir, options, error))
            return false;
        set_phase(phase_build, 0);
        if (!build(build_dir, {target.build_target}, error))
            return false;
        set_phase(phase_finish, 0);
        return finish(message, result_path, error);
    }();

    // Setting the last phase to 1 marks every phase complete, so the final report shows a fraction
    // of 1.
    if (succeeded) {
        set_phase(phase_finish, 1);
        report(QStringLiteral("Done"));
        log(message);
    } else {
        log(QStringLiteral("error: ") + error);
    }
    // The log is closed before `finished`, after which the job may be destroyed.
    log_file.close();
    // The last touch of the job: a front end may destroy it once this
    // emission has returned.
    Q_EMIT finished(succeeded, succeeded ? message : error, result_path);
}

} // namespace builder
