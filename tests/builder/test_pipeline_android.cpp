// Whole Android builds, each a real job on its worker thread with the seeded
// tool cache (its adb stand-in steered through TOSSVAULT_ADB_STATE) and the
// sample APK: no device (the APK is saved), one device (installed), and a
// refused installation. The first build makes the host tools and the APK;
// the later ones reuse both.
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

namespace {

// Target name for CHECK_LOG; every test in this file builds for Android, so each log header names
// this target.
const QString android = QStringLiteral("Android");
// The refused-install test expects this text twice: as the outcome's message, and with an "error:
// " prefix as the last log line.
const QString install_failed = QStringLiteral(
    "Installing on the device failed (see the log). An older version signed with another key "
    "has to be uninstalled first.");

// Creates the parent folders first, so a file can go into a fresh folder. Returns false if the
// file cannot be opened or if fewer bytes are written than given.
bool write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Truncate matters because the same path can be written again: without it, a shorter list of
    // devices would keep the tail of a longer earlier one.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

// The tests share one data root, one tool cache and one build folder. The later tests depend on
// the earlier ones, so they must run in declaration order.
class TestPipelineAndroid : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void no_device_saves_the_apk();
    void one_device_gets_the_apk_installed();
    void refused_installation_fails_the_build();

private:
    // Every test builds driftway2 from the sample APK made in initTestCase. Because android is
    // set, the request goes to the android-arm64 build folder.
    Request request() const;
    // The build leaves its APK at this path in the cache. The saved copy and the adb install
    // argument are both compared against it.
    QString built_apk() const;

    QTemporaryDir tmp;
    QString apk;
    QString adb_state;
    QString downloads;
    // Becomes true only once the first build has passed all its checks up to the result path.
    // Without it, the two later tests skip, because they reuse that build's host tools and APK.
    bool built = false;
};

Request TestPipelineAndroid::request() const
{
    Request r;
    r.apk = apk;
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    r.android = true;
    return r;
}

QString TestPipelineAndroid::built_apk() const
{
    return builder::cache_dir() + QStringLiteral("/build/android-arm64/bin/tossvault-driftway2.apk");
}

// Order matters. The home folder must be set before the Downloads path is taken from it.
// set_data_root must run before cache_dir() is used to seed the tools.
void TestPipelineAndroid::initTestCase()
{
    QVERIFY(tmp.isValid());
    fixture::use_home(tmp.filePath(QStringLiteral("home")));
    downloads = tmp.filePath(QStringLiteral("home/Downloads"));
    // With the network refused, any download would fail, so every build must take its tools from
    // the seeded cache.
    fixture::refuse_network();
    builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    QVERIFY(fixture::seed_tool_cache(builder::cache_dir()));
    apk = tmp.filePath(QStringLiteral("driftway2.apk"));
    QVERIFY(fixture::make_sample_apk(QStringLiteral("driftway2"), apk));
    // Only the path is set here; init() creates the folder before each test.
    adb_state = tmp.filePath(QStringLiteral("adb"));
}

// Runs before each test. It empties the adb state folder, so the calls file holds only that test's
// calls. It also unsets the variable, so the first test runs without any device list.
void TestPipelineAndroid::init()
{
    QDir(adb_state).removeRecursively();
    QVERIFY(QDir().mkpath(adb_state));
    qunsetenv("TOSSVAULT_ADB_STATE");
}

void TestPipelineAndroid::no_device_saves_the_apk()
{
    // Runs the whole job to its end. The returned Outcome holds the log lines, the progress
    // reports and the phase weights.
    const Outcome outcome = fixture::run_job(request());
    qInfo("Android build: %.1f s", outcome.seconds);
    // The saved file is named after the game's display name, not its id.
    const QString saved = downloads + QStringLiteral("/Driftway 2.apk");
    const QString message = QStringLiteral("No Android device is connected, so the APK was saved:\n")
        + QDir::toNativeSeparators(saved);
    CHECK_LOG(outcome, android, message);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    QCOMPARE(outcome.result_path, saved);
    // Set only here: any earlier failed check returns from the test, and `built` stays false.
    built = true;

    const QString adb = builder::cache_dir() + QStringLiteral("/tools/android-sdk/platform-tools/adb");
    // adb is run with "devices". The listing header with no device lines after it is what leads
    // the build to save the APK.
    QVERIFY(outcome.lines.contains(QStringLiteral("$ ") + adb + QStringLiteral(" devices")));
    QVERIFY(outcome.lines.contains(QStringLiteral("List of devices attached")));
    // A fresh build: all 128 recompiled files are still to compile.
    QVERIFY(outcome.lines.contains(QStringLiteral("To do: recompile, recompiled files to compile: 128")));
    // The host tools are built first, in a folder of their own.
    QVERIFY(outcome.lines.filter(QRegularExpression(
        QStringLiteral("^\\$ \\S+/cmake --build \\S+/build/host "))).size() == 1);
    // Exactly one configure step may target the android-arm64 folder. Its command line must carry
    // each option below.
    const QStringList configure = outcome.lines.filter(QRegularExpression(
        QStringLiteral("^\\$ \\S+/cmake -S \\S+/source -B \\S+/build/android-arm64 ")));
    QCOMPARE(configure.size(), 1);
    for (const QString& option : {
             QStringLiteral(" -DCMAKE_TOOLCHAIN_FILE=") + builder::cache_dir()
                 + QStringLiteral("/tools/android-ndk/build/cmake/android.toolchain.cmake"),
             QStringLiteral(" -DANDROID_ABI=arm64-v8a -DANDROID_PLATFORM=android-24"),
             QStringLiteral(" -DTOSSVAULT_HOST_TOOLS=") + builder::cache_dir()
                 + QStringLiteral("/build/host/host-tools"),
             QStringLiteral(" -DTOSSVAULT_ANDROID_SDK=") + builder::cache_dir()
                 + QStringLiteral("/tools/android-sdk"),
             QStringLiteral(" -DTOSSVAULT_JDK=") + builder::cache_dir() + QStringLiteral("/tools/jdk"),
             QStringLiteral(" -DTOSSVAULT_ANDROID_KEYSTORE=") + builder::data_dir()
                 + QStringLiteral("/android.keystore"),
         })
        QVERIFY2(configure.first().contains(option), qPrintable(option));
    // Building the host tools weighs 60 for Android; the run tests show 0 for this computer.
    // Finishing weighs 15 here against 5 for other targets.
    QCOMPARE(outcome.phases[builder::phase_build_tools].weight, 60.0);
    QCOMPARE(outcome.phases[builder::phase_finish].weight, 15.0);
    QVERIFY(outcome.progress.last().fraction == 1.0);
    bool finishing = false;
    for (const fixture::Progress& p : outcome.progress)
        finishing = finishing || p.status == QStringLiteral("Finishing the Android package");
    QVERIFY(finishing);

    // The saved file is the build's APK, which Android's own tools read.
    QFile a(saved), b(built_apk());
    // A byte-for-byte comparison shows the saved file is the APK from the build folder.
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), b.readAll());
    QByteArray badging;
    QVERIFY(fixture::run(QStringLiteral("aapt"), {QStringLiteral("dump"), QStringLiteral("badging"), saved},
                         &badging));
    QVERIFY2(badging.contains("package: name='com.featherfling.driftway2'"), badging.constData());
    QByteArray listing;
    QVERIFY(fixture::run(QStringLiteral("unzip"), {QStringLiteral("-l"), saved}, &listing));
    QVERIFY2(listing.contains("lib/arm64-v8a/libmain.so"), listing.constData());
    // The keystore in the data folder is where the configure option pointed the build.
    QVERIFY(QFileInfo::exists(builder::data_dir() + QStringLiteral("/android.keystore")));

    // Signed with the key the build made: openssl checks the signature of
    // the signature file, which holds the manifest's digest.
    const QString sig = tmp.filePath(QStringLiteral("sig"));
    // Only the META-INF entries are extracted; -o overwrites any that are already there.
    QVERIFY(fixture::run(QStringLiteral("unzip"), {QStringLiteral("-o"), saved, QStringLiteral("META-INF/*"),
                                                   QStringLiteral("-d"), sig}));
    // -noverify skips the check of the certificate chain, so the build's own key passes. -binary
    // keeps CERT.SF byte for byte, so any change to it fails the check against CERT.RSA.
    QVERIFY(fixture::run(QStringLiteral("openssl"),
                         {QStringLiteral("cms"), QStringLiteral("-verify"), QStringLiteral("-binary"),
                          QStringLiteral("-noverify"), QStringLiteral("-inform"), QStringLiteral("DER"),
                          QStringLiteral("-in"), sig + QStringLiteral("/META-INF/CERT.RSA"),
                          QStringLiteral("-content"), sig + QStringLiteral("/META-INF/CERT.SF"),
                          QStringLiteral("-out"), QStringLiteral("/dev/null")}));
}

void TestPipelineAndroid::one_device_gets_the_apk_installed()
{
    if (!built)
        QSKIP("needs the first Android build");
    // The first device is unauthorized, and two are ready after it. The build must pick
    // emulator-5554, the first one ready.
    QVERIFY(write(adb_state + QStringLiteral("/devices"),
                  "0123456789ABCDEF\tunauthorized\nemulator-5554\tdevice\nR58M\tdevice\n"));
    qputenv("TOSSVAULT_ADB_STATE", QFile::encodeName(adb_state));
    // Removes the copy saved by the first test, so the last check shows that this build saved
    // nothing.
    QFile::remove(downloads + QStringLiteral("/Driftway 2.apk"));

    const Outcome outcome = fixture::run_job(request());
    qInfo("repeated Android build: %.1f s", outcome.seconds);
    const QString message = QStringLiteral("Driftway 2 is installed on the Android device.");
    CHECK_LOG(outcome, android, message);
    QVERIFY2(outcome.ok, qPrintable(outcome.message));
    // An installed build has no file to point to, so the result path is empty.
    QVERIFY(outcome.result_path.isEmpty());
    // The reused build folder leaves nothing to recompile.
    QVERIFY(outcome.lines.contains(QStringLiteral("To do: recompiled files to compile: 0")));
    // The first device that is ready, as adb lists them.
    QCOMPARE(fixture::file_lines(adb_state + QStringLiteral("/calls")),
             (QStringList{QStringLiteral("devices"),
                          QStringLiteral("-s emulator-5554 install -r ") + built_apk()}));
    // The second-to-last progress report names the device being installed on; the last one follows
    // the installation.
    QCOMPARE(outcome.progress.at(outcome.progress.size() - 2).status,
             QStringLiteral("Installing on emulator-5554"));
    QVERIFY(!QFileInfo::exists(downloads + QStringLiteral("/Driftway 2.apk")));
}

void TestPipelineAndroid::refused_installation_fails_the_build()
{
    if (!built)
        QSKIP("needs the first Android build");
    // One ready device, and an install-exit file that tells adb to end its install with status 1.
    QVERIFY(write(adb_state + QStringLiteral("/devices"), "emulator-5554\tdevice\n"));
    QVERIFY(write(adb_state + QStringLiteral("/install-exit"), "1\n"));
    qputenv("TOSSVAULT_ADB_STATE", QFile::encodeName(adb_state));
    QFile::remove(downloads + QStringLiteral("/Driftway 2.apk"));

    const Outcome outcome = fixture::run_job(request());
    CHECK_LOG(outcome, android, QStringLiteral("error: ") + install_failed);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.message, install_failed);
    QVERIFY(outcome.result_path.isEmpty());
    // The log carries adb's refusal exactly once, which shows its output reached the log.
    QVERIFY(outcome.lines.filter(QStringLiteral("INSTALL_FAILED_UPDATE_INCOMPATIBLE")).size() == 1);
    // A refused installation is not turned into a saved file.
    QVERIFY(!QFileInfo::exists(downloads + QStringLiteral("/Driftway 2.apk")));
    // Only two calls: "devices" and the failed install, with no retry.
    QCOMPARE(fixture::file_lines(adb_state + QStringLiteral("/calls")).size(), 2);
}

// Qt Test runs the slots in declaration order, which the `built` flag relies on.
QTEST_GUILESS_MAIN(TestPipelineAndroid)
#include "test_pipeline_android.moc"
