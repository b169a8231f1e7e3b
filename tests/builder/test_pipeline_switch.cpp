// A whole Nintendo Switch build, a real job on its worker thread with the
// seeded tool cache (its devkitPro stand-in) and the sample APK, saving the
// homebrew file over one that is already there.
#include "builder/folders.h"
#include "builder/job.h"
#include "pipeline_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using builder::Request;
using fixture::Outcome;

// Test object for one Switch build; initTestCase must run before the test slot because it sets the
// home folder, the data root, the seeded cache and the APK path that the slot reads.
class TestPipelineSwitch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void saves_the_homebrew_file();

private:
    QTemporaryDir tmp;
    QString apk;
};

void TestPipelineSwitch::initTestCase()
{
    QVERIFY(tmp.isValid());
    // Points home at the temporary folder, so the job does not read or write the real user's home.
    fixture::use_home(tmp.filePath(QStringLiteral("home")));
    fixture::refuse_network();
    builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    // cache_dir() derives from the data root set on the line above, so the seeding must come after
    // set_data_root.
    QVERIFY(fixture::seed_tool_cache(builder::cache_dir()));
    apk = tmp.filePath(QStringLiteral("pebblecourt.apk"));
    QVERIFY(fixture::make_sample_apk(QStringLiteral("pebblecourt"), apk));
}

void TestPipelineSwitch::saves_the_homebrew_file()
{
    // The space in "sd card" makes the job handle an output path that contains a space.
    const QString destination = tmp.filePath(QStringLiteral("sd card/Pebble Court.nro"));
    QVERIFY(QDir().mkpath(QFileInfo(destination).absolutePath()));
    // An older file is written first with different bytes; the byte comparison with the cached
    // build at the end shows the job replaced it.
    QFile old(destination);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older build\n");
    old.close();

    Request r;
    r.apk = apk;
    r.game = fixture::sample_game(QStringLiteral("pebblecourt"));
    r.nintendo_switch = true;
    r.install = false;
    r.output = destination;
    // Runs the whole request and collects its result, log lines and progress statuses; seconds is
    // only printed.
    const Outcome outcome = fixture::run_job(std::move(r));
    qInfo("Switch build: %.1f s", outcome.seconds);
    const QString message = QStringLiteral("The Nintendo Switch homebrew was saved:\n")
        + QDir::toNativeSeparators(destination)
        + QStringLiteral("\n\nCopy it into the folder switch on the SD card and start it from the "
                         "Homebrew Menu.");
    CHECK_LOG(outcome, QStringLiteral("Nintendo Switch"), message);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    QCOMPARE(outcome.result_path, destination);

    // The toolchain comes from the cache: its folder exists, so no weight
    // for fetching it.
    QCOMPARE(outcome.phases[builder::phase_tools].weight, 1.0);
    // Both weights come from the phase table the job fills; the cached toolchain leaves the tools
    // phase at its minimum weight.
    QCOMPARE(outcome.phases[builder::phase_build_tools].weight, 60.0);
    QStringList statuses;
    for (const fixture::Progress& p : outcome.progress)
        statuses.append(p.status);
    QVERIFY(statuses.contains(QStringLiteral("Checking devkitPro")));
    // The devkitPro check must report before the build tools are prepared.
    QVERIFY(statuses.indexOf(QStringLiteral("Checking devkitPro"))
            < statuses.indexOf(QStringLiteral("Preparing the build tools")));
    // Exactly one status follows "Saving", so saving is the step just before the end.
    QCOMPARE(statuses.at(statuses.size() - 2), QStringLiteral("Saving"));

    // Matches a logged command line "$ <dir>/cmake -S <dir>/source -B <dir>/build/switch ..."; the
    // job must configure the Switch build exactly once.
    const QStringList configure = outcome.lines.filter(QRegularExpression(
        QStringLiteral("^\\$ \\S+/cmake -S (\\S+)/source -B \\S+/build/switch ")));
    QCOMPARE(configure.size(), 1);
    const QString cache = builder::cache_dir();
    // The configure line must end with the toolchain file, the devkitPro root and the host tools
    // folder, in that order and all inside the cache.
    QVERIFY(configure.first().endsWith(
        QStringLiteral(" -DCMAKE_TOOLCHAIN_FILE=") + cache + QStringLiteral("/source/cmake/toolchains/switch.cmake")
        + QStringLiteral(" -DDEVKITPRO=") + cache + QStringLiteral("/tools/devkitpro")
        + QStringLiteral(" -DTOSSVAULT_HOST_TOOLS=") + cache + QStringLiteral("/build/host/host-tools")));

    QFile saved(destination);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QFile built(cache + QStringLiteral("/build/switch/bin/tossvault-pebblecourt.nro"));
    QVERIFY(built.open(QIODevice::ReadOnly));
    // The saved homebrew file must be byte for byte the one the build left in the cache.
    QCOMPARE(bytes, built.readAll());
    // The four bytes at offset 16 must read NRO0.
    QCOMPARE(bytes.mid(16, 4), QByteArray("NRO0"));
    // The game's library must be packed into the homebrew file under game/lib.
    QVERIFY(bytes.contains("game/lib/libpebble.so"));
}

QTEST_GUILESS_MAIN(TestPipelineSwitch)
#include "test_pipeline_switch.moc"
