// Whole builds for this computer, each a real job on its worker thread with
// the seeded tool cache and a sample APK: a failing configure, a cancel in
// the middle of the build, an installation into ~/Applications, a second
// build that only relinks (exported as a bundle), and an export as a plain
// folder. The builds share one cache, so each test leans on the ones before.
#include "builder/folders.h"
#include "builder/job.h"
#include "pipeline_fixture.h"
#include "../process_state.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using builder::Request;
using fixture::Outcome;

namespace {
const QString here = QStringLiteral("this computer");
}

class TestPipelineMacos : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void failing_configure_ends_the_log_with_the_error();
    void cancel_stops_the_build_promptly();
    void install_into_applications();
    void second_build_only_relinks();
    void export_as_plain_folder();

private:
    Request request() const;

    QTemporaryDir tmp;
    QString apk;
    QString home;
    double fresh_seconds = 0;
};

Request TestPipelineMacos::request() const
{
    Request r;
    r.apk = apk;
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    return r;
}

void TestPipelineMacos::initTestCase()
{
    QVERIFY(tmp.isValid());
    home = tmp.filePath(QStringLiteral("home"));
    fixture::use_home(home);
    fixture::refuse_network();
    builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    QVERIFY(fixture::seed_tool_cache(builder::cache_dir()));
    apk = tmp.filePath(QStringLiteral("driftway2.apk"));
    QVERIFY(fixture::make_sample_apk(QStringLiteral("driftway2"), apk));
}

void TestPipelineMacos::failing_configure_ends_the_log_with_the_error()
{
    // A build folder made by another generator for the same sources: CMake
    // refuses it, and the builder keeps it (the sources did not move).
    const QString build = builder::cache_dir() + QStringLiteral("/build/macos");
    QVERIFY(QDir().mkpath(build));
    QFile cache(build + QStringLiteral("/CMakeCache.txt"));
    QVERIFY(cache.open(QIODevice::WriteOnly));
    cache.write("CMAKE_HOME_DIRECTORY:INTERNAL=" + QFile::encodeName(builder::cache_dir())
                + "/source\nCMAKE_GENERATOR:INTERNAL=Unix Makefiles\n");
    cache.close();

    const Outcome outcome = fixture::run_job(request());
    CHECK_LOG(outcome, here, QStringLiteral("error: Configuring the build failed."));
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, QStringLiteral("Configuring the build failed."));
    QVERIFY(outcome.result_path.isEmpty());
    QVERIFY(outcome.lines.contains(QStringLiteral("To do: recompile, recompiled files to compile: 128")));
    QVERIFY(outcome.lines.filter(QRegularExpression(QStringLiteral("^\\$ .*/tools/cmake/bin/cmake -S "))).size() == 1);
    // No progress after the failure: the last one is the configure step's.
    QCOMPARE(outcome.progress.last().status, QStringLiteral("Preparing the build"));
    QCOMPARE(outcome.signal_order.last(), QStringLiteral("finished"));
    // A cache with a build folder but none configured for this target.
    QCOMPARE(outcome.phases[builder::phase_configure].weight, 25.0);
    QCOMPARE(outcome.phases[builder::phase_tools].weight, 1.0);  // every tool cached
    QCOMPARE(outcome.phases[builder::phase_build_tools].weight, 0.0);
    QVERIFY(QDir(build).removeRecursively());
}

void TestPipelineMacos::cancel_stops_the_build_promptly()
{
    // Another game in the same build folder, so that driftway2's own code
    // is still to do for the next test.
    const QString pebble = tmp.filePath(QStringLiteral("pebblecourt.apk"));
    QVERIFY(fixture::make_sample_apk(QStringLiteral("pebblecourt"), pebble));
    Request r;
    r.apk = pebble;
    r.game = fixture::sample_game(QStringLiteral("pebblecourt"));
    const Outcome outcome = fixture::run_job(std::move(r), [](const fixture::Progress& p) {
        return p.status == QStringLiteral("Compiling the recompiled code");
    });
    CHECK_LOG(outcome, here, QStringLiteral("error: Cancelled"));
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, QStringLiteral("Cancelled"));
    QVERIFY2(outcome.cancel_to_finished >= 0, "the build never reached the compiler");
    qInfo("cancel to finished: %.2f s", outcome.cancel_to_finished);
    // A tenth of a second is usual, and a busy machine has taken more than
    // three; only a cancel that is never noticed takes this long.
    QVERIFY2(outcome.cancel_to_finished < 60.0, qPrintable(QString::number(outcome.cancel_to_finished)));
    // Stopped in the middle, not at the end of the step: recompiled code is
    // still to compile.
    Request same_game;
    same_game.game = fixture::sample_game(QStringLiteral("pebblecourt"));
    const builder::Job probe(std::move(same_game));
    QVERIFY(probe.estimate_build(builder::cache_dir() + QStringLiteral("/build/macos")).files_left > 0);
    // What is left is already ending, and then goes.
    for (const qint64 pid : fixture::processes_below(tmp.path()))
        QVERIFY2(on_its_way_out(pid), qPrintable(QStringLiteral("process %1 runs on").arg(pid)));
    QTRY_VERIFY_WITH_TIMEOUT(fixture::processes_below(tmp.path()).isEmpty(), 60000);
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/Applications/Pebble Court.app")));
}

void TestPipelineMacos::install_into_applications()
{
    const Outcome outcome = fixture::run_job(request());
    fresh_seconds = outcome.seconds;
    qInfo("build for this computer: %.1f s", outcome.seconds);
    const QString message = QStringLiteral("Driftway 2 is installed in your Applications folder.");
    CHECK_LOG(outcome, here, message);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    QCOMPARE(outcome.message, message);
    const QString bundle = home + QStringLiteral("/Applications/Driftway 2.app");
    QCOMPARE(outcome.result_path, bundle);
    QVERIFY(outcome.lines.contains(QStringLiteral("To do: recompile, recompiled files to compile: 128")));
    QCOMPARE(outcome.phases[builder::phase_configure].weight, 15.0);

    // The last signals: complete progress, the message, then finished.
    const qsizetype n = outcome.signal_order.size();
    QVERIFY(n >= 3);
    QCOMPARE(outcome.signal_order.mid(n - 3),
             (QStringList{"progress", "log_line", "finished"}));
    QCOMPARE(outcome.progress.last().fraction, 1.0);
    QCOMPARE(outcome.progress.last().status, QStringLiteral("Done"));
    QCOMPARE(outcome.progress.last().eta, qint64(0));
    QCOMPARE(outcome.progress.first().status, QStringLiteral("Preparing"));
    for (qsizetype i = 1; i < outcome.progress.size(); ++i)
        QVERIFY(outcome.progress[i].fraction >= outcome.progress[i - 1].fraction - 1e-9);

    const QString contents = bundle + QStringLiteral("/Contents");
    const QFileInfo exe(contents + QStringLiteral("/MacOS/tossvault-driftway2"));
    QVERIFY(exe.isFile());
    QVERIFY(exe.permissions().testFlags(QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                        | QFileDevice::ExeOther));
    for (const char* entry : {"lib/libdriftway.so", "assets", "icon.png"})
        QVERIFY2(QFileInfo::exists(contents + QStringLiteral("/Resources/game/") + QLatin1String(entry)),
                 entry);
    QCOMPARE(fixture::file_lines(contents + QStringLiteral("/Info.plist")),
             (QStringList{
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                 "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
                 "<plist version=\"1.0\"><dict>",
                 "<key>CFBundleName</key><string>Driftway 2</string>",
                 "<key>CFBundleDisplayName</key><string>Driftway 2</string>",
                 "<key>CFBundleIdentifier</key><string>org.tossvault.tossvault-driftway2</string>",
                 "<key>CFBundleExecutable</key><string>tossvault-driftway2</string>",
                 "<key>CFBundleIconFile</key><string>icon</string>",
                 "<key>CFBundlePackageType</key><string>APPL</string>",
                 "<key>CFBundleShortVersionString</key><string>1.4.0</string>",
                 "<key>CFBundleVersion</key><string>1.4.0</string>",
                 "<key>LSApplicationCategoryType</key><string>public.app-category.arcade-games</string>",
                 "<key>LSMinimumSystemVersion</key><string>11.0</string>",
                 "<key>NSHighResolutionCapable</key><true/>",
                 "</dict></plist>",
             }));
    QByteArray listing;
    QVERIFY(fixture::run(QStringLiteral("icns2png"),
                         {QStringLiteral("-l"), contents + QStringLiteral("/Resources/icon.icns")},
                         &listing));
    QVERIFY2(listing.contains("512x512"), listing.constData());

    QByteArray output;
    QVERIFY(fixture::run(exe.filePath(), {}, &output));
    QVERIFY2(output.startsWith("Driftway 2 1.4.0 (Android) (driftway2), recompiled for "),
             output.constData());
    QVERIFY2(output.contains("\nmods: WideView, GripAssist, SkipIntro\n"), output.constData());
}

void TestPipelineMacos::second_build_only_relinks()
{
    if (fresh_seconds == 0)
        QSKIP("needs the installed build");
    Request r = request();
    r.default_mods = false;
    r.mods = {QStringLiteral("ShowFps")};
    r.install = false;
    r.output = tmp.filePath(QStringLiteral("exports"));
    const Outcome outcome = fixture::run_job(std::move(r));
    qInfo("repeated build with other mods: %.1f s (fresh %.1f s)", outcome.seconds, fresh_seconds);
    const QString bundle = tmp.filePath(QStringLiteral("exports/Driftway 2.app"));
    const QString message = QStringLiteral("The game was saved:\n") + QDir::toNativeSeparators(bundle);
    CHECK_LOG(outcome, here, message);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    QCOMPARE(outcome.result_path, bundle);

    // Nothing recompiled: the code of the game is left as it was, only its
    // entry point and mods are compiled again and linked.
    QVERIFY(outcome.lines.contains(QStringLiteral("To do: recompiled files to compile: 0")));
    QVERIFY(outcome.lines.filter(QStringLiteral("Linking CXX executable bin/tossvault-driftway2")).size() == 1);
    QVERIFY(outcome.lines.filter(QStringLiteral("generated/funcs_")).isEmpty());
    QVERIFY(outcome.lines.filter(QStringLiteral("Recompiling")).isEmpty());
    QCOMPARE(outcome.phases[builder::phase_configure].weight, 15.0);
    QVERIFY2(outcome.phases[builder::phase_build].weight < 60,
             qPrintable(QString::number(outcome.phases[builder::phase_build].weight)));
    QVERIFY(outcome.progress.last().fraction == 1.0);

    QByteArray output;
    QVERIFY(fixture::run(bundle + QStringLiteral("/Contents/MacOS/tossvault-driftway2"), {}, &output));
    QVERIFY2(output.contains("\nmods: ShowFps\n"), output.constData());
}

void TestPipelineMacos::export_as_plain_folder()
{
    if (fresh_seconds == 0)
        QSKIP("needs the installed build");
    const QString folder = tmp.filePath(QStringLiteral("launcher/driftway2"));
    QVERIFY(QDir().mkpath(folder));
    QFile keep(folder + QStringLiteral("/build.txt"));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("kept\n");
    keep.close();

    Request r = request();
    r.default_mods = false;
    r.mods = {QStringLiteral("ShowFps")};
    r.install = false;
    r.folder_export = true;
    r.output = folder;
    const Outcome outcome = fixture::run_job(std::move(r));
    const QString message = QStringLiteral("The game was saved:\n") + QDir::toNativeSeparators(folder);
    CHECK_LOG(outcome, here, message);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    QCOMPARE(outcome.result_path, folder);
    QCOMPARE(outcome.progress.at(outcome.progress.size() - 2).status, QStringLiteral("Saving"));
    QVERIFY(outcome.lines.filter(QStringLiteral("Linking")).isEmpty());

    QCOMPARE(fixture::file_lines(folder + QStringLiteral("/build.txt")), QStringList{"kept"});
    for (const char* entry : {"game/lib/libdriftway.so", "game/assets", "game/icon.png"})
        QVERIFY2(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(entry)), entry);
    QByteArray output;
    QVERIFY(fixture::run(folder + QStringLiteral("/tossvault-driftway2"), {}, &output));
    QVERIFY2(output.contains("\nmods: ShowFps\n"), output.constData());
}

QTEST_GUILESS_MAIN(TestPipelineMacos)
#include "test_pipeline_macos.moc"
