// Handing over a finished build, on a hand-made build folder: saving the
// ".nro" and the APK (and keeping the old file when the copy fails), the
// device listing of the seeded adb stand-in, and the three ways out of a
// game for this computer.
#include "builder/folders.h"
#include "builder/job.h"
#include "pipeline_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using builder::Job;
using builder::Request;
using fixture::write_file;

namespace {

// The error Job::finish must give when the seeded adb's install call exits with a non-zero code;
// only the "installation refused" row of android_device_listing reaches it.
const QString install_failed = QStringLiteral(
    "Installing on the device failed (see the log). An older version signed with another key "
    "has to be uninstalled first.");

// Returns the file's bytes, or the marker "(missing)" when it cannot be opened, so a missing file
// never compares equal to expected content such as "new apk" or to an empty QByteArray.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// What one Job::finish call produced: its return value and three out-parameters, plus the status
// text of every progress signal and every log line, in the order they were emitted.
struct Finished {
    bool ok = false;
    QString message;
    QString path;
    QString error;
    QStringList statuses;
    QStringList lines;
};

} // namespace

// QtTest calls init before every test function and again before every data row, so each row starts
// from a freshly written build folder; initTestCase runs once and sets up the home, data root and
// tool cache that all rows share.
class TestFinish : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void switch_file_is_saved_data();
    void switch_file_is_saved();
    void android_device_listing_data();
    void android_device_listing();
    void android_without_adb_saves_the_apk();
    void apk_saved_to_downloads_replaces_the_file();
    void game_for_this_computer_data();
    void game_for_this_computer();

private:
    // Runs Job::finish on the hand-made build with the given request; a non-empty adb_state names
    // the folder from which the seeded adb reads its device listing and install exit code.
    Finished finish(Request request, const QString& adb_state = {}) const;
    void make_outputs(const QString& id);

    QTemporaryDir tmp;
    QString build;  // the hand-made build folder
    QString sdk;
    // Where an APK is saved when the request names no output, as
    // apk_saved_to_downloads_replaces_the_file expects.
    QString downloads;
};

Finished TestFinish::finish(Request request, const QString& adb_state) const
{
    Job job(std::move(request));
    job.build_dir = build;
    job.sdk = sdk;
    job.env = QProcessEnvironment::systemEnvironment();
    if (!adb_state.isEmpty())
        job.env.insert(QStringLiteral("TOSSVAULT_ADB_STATE"), adb_state);
    // The spies must be attached before finish runs, or the signals it emits during the call are
    // lost; progress carries the status text as its second argument and log_line carries the line
    // as its first, which the loops below pick out.
    QSignalSpy progress(&job, &Job::progress);
    QSignalSpy lines(&job, &Job::log_line);
    Finished f;
    f.ok = job.finish(f.message, f.path, f.error);
    for (const QList<QVariant>& p : progress)
        f.statuses.append(p.at(1).toString());
    for (const QList<QVariant>& l : lines)
        f.lines.append(l.at(0).toString());
    return f;
}

// Writes what a successful build of game `id` leaves: tossvault-<id>.nro, tossvault-<id>.apk and a
// shell-script executable in bin, with write_file's extra argument set for the script only, and a
// data folder games/<id> holding a library, an asset and a 64×64 PNG icon.
void TestFinish::make_outputs(const QString& id)
{
    QVERIFY(write_file(build + QStringLiteral("/bin/tossvault-") + id + QStringLiteral(".nro"), "new nro"));
    QVERIFY(write_file(build + QStringLiteral("/bin/tossvault-") + id + QStringLiteral(".apk"), "new apk"));
    QVERIFY(write_file(build + QStringLiteral("/bin/tossvault-") + id, "#!/bin/sh\necho game\n", true));
    const QString data = build + QStringLiteral("/games/") + id;
    QVERIFY(write_file(data + QStringLiteral("/lib/libdriftway.so"), "library"));
    QVERIFY(write_file(data + QStringLiteral("/assets/level.dat"), "level"));
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(Qt::darkCyan);
    QVERIFY(icon.save(data + QStringLiteral("/icon.png")));
}

// The order matters: the home folder is switched before the Downloads path is taken from it, and
// the data root is set before cache_dir is asked, since the cache then lies below that root; the
// SDK path points into the cache that seed_tool_cache fills.
void TestFinish::initTestCase()
{
    QVERIFY(tmp.isValid());
    fixture::use_home(tmp.filePath(QStringLiteral("home")));
    downloads = tmp.filePath(QStringLiteral("home/Downloads"));
    builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    QVERIFY(fixture::seed_tool_cache(builder::cache_dir()));
    sdk = builder::cache_dir() + QStringLiteral("/tools/android-sdk");
    build = tmp.filePath(QStringLiteral("build"));
}

void TestFinish::init()
{
    // Removing the build first means that a row which deleted an output, such as the .nro or the
    // executable, does not leave the next row without it.
    QDir(build).removeRecursively();
    make_outputs(QStringLiteral("driftway2"));
}

// Each row names a destination below a folder named after the row, the content placed there first,
// whether the build's .nro is deleted, and whether saving must succeed.
void TestFinish::switch_file_is_saved_data()
{
    QTest::addColumn<QString>("destination");  // below the test's folder
    QTest::addColumn<QByteArray>("before");     // empty: nothing there
    QTest::addColumn<bool>("output_missing");
    QTest::addColumn<bool>("ok");

    // The "sd" folder does not exist yet in this row, so finishing has to create the parent folder
    // for the copy to succeed.
    QTest::newRow("new file") << "sd/Driftway 2.nro" << QByteArray() << false << true;
    QTest::newRow("replaces a file") << "sd/old.nro" << QByteArray("old nro") << false << true;
    // The old file is what the user has; a copy that cannot be made must
    // not take it away.
    QTest::newRow("missing output keeps the old file")
        << "sd/kept.nro" << QByteArray("old nro") << true << false;
    // "(folder)" is a marker rather than content: the test makes the destination a folder with a
    // subfolder "inside", which the copy cannot replace and must leave in place.
    QTest::newRow("destination is a folder") << "sd/folder.nro" << QByteArray("(folder)") << false << false;
}

void TestFinish::switch_file_is_saved()
{
    QFETCH(QString, destination);
    QFETCH(QByteArray, before);
    QFETCH(bool, output_missing);
    QFETCH(bool, ok);

    // Each row gets its own folder named after its data tag, so rows never see each other's files,
    // and the final listing of the parent folder holds only this row's entry.
    const QString target = tmp.filePath(QString::fromLatin1(QTest::currentDataTag()) + QLatin1Char('/')
                                        + destination);
    if (before == "(folder)")
        QVERIFY(QDir().mkpath(target + QStringLiteral("/inside")));
    else if (!before.isEmpty())
        QVERIFY(write_file(target, before));
    if (output_missing)
        QVERIFY(QFile::remove(build + QStringLiteral("/bin/tossvault-driftway2.nro")));

    Request r;
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    // Switch only, without install, so finish only saves the .nro to `output` and runs no tool;
    // hence one "Saving" status and no log lines below.
    r.nintendo_switch = true;
    r.install = false;
    r.output = target;
    const Finished f = finish(std::move(r));
    QCOMPARE(f.statuses, QStringList{QStringLiteral("Saving")});
    QVERIFY(f.lines.isEmpty());
    QCOMPARE(f.ok, ok);
    if (ok) {
        QCOMPARE(f.path, target);
        QCOMPARE(f.message, QStringLiteral("The Nintendo Switch homebrew was saved:\n")
                                + QDir::toNativeSeparators(target)
                                + QStringLiteral("\n\nCopy it into the folder switch on the SD card and "
                                                 "start it from the Homebrew Menu."));
        QCOMPARE(read(target), QByteArray("new nro"));
    } else {
        QVERIFY(f.path.isEmpty());
        QCOMPARE(f.error, QStringLiteral("Cannot write ") + QDir::toNativeSeparators(target));
        if (before == "(folder)")
            QVERIFY(QFileInfo(target + QStringLiteral("/inside")).isDir());
        else
            QCOMPARE(read(target), before);
    }
    // No half-written copy is left beside it.
    QCOMPARE(QDir(QFileInfo(target).absolutePath())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(target).fileName()});
}

// The rows show how a device is chosen: the first entry whose state is exactly "device", separated
// from the serial by a tab or spaces and possibly followed by more fields. "offline",
// "unauthorized" and "Device" written in another case are skipped. With no ready device, the APK
// is saved instead.
void TestFinish::android_device_listing_data()
{
    QTest::addColumn<QByteArray>("devices");       // adb's listing below its header
    QTest::addColumn<QByteArray>("install_exit");  // empty: success
    QTest::addColumn<QString>("serial");           // empty: the APK is saved

    QTest::newRow("none") << QByteArray() << QByteArray() << QString();
    QTest::newRow("only unauthorized") << QByteArray("R58M20\tunauthorized\n") << QByteArray()
                                       << QString();
    QTest::newRow("offline, then ready") << QByteArray("A1\toffline\nB2\tdevice\n") << QByteArray()
                                         << "B2";
    QTest::newRow("two ready") << QByteArray("emulator-5554\tdevice\nR58M20   device\n")
                               << QByteArray() << "emulator-5554";
    QTest::newRow("with properties") << QByteArray("R58M20 device usb:1-1 product:a54 model:SM\n")
                                     << QByteArray() << "R58M20";
    QTest::newRow("state in other case") << QByteArray("A1\tDevice\n") << QByteArray() << QString();
    QTest::newRow("installation refused") << QByteArray("A1\tdevice\n") << QByteArray("1")
                                          << "A1";
}

// The state folder feeds the seeded adb: "devices" is its listing, "install-exit" an exit code for
// install, and "calls" the file it writes with one line of arguments per invocation, read back at
// the end. The saved APK is removed first, so the no-device case must write it anew.
void TestFinish::android_device_listing()
{
    QFETCH(QByteArray, devices);
    QFETCH(QByteArray, install_exit);
    QFETCH(QString, serial);

    QTemporaryDir state;
    QVERIFY(write_file(state.filePath(QStringLiteral("devices")), devices));
    if (!install_exit.isEmpty())
        QVERIFY(write_file(state.filePath(QStringLiteral("install-exit")), install_exit));
    const QString saved = tmp.filePath(QStringLiteral("out/game.apk"));
    QFile::remove(saved);

    Request r;
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    r.android = true;
    r.output = saved;
    const Finished f = finish(std::move(r), state.path());

    const QString apk = build + QStringLiteral("/bin/tossvault-driftway2.apk");
    const QString adb = sdk + QStringLiteral("/platform-tools/adb");
    // Every row starts by listing devices, logged as the command with a "$ " prefix.
    QCOMPARE(f.lines.first(), QStringLiteral("$ ") + adb + QStringLiteral(" devices"));
    QStringList calls{QStringLiteral("devices")};
    if (serial.isEmpty()) {
        QVERIFY(f.ok);
        QCOMPARE(f.statuses, QStringList{QStringLiteral("Finishing the Android package")});
        QCOMPARE(f.path, saved);
        QCOMPARE(f.message, QStringLiteral("No Android device is connected, so the APK was saved:\n")
                                + QDir::toNativeSeparators(saved));
        QCOMPARE(read(saved), QByteArray("new apk"));
    } else {
        // Installing uses the chosen serial and "install -r" on the APK inside the build folder.
        calls.append(QStringLiteral("-s ") + serial + QStringLiteral(" install -r ") + apk);
        QCOMPARE(f.statuses, (QStringList{QStringLiteral("Finishing the Android package"),
                                          QStringLiteral("Installing on ") + serial}));
        QVERIFY(f.lines.contains(QStringLiteral("$ ") + adb + QStringLiteral(" -s ") + serial
                                 + QStringLiteral(" install -r ") + apk));
        // Once a device is found, the APK is only installed: nothing is written to `output`,
        // whether or not the install succeeds.
        QVERIFY(f.path.isEmpty());
        QVERIFY(!QFileInfo::exists(saved));
        QCOMPARE(f.ok, install_exit.isEmpty());
        if (f.ok)
            QCOMPARE(f.message, QStringLiteral("Driftway 2 is installed on the Android device."));
        else
            QCOMPARE(f.error, install_failed);
    }
    // With no ready device, adb is called once, for the listing; otherwise the install call
    // follows it.
    QCOMPARE(fixture::file_lines(state.filePath(QStringLiteral("calls"))), calls);
}

// Builds the Job directly instead of through finish() so that sdk can point at a path under tmp
// that nothing creates.
void TestFinish::android_without_adb_saves_the_apk()
{
    // A platform-tools folder without adb: the listing cannot start, which
    // counts as no device.
    const QString saved = tmp.filePath(QStringLiteral("out/no-adb.apk"));
    Request r;
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    r.android = true;
    r.output = saved;
    Job job(std::move(r));
    job.build_dir = build;
    job.sdk = tmp.filePath(QStringLiteral("empty-sdk"));
    job.env = QProcessEnvironment::systemEnvironment();
    QSignalSpy lines(&job, &Job::log_line);
    QString message, path, error;
    QVERIFY(job.finish(message, path, error));
    QCOMPARE(path, saved);
    QVERIFY(message.startsWith(QStringLiteral("No Android device is connected, so the APK was saved:\n")));
    // The second of the two log lines reports that adb could not start; the job still succeeds and
    // saves the APK.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(1).at(0).toString().startsWith(QStringLiteral("cannot start ") + job.sdk
                                                     + QStringLiteral("/platform-tools/adb: ")));
    QCOMPARE(read(saved), QByteArray("new apk"));
}

// With no output in the request, the APK goes to Downloads under the game's title and replaces a
// file already there. A second run whose build left no APK fails with "Cannot write" and keeps the
// APK saved by the first run.
void TestFinish::apk_saved_to_downloads_replaces_the_file()
{
    const QString saved = downloads + QStringLiteral("/Driftway 2.apk");
    QVERIFY(write_file(saved, "an older APK"));
    Request r;
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    r.android = true;
    r.install = false;
    const Finished f = finish(std::move(r));
    QVERIFY(f.ok);
    QVERIFY(f.lines.isEmpty());  // adb is not asked
    QCOMPARE(f.path, saved);
    QCOMPARE(f.message, QStringLiteral("The APK was saved:\n") + QDir::toNativeSeparators(saved));
    QCOMPARE(read(saved), QByteArray("new apk"));

    // A build that left no APK: the file saved before stays.
    QVERIFY(QFile::remove(build + QStringLiteral("/bin/tossvault-driftway2.apk")));
    Request again;
    again.game = fixture::sample_game(QStringLiteral("driftway2"));
    again.android = true;
    again.install = false;
    const Finished failed = finish(std::move(again));
    QVERIFY(!failed.ok);
    QCOMPARE(failed.error, QStringLiteral("Cannot write ") + QDir::toNativeSeparators(saved));
    QCOMPARE(read(saved), QByteArray("new apk"));
}

// Three ways out: install into the home's Applications folder, export an .app bundle into
// `output`, or export a plain folder; the last two rows remove the built executable.
void TestFinish::game_for_this_computer_data()
{
    QTest::addColumn<bool>("install");
    QTest::addColumn<bool>("folder_export");
    QTest::addColumn<bool>("executable_missing");

    QTest::newRow("installed") << true << false << false;
    QTest::newRow("bundle exported") << false << false << false;
    QTest::newRow("folder exported") << false << true << false;
    QTest::newRow("installed, no executable") << true << false << true;
    QTest::newRow("folder exported, no executable") << false << true << true;
}

void TestFinish::game_for_this_computer()
{
    QFETCH(bool, install);
    QFETCH(bool, folder_export);
    QFETCH(bool, executable_missing);
    if (executable_missing)
        QVERIFY(QFile::remove(build + QStringLiteral("/bin/tossvault-driftway2")));

    const QString output = tmp.filePath(QStringLiteral("exports/%1").arg(QTest::currentDataTag()));
    Request r;
    r.game = fixture::sample_game(QStringLiteral("driftway2"));
    r.install = install;
    r.folder_export = folder_export;
    r.output = install ? QString() : output;
    const Finished f = finish(std::move(r));
    QCOMPARE(f.statuses, QStringList{install ? QStringLiteral("Installing") : QStringLiteral("Saving")});
    QVERIFY(f.lines.isEmpty());

    // The bundle is home/Applications/Driftway 2.app when installing and output/Driftway 2.app
    // when exporting a bundle; a folder export reports the output folder itself.
    const QString bundle = install ? tmp.filePath(QStringLiteral("home/Applications/Driftway 2.app"))
                                   : output + QStringLiteral("/Driftway 2.app");
    const QString result = folder_export ? output : bundle;
    if (executable_missing) {
        // Never an empty folder reported as a game.
        QVERIFY(!f.ok);
        QVERIFY(f.path.isEmpty());
        QVERIFY2(f.error.startsWith(QStringLiteral("Cannot copy the game into ")), qPrintable(f.error));
        return;
    }
    QVERIFY2(f.ok, qPrintable(f.error));
    QCOMPARE(f.path, result);
    QCOMPARE(f.message, install ? QStringLiteral("Driftway 2 is installed in your Applications folder.")
                                : QStringLiteral("The game was saved:\n") + QDir::toNativeSeparators(result));
    // A bundle keeps the executable in Contents/MacOS and the game data in
    // Contents/Resources/game; a folder export puts the executable at its top and the data in
    // "game".
    const QString exe = folder_export ? result + QStringLiteral("/tossvault-driftway2")
                                      : result + QStringLiteral("/Contents/MacOS/tossvault-driftway2");
    const QString data = folder_export ? result + QStringLiteral("/game")
                                       : result + QStringLiteral("/Contents/Resources/game");
    QCOMPARE(read(exe), QByteArray("#!/bin/sh\necho game\n"));
    QCOMPARE(read(data + QStringLiteral("/assets/level.dat")), QByteArray("level"));
}

QTEST_GUILESS_MAIN(TestFinish)
#include "test_finish.moc"
