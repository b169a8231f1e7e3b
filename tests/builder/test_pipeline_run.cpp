// Builds that end before anything is compiled, run as real jobs on their
// worker thread: the weights of an empty tool cache, a missing compiler that
// stops the build before any download or host tool, a data root where
// neither the log nor the sources can be written, and the options handed to
// a CMake that refuses to configure.
#include "builder/folders.h"
#include "builder/job.h"
#include "pipeline_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using builder::Request;
using fixture::Outcome;

namespace {

// Lists the statuses of all progress reports in order. The early-failure tests compare it with a
// single "Preparing".
QStringList statuses(const Outcome& outcome)
{
    QStringList list;
    for (const fixture::Progress& p : outcome.progress)
        list.append(p.status);
    return list;
}

} // namespace

// Each test gets its own data root under tmp, so their caches never mix. The options and weights
// tests each keep one root across all their data rows.
class TestPipelineRun : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void missing_compiler_stops_before_downloads_data();
    void missing_compiler_stops_before_downloads();
    void unwritable_data_root();
    void options_handed_to_cmake_data();
    void options_handed_to_cmake();
    void build_weight_from_the_estimate_data();
    void build_weight_from_the_estimate();

private:
    QTemporaryDir tmp;
};

// No data root is set here; each test chooses its own.
void TestPipelineRun::initTestCase()
{
    QVERIFY(tmp.isValid());
    fixture::use_home(tmp.filePath(QStringLiteral("home")));
    fixture::refuse_network();
}

void TestPipelineRun::missing_compiler_stops_before_downloads_data()
{
    QTest::addColumn<bool>("android");
    QTest::addColumn<bool>("nintendo_switch");
    QTest::addColumn<QString>("target");
    QTest::addColumn<double>("tools_weight");

    // Every pinned download counts with its size / 5,000,000 bytes; the
    // Switch adds 24 for devkitPro.
    QTest::newRow("this computer") << false << false << "this computer" << 17.06;
    // The Android row's weight comes only from its pinned downloads.
    QTest::newRow("Android") << true << false << "Android" << 283.84;
    // 41.06 = 17.06 + 24: the downloads for this computer plus the 24 added for the Switch.
    QTest::newRow("Nintendo Switch") << false << true << "Nintendo Switch" << 41.06;
}

void TestPipelineRun::missing_compiler_stops_before_downloads()
{
    QFETCH(bool, android);
    QFETCH(bool, nintendo_switch);
    QFETCH(QString, target);
    QFETCH(double, tools_weight);

    // Each row gets a root named after its data tag, so one row's copied sources cannot affect the
    // next.
    const QString root = tmp.filePath(QString::fromLatin1(QTest::currentDataTag()));
    builder::set_data_root(root);
    // A PATH holding only this empty folder leaves no compiler to find. The original PATH and CXX
    // are kept so they can be restored.
    QTemporaryDir empty_bin;
    const QByteArray path = qgetenv("PATH");
    const QByteArray cxx = qgetenv("CXX");
    qputenv("PATH", QFile::encodeName(empty_bin.path()));
    // Unset so that the compiler cannot come from CXX instead.
    qunsetenv("CXX");

    Request r;
    r.apk = tmp.filePath(QStringLiteral("unused.apk"));
    r.game = fixture::sample_game(QStringLiteral("pebblecourt"));
    r.android = android;
    r.nintendo_switch = nintendo_switch;
    const Outcome outcome = fixture::run_job(std::move(r));
    // Restored right after the job, before any check: a failed QVERIFY returns from the test and
    // would otherwise leave later tests with an empty PATH.
    qputenv("PATH", path);
    // qgetenv gives an empty value both when CXX was unset and when it was empty, so in either
    // case CXX stays unset.
    if (!cxx.isEmpty())
        qputenv("CXX", cxx);

    const QString error = QStringLiteral("The build needs a C++ compiler, and none of c++, g++ and "
                                         "clang++ is on the search path. Install one (for example "
                                         "g++), then try again.");
    CHECK_LOG(outcome, target, QStringLiteral("error: ") + error);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, error);
    QVERIFY(outcome.result_path.isEmpty());
    // Exactly two log lines, the header and the error.
    QCOMPARE(outcome.lines.size(), 2);  // the header and the error
    // Nothing fetched, no host tools: the status never left the first step.
    QCOMPARE(statuses(outcome), QStringList{QStringLiteral("Preparing")});
    // There are no downloads and no build folder, yet the sources were already copied: the
    // compiler check comes after the copy and before any fetch.
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/cache/downloads")));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/cache/build")));
    QVERIFY(QFileInfo::exists(root + QStringLiteral("/cache/source/CMakeLists.txt")));

    QCOMPARE(outcome.phases.size(), 5);
    QVERIFY2(qAbs(outcome.phases[builder::phase_tools].weight - tools_weight) < 0.01,
             qPrintable(QString::number(outcome.phases[builder::phase_tools].weight)));
    QCOMPARE(outcome.phases[builder::phase_build_tools].weight, android || nintendo_switch ? 60.0 : 0.0);
    // 150 for configuring, because no build folder exists yet.
    QCOMPARE(outcome.phases[builder::phase_configure].weight, 150.0);  // no build folder yet
    QCOMPARE(outcome.phases[builder::phase_build].weight, 900.0);
    QCOMPARE(outcome.phases[builder::phase_finish].weight, android ? 15.0 : 5.0);
    // The only progress report is the first one, at zero.
    QCOMPARE(outcome.progress.first().fraction, 0.0);
}

// Plain files named logs and cache stand where folders belong, so neither folder can be created.
void TestPipelineRun::unwritable_data_root()
{
    // Files where the logs and cache folders belong.
    const QString root = tmp.filePath(QStringLiteral("blocked"));
    QVERIFY(QDir().mkpath(root));
    for (const char* name : {"logs", "cache"}) {
        QFile file(root + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    builder::set_data_root(root);

    Request r;
    r.apk = tmp.filePath(QStringLiteral("unused.apk"));
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    const Outcome outcome = fixture::run_job(std::move(r));
    // Even with both folders blocked, the job signals finished exactly once.
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.finished_count, 1);
    QVERIFY(!outcome.ok);
    QVERIFY2(outcome.message.startsWith(QStringLiteral("Cannot copy the sources to ")),
             qPrintable(outcome.message));
    // The build goes on without its log file, telling so first.
    QCOMPARE(outcome.signal_order.first(), QStringLiteral("log_line"));
    // Three lines: the warning about the log file, the header, and the error.
    QCOMPARE(outcome.lines.size(), 3);
    QCOMPARE(outcome.lines[0], QStringLiteral("cannot write ") + root + QStringLiteral("/logs/last-build.log"));
    // The header ends with the game's name and version, the target and builder::job_count().
    QVERIFY(outcome.lines[1].endsWith(QStringLiteral(": Driftway 2 (1.4.0 (Android)), this computer, ")
                                      + QString::number(builder::job_count())
                                      + QStringLiteral(" parallel jobs")));
    QCOMPARE(outcome.lines[2], QStringLiteral("error: ") + outcome.message);
    QCOMPARE(statuses(outcome), QStringList{QStringLiteral("Preparing")});
    // The blocking file is left in place; the builder does not replace it with a folder.
    QVERIFY(QFileInfo(root + QStringLiteral("/logs")).isFile());
}

// default_mods set to true gives "default" even when a list is given. No defaults with an empty
// list gives "none". A list is joined with ';'. Extra data reaches GAME_EXTRA_driftway2 only when
// the game is driftway2; for pebblecourt that option stays empty.
void TestPipelineRun::options_handed_to_cmake_data()
{
    QTest::addColumn<QString>("game");
    QTest::addColumn<bool>("default_mods");
    QTest::addColumn<QStringList>("mods");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("mods_option");
    QTest::addColumn<QString>("extra_option");

    QTest::newRow("defaults win over a list") << "driftway2" << true << QStringList{"ShowFps"} << QString()
                                              << "default" << QString();
    QTest::newRow("no mods") << "driftway2" << false << QStringList() << QString() << "none" << QString();
    QTest::newRow("two mods") << "driftway2" << false << QStringList{"ShowFps", "WideView"} << QString()
                              << "ShowFps;WideView" << QString();
    QTest::newRow("extra data") << "driftway2" << true << QStringList() << "/media/extra data.zip"
                                << "default" << "/media/extra data.zip";
    QTest::newRow("extra data of another game") << "pebblecourt" << true << QStringList()
                                                << "/media/extra.zip" << "default" << QString();
}

void TestPipelineRun::options_handed_to_cmake()
{
    QFETCH(QString, game);
    QFETCH(bool, default_mods);
    QFETCH(QStringList, mods);
    QFETCH(QString, extra);
    QFETCH(QString, mods_option);
    QFETCH(QString, extra_option);

    // A CMake that refuses every configure ends the build right after the
    // options are composed; its command line is in the log.
    const QString root = tmp.filePath(QStringLiteral("options"));
    builder::set_data_root(root);
    // The tool cache is seeded once per root; later rows reuse it and its refusing cmake.
    if (!QFileInfo::exists(root + QStringLiteral("/cache/tools"))) {
        QVERIFY(fixture::seed_tool_cache(builder::cache_dir()));
        QFile cmake(builder::cache_dir() + QStringLiteral("/tools/cmake/bin/cmake"));
        QVERIFY(cmake.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script prints an error and exits with 1. That printed line must then appear in the
        // log.
        cmake.write("#!/bin/sh\necho 'CMake Error: refused'\nexit 1\n");
    }

    Request r;
    // The APK name contains a space, and the expected command line shows it unquoted.
    r.apk = tmp.filePath(QStringLiteral("some game.apk"));
    r.game = fixture::sample_game(game);
    r.default_mods = default_mods;
    r.mods = mods;
    r.extra = extra;
    const Outcome outcome = fixture::run_job(std::move(r));
    CHECK_LOG(outcome, QStringLiteral("this computer"),
              QStringLiteral("error: Configuring the build failed."));
    const QString cache = builder::cache_dir();
    // contains() compares whole lines, so the options must appear in exactly this order and
    // spacing.
    const QString expected = QStringLiteral("$ ") + cache + QStringLiteral("/tools/cmake/bin/cmake -S ")
        + cache + QStringLiteral("/source -B ") + cache + QStringLiteral("/build/macos -G Ninja ")
        + QStringLiteral("-DCMAKE_MAKE_PROGRAM=") + cache + QStringLiteral("/tools/ninja/ninja ")
        + QStringLiteral("-DCMAKE_BUILD_TYPE=Release -DGAME_APKS=") + tmp.filePath(QStringLiteral("some game.apk"))
        + QStringLiteral(" -DTOSSVAULT_DEFAULT_MODS=") + mods_option
        + QStringLiteral(" -DGAME_EXTRA_driftway2=") + extra_option;
    QVERIFY2(outcome.lines.contains(expected), qPrintable(outcome.lines.join(QLatin1Char('\n'))));
    QVERIFY(outcome.lines.contains(QStringLiteral("CMake Error: refused")));
}

void TestPipelineRun::build_weight_from_the_estimate_data()
{
    QTest::addColumn<bool>("android");
    QTest::addColumn<bool>("nintendo_switch");
    QTest::addColumn<QString>("target");
    // What the game's build folder holds before the build.
    QTest::addColumn<bool>("configured");  // build.ninja
    // Marks whether the recompile step has already run.
    QTest::addColumn<bool>("recompiled");  // the generated funcs.hpp
    // Object files already built; the files still to compile are 128 minus this count.
    QTest::addColumn<int>("objects");      // object files of the generated sources
    QTest::addColumn<QString>("todo");
    // Expected seconds: those that parallel jobs do not shorten, and those
    // they share (1.5 for every other step, 14 for every generated source).
    QTest::addColumn<double>("serial");
    QTest::addColumn<double>("parallel");
    QTest::addColumn<double>("configure");

    const QString fresh = QStringLiteral("To do: recompile, recompiled files to compile: 128");
    // For example, with 8 jobs the build weight is 135 + (750 + 1792) / 8 = 452.75.
    QTest::newRow("no build folder") << false << false << "this computer" << false << false << 0 << fresh
                                     << 135.0 << 500 * 1.5 + 128 * 14.0 << 150.0;
    // Once build.ninja exists, the other steps drop from 500 to 20, and configuring from 150 to
    // 15.
    QTest::newRow("configured only") << false << false << "this computer" << true << false << 0 << fresh
                                     << 135.0 << 20 * 1.5 + 128 * 14.0 << 15.0;
    // With funcs.hpp present, 128 - 100 = 28 files are left, and serial time drops from 135 to 15.
    // Without build.ninja, configuring weighs 25.
    QTest::newRow("recompiled, 100 objects, not configured")
        << false << false << "this computer" << false << true << 100
        << "To do: recompiled files to compile: 28" << 15.0 << 500 * 1.5 + 28 * 14.0 << 25.0;
    // With 8 jobs: 15 + 30 / 8 = 18.75, above the floor of 5.
    QTest::newRow("everything built") << false << false << "this computer" << true << true << 128
                                      << "To do: recompiled files to compile: 0" << 15.0 << 20 * 1.5 << 15.0;
    // Android adds 40 serial seconds: 175 against 135 for this computer.
    QTest::newRow("Android, no build folder") << true << false << "Android" << false << false << 0 << fresh
                                              << 175.0 << 500 * 1.5 + 128 * 14.0 << 150.0;
    // 55 = 15 + 40, the same addition as for Android.
    QTest::newRow("Nintendo Switch, everything built")
        << false << true << "Nintendo Switch" << true << true << 128
        << "To do: recompiled files to compile: 0" << 55.0 << 20 * 1.5 << 15.0;
}

void TestPipelineRun::build_weight_from_the_estimate()
{
    QFETCH(bool, android);
    QFETCH(bool, nintendo_switch);
    QFETCH(QString, target);
    QFETCH(bool, configured);
    QFETCH(bool, recompiled);
    QFETCH(int, objects);
    QFETCH(QString, todo);
    QFETCH(double, serial);
    QFETCH(double, parallel);
    QFETCH(double, configure);

    // A CMake that builds the host tools (by doing nothing) and refuses to
    // configure the game stops the build right after the weights are set
    // from the estimate, before the build step sets them anew.
    const QString root = tmp.filePath(QStringLiteral("weights"));
    builder::set_data_root(root);
    const QString cache = builder::cache_dir();
    // The cache is seeded and its cmake script written only once; every later row reuses them.
    if (!QFileInfo::exists(cache + QStringLiteral("/tools"))) {
        QVERIFY(fixture::seed_tool_cache(cache));
        // Configuring names the folder fourth, building second.
        const QByteArray host = QFile::encodeName(cache + QStringLiteral("/build/host"));
        // "cmake --build <dir>" puts the folder in $2, and "cmake -S <src> -B <dir>" puts it in
        // $4. The script succeeds for the host folder and refuses everything else.
        QVERIFY(fixture::write_file(cache + QStringLiteral("/tools/cmake/bin/cmake"),
                                    "#!/bin/sh\nif [ \"$2\" = '" + host + "' ] || [ \"$4\" = '" + host
                                        + "' ]; then exit 0; fi\necho 'CMake Error: refused'\nexit 1\n",
                                    true));
    }
    // The build folders are removed for every row, so only the files that row creates are there.
    QVERIFY(QDir(cache + QStringLiteral("/build")).removeRecursively());

    const builder::Game game = fixture::sample_game(QStringLiteral("pebblecourt"));
    const QString folder = cache + QStringLiteral("/build/")
        + (android           ? QStringLiteral("android-arm64")
           : nintendo_switch ? QStringLiteral("switch")
                             : QStringLiteral("macos"));
    const QString sources = folder + QStringLiteral("/games/") + game.id + QStringLiteral("/generated/");
    const QString objects_folder = folder + QStringLiteral("/games/CMakeFiles/recomp_game_code_") + game.id
        + QStringLiteral(".dir/") + game.id + QStringLiteral("/generated/");
    if (configured)
        QVERIFY(fixture::write_file(folder + QStringLiteral("/build.ninja"), "# configured\n"));
    if (recompiled)
        QVERIFY(fixture::write_file(sources + QStringLiteral("funcs.hpp"), ""));
    for (int i = 0; i < objects; ++i) {
        // Names run from funcs_000.cpp.o upward, zero-padded to three digits.
        const QString object = QStringLiteral("funcs_%1.cpp.o").arg(i, 3, 10, QLatin1Char('0'));
        QVERIFY(fixture::write_file(objects_folder + object, ""));
    }

    Request r;
    r.apk = tmp.filePath(QStringLiteral("unused.apk"));
    r.game = game;
    r.android = android;
    r.nintendo_switch = nintendo_switch;
    const Outcome outcome = fixture::run_job(std::move(r));
    CHECK_LOG(outcome, target, QStringLiteral("error: Configuring the build failed."));
    QVERIFY2(outcome.lines.contains(todo), qPrintable(outcome.lines.join(QLatin1Char('\n'))));

    const QList<builder::Phase>& phases = outcome.phases;
    QCOMPARE(phases.size(), 5);
    const double jobs = builder::job_count();
    // Parallel seconds are shared among the jobs, and the weight never falls below 5.
    QCOMPARE(phases[builder::phase_build].weight, std::max(5.0, serial + parallel / jobs));
    QCOMPARE(phases[builder::phase_configure].weight, configure);

    // The new weights are reported before configuring, which reports nothing.
    const fixture::Progress& last = outcome.progress.last();
    // Configuring reports no progress of its own, so this last report comes from setting the
    // weights anew.
    QCOMPARE(last.status, QStringLiteral("Preparing the build"));
    double total = 0;
    for (const builder::Phase& phase : phases)
        total += phase.weight;
    // The downloads and host tools count as done: their weights over the sum of all five phases.
    QCOMPARE(last.fraction,
             (phases[builder::phase_tools].weight + phases[builder::phase_build_tools].weight) / total);
}

// Qt Test runs the slots in declaration order, each _data slot feeding the test slot of the same
// name.
QTEST_GUILESS_MAIN(TestPipelineRun)
#include "test_pipeline_run.moc"
