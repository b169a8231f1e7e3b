// A real configure and build of the sample game source tree for this
// computer with the CMake and Ninja on the search path: the step
// descriptions and object paths that the progress relies on, the finished
// game, a second build that has nothing to do, a cancel that leaves no
// compiler behind, and the APK checks of the extraction step.
#include "builder/catalogue.h"
#include "builder/folders.h"
#include "builder/job.h"
#include "../process_state.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using builder::Job;
using builder::Request;

namespace {

// The repository folder is fixed when the test is compiled, and the sample game tree lives
// directly below it.
const QString repo = QStringLiteral(TOSSVAULT_REPO_DIR);
const QString source = repo + QStringLiteral("/game-source");

// One received progress signal: the milliseconds since the test's clock started, plus the
// fraction, status text and time left that the job reported.
struct Sample {
    qint64 ms;
    double fraction;
    QString status;
    qint64 eta;
};

// Merges standard error into the output and waits up to two minutes. It gives false on a timeout,
// a crash or a nonzero exit. `output` is filled even when the program fails, so callers can check
// an expected failure with `!run`, but it is not filled on a timeout.
bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
         const QString& dir = QString())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.start(program, arguments);
    if (!p.waitForFinished(120000))
        return false;
    const QByteArray out = p.readAll();
    if (output)
        *output = out;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(' ') << "failed:\n" << out;
        return false;
    }
    return true;
}

// The script goes to `python3 -c`, so `arguments` arrive in the script as `sys.argv[1]` and after.
bool python(const QString& script, const QStringList& arguments = {})
{
    return run(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + arguments);
}

// Processes whose working folder lies in `dir`: Ninja runs every compiler
// in the build folder.
QList<qint64> processes_working_in(const QString& dir)
{
    QList<qint64> found;
    // The `/proc/<pid>/cwd` links point at resolved absolute paths, so `dir` is resolved the same
    // way before comparing. The folder must exist, as `canonicalFilePath` is empty for a missing
    // path.
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // Entries such as `self` are not numbers and are not processes of their own.
        if (!numeric)
            continue;
        // The target is empty when the link cannot be read, for example when the process has gone
        // in the meantime; such processes are skipped.
        const QString cwd = QFile::symLinkTarget(QStringLiteral("/proc/") + entry + "/cwd");
        // The trailing '/' keeps a sibling such as `build/cancelled2` from matching
        // `build/cancelled`.
        if (!cwd.isEmpty() && (cwd == canonical || cwd.startsWith(canonical + '/')))
            found << pid;
    }
    return found;
}

} // namespace

// QTest runs these slots in the order they are declared. `initTestCase` fills every member below,
// and each later slot relies on it.
class TestSampleBuild : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void build_for_this_computer();
    void cancel_leaves_no_compiler_behind();
    void host_tools_for_cross_builds();
    void extraction_refuses_unsafe_archives_data();
    void extraction_refuses_unsafe_archives();

private:
    Request request(const QString& id) const;
    void set_up(Job& job) const;

    // Holds the sample APK, the extra archive, every build folder and every save folder, and goes
    // away with the test object.
    QTemporaryDir tmp;
    QString cmake;
    QString ninja;
    QString apk;
    QString extra;
    // Loaded once from the sample tree; `request` picks a game from it by id.
    QList<builder::Game> games;
};

void TestSampleBuild::initTestCase()
{
    QVERIFY(tmp.isValid());
    cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    ninja = QStandardPaths::findExecutable(QStringLiteral("ninja"));
    // `findExecutable` returns an empty string when the tool is not on the search path.
    QVERIFY2(!cmake.isEmpty() && !ninja.isEmpty(), "CMake and Ninja must be on the search path");
    games = builder::load_games(source);
    QCOMPARE(games.size(), 2);

    apk = tmp.filePath(QStringLiteral("driftway2.apk"));
    // The repository's own tool makes an APK of the sample game, which the builds and the
    // extraction checks then start from.
    QVERIFY(run(QStringLiteral("python3"), {repo + "/tools/make-sample-apk", "--game",
                                            "driftway2", "-o", apk}));
    extra = tmp.filePath(QStringLiteral("extra.zip"));
    // One level file in a ZIP; the build is expected to place it under `assets/extra/levels` of
    // the game.
    QVERIFY(python(QStringLiteral("import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                  "    z.writestr('levels/night.txt', 'night level\\n')\n"),
                   {extra}));
}

// If no game matches, `r.game` stays default-constructed; with duplicate ids, the last match wins.
Request TestSampleBuild::request(const QString& id) const
{
    Request r;
    r.apk = apk;
    for (const builder::Game& game : games) {
        if (game.id == id)
            r.game = game;
    }
    return r;
}

void TestSampleBuild::set_up(Job& job) const
{
    job.source = source;
    job.cmake = cmake;
    job.ninja = ninja;
    job.env = QProcessEnvironment::systemEnvironment();
    // Ninja prints the finished and total edge counts in this form before each step line.
    job.env.insert(QStringLiteral("NINJA_STATUS"), QStringLiteral("[%f/%t] "));
    job.jobs = builder::job_count();
    // Only the build phase weighs, so the job's fraction is that phase's.
    job.phases = {{QStringLiteral("Tools"), 0, 0}, {QStringLiteral("Build tools"), 0, 0},
                  {QStringLiteral("Configure"), 0, 0}, {QStringLiteral("Build"), 900, 0},
                  {QStringLiteral("Finish"), 0, 0}};
}

void TestSampleBuild::build_for_this_computer()
{
    // Its own folder under `tmp`, so this build shares nothing with the cancelled one.
    const QString dir = tmp.filePath(QStringLiteral("build/macos"));
    // The extra data and the default mods here are what the game's output is later checked against
    // ("with the extra data", the mods line).
    const QStringList options{QStringLiteral("-DGAME_APKS=") + apk,
                              QStringLiteral("-DTOSSVAULT_DEFAULT_MODS=default"),
                              QStringLiteral("-DGAME_EXTRA_driftway2=") + extra};
    const QStringList targets{QStringLiteral("tossvault-driftway2")};
    QString error;

    Job job(request(QStringLiteral("driftway2")));
    set_up(job);
    job.log_file.setFileName(tmp.filePath(QStringLiteral("first.log")));
    // The log is opened before `configure` so that the configure and build steps can write to it.
    QVERIFY(job.log_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY2(job.configure(dir, options, error), qPrintable(error));
    // Before anything is built, the estimate must see a recompile with 128 files in 20 steps left.
    const builder::Estimate before = job.estimate_build(dir);
    QVERIFY(before.recompile);
    QCOMPARE(before.files_left, 128);
    QCOMPARE(before.steps, 20);

    QList<Sample> samples;
    QElapsedTimer clock;
    // Each progress signal becomes a `Sample`, timed by `clock`. The lambda captures `samples` and
    // `clock` by reference, so both must outlive the build.
    connect(&job, &Job::progress, &job, [&](double fraction, const QString& status, qint64 eta) {
        samples.append({clock.elapsed(), fraction, status, eta});
    });
    // Both timers start right before the build, so the sample times and the job's own timing share
    // one starting point.
    clock.start();
    job.timer.start();
    QVERIFY2(job.build(dir, targets, error), qPrintable(error));
    const qint64 end = clock.elapsed();
    job.log_file.close();

    // The step descriptions: every status text of the cost model was seen.
    QStringList statuses;
    // Keeps the first-seen order of the distinct status texts, so a failure message lists them as
    // they came.
    for (const Sample& s : std::as_const(samples)) {
        if (!statuses.contains(s.status))
            statuses << s.status;
    }
    for (const char* expected : {"Building Driftway 2", "Extracting Driftway 2",
                                 "Recompiling Driftway 2", "Compiling the recompiled code"})
        QVERIFY2(statuses.contains(QLatin1String(expected)), qPrintable(statuses.join(", ")));
    // The reported fraction may stay level but never drop, and the last report is exactly complete
    // with no time left.
    for (qsizetype i = 1; i < samples.size(); ++i)
        QVERIFY(samples[i].fraction >= samples[i - 1].fraction);
    QCOMPARE(samples.last().fraction, 1.0);
    QCOMPARE(samples.last().eta, qint64(0));

    // The object paths: the estimate now finds everything built.
    const builder::Estimate after = job.estimate_build(dir);
    QVERIFY(!after.recompile);
    QCOMPARE(after.files_left, 0);

    // How the time left compared with the time that was really left.
    for (const double mark : {0.1, 0.5, 0.9}) {
        for (const Sample& s : std::as_const(samples)) {
            if (s.fraction >= mark) {
                qInfo("time left at %2.0f %%: estimated %lld s, really %.1f s (%.1f s into a "
                      "%.1f s build, %d jobs)",
                      mark * 100, s.eta, (end - s.ms) / 1000.0, s.ms / 1000.0, end / 1000.0,
                      job.jobs);
                break;
            }
        }
    }

    // The game and its data where the hand-over takes them.
    const QString data = dir + QStringLiteral("/games/driftway2");
    QVERIFY(QFileInfo(dir + "/bin/tossvault-driftway2").isExecutable());
    QVERIFY(QFileInfo::exists(data + "/lib/libdriftway.so"));
    QVERIFY(QFileInfo::exists(data + "/assets/data/game.txt"));
    QVERIFY(QFileInfo::exists(data + "/assets/extra/levels/night.txt"));
    QFile icon(data + "/icon.png");
    QVERIFY(icon.open(QIODevice::ReadOnly));
    // A file counts as the icon only if it starts with the standard 8-byte PNG signature.
    QCOMPARE(icon.read(8), QByteArray("\x89PNG\r\n\x1a\n"));
    QVERIFY(QFileInfo::exists(dir + "/host-tools/stonemill"));

    // The game starts, reads its data and writes its save.
    const QString saves = tmp.filePath(QStringLiteral("saves/driftway2"));
    QByteArray output;
    // Both runs use the same saves folder, so the second run finds the first run's save; that is
    // why the save file reads `starts=2`.
    QVERIFY(run(dir + "/bin/tossvault-driftway2", {"--data", saves, "--windowed"}, &output));
    QVERIFY2(output.startsWith("Driftway 2 1.4.0 (Android) (driftway2)"), output.constData());
    QVERIFY(output.contains("code: 128 functions"));
    QVERIFY(output.contains("with the extra data"));
    QVERIFY(output.contains("mods: WideView, GripAssist, SkipIntro\n"));
    QVERIFY(output.contains("option: --windowed\n"));
    QVERIFY(run(dir + "/bin/tossvault-driftway2", {"--data", saves}, &output));
    QFile save(saves + "/save.txt");
    QVERIFY(save.open(QIODevice::ReadOnly));
    QCOMPARE(save.readAll(), QByteArray("game=driftway2\nstarts=2\n"));

    // Laid out as an exported folder (the executable beside "game"), the
    // game finds its data; without data, or with another library, it refuses.
    const QString exported = tmp.filePath(QStringLiteral("exported"));
    QVERIFY(QDir().mkpath(exported + "/game/lib"));
    QVERIFY(QDir().mkpath(exported + "/game/assets"));
    // This is a copy of the built executable, made executable with mode 755, beside a `game`
    // folder that at first holds only empty `lib` and `assets` folders.
    QVERIFY(QFile::copy(dir + "/bin/tossvault-driftway2", exported + "/tossvault-driftway2"));
    QVERIFY(run(QStringLiteral("/bin/chmod"), {"755", exported + "/tossvault-driftway2"}));
    QProcess game;
    game.setProcessChannelMode(QProcess::MergedChannels);
    game.start(exported + "/tossvault-driftway2", QStringList());
    QVERIFY(game.waitForFinished(30000));
    QCOMPARE(game.exitCode(), 1);
    // With no library in `game/lib`, the game exits with code 1 before it reads any data.
    QVERIFY(game.readAll().startsWith("error: no data folder with lib/libdriftway.so"));
    QVERIFY(QFile::copy(data + "/icon.png", exported + "/game/icon.png"));
    QFile other(exported + "/game/lib/libdriftway.so");
    QVERIFY(other.open(QIODevice::WriteOnly));
    // A 67584-byte file of 'x' stands in place of the library, so it differs from the one the game
    // was recompiled from.
    other.write(QByteArray(67584, 'x'));
    other.close();
    game.start(exported + "/tossvault-driftway2", QStringList());
    QVERIFY(game.waitForFinished(30000));
    QCOMPARE(game.exitCode(), 1);
    QVERIFY(game.readAll().contains("is not the library this game was recompiled from"));
    QVERIFY(QFile::remove(exported + "/game/lib/libdriftway.so"));
    QVERIFY(QFile::copy(data + "/lib/libdriftway.so", exported + "/game/lib/libdriftway.so"));
    QVERIFY(run(exported + "/tossvault-driftway2", {}, &output));
    // Once the real library is in place, the game reports the resolved path of the `game` folder
    // as its data folder.
    QVERIFY2(output.contains("data: " + QFileInfo(exported + "/game").canonicalFilePath().toUtf8()),
             output.constData());

    // A second build of the unchanged tree has (next to) nothing to do.
    Job second(request(QStringLiteral("driftway2")));
    set_up(second);
    QSignalSpy progress(&second, &Job::progress);
    QElapsedTimer again;
    again.start();
    QVERIFY2(second.configure(dir, options, error), qPrintable(error));
    QVERIFY2(second.build(dir, targets, error), qPrintable(error));
    qInfo("second configure and build: %lld ms, %lld status lines", again.elapsed(),
          qint64(progress.size() - 1));
    QVERIFY2(progress.size() <= 3, qPrintable(QString::number(progress.size())));
}

void TestSampleBuild::cancel_leaves_no_compiler_behind()
{
    const QString dir = tmp.filePath(QStringLiteral("build/cancelled"));
    Job job(request(QStringLiteral("driftway2")));
    set_up(job);
    QString error;
    // Only the APK option is given; the cancel does not depend on the extra data or the mods.
    QVERIFY2(job.configure(dir, {QStringLiteral("-DGAME_APKS=") + apk}, error), qPrintable(error));

    // Cancel as soon as the compilers of the recompiled code run.
    connect(&job, &Job::progress, &job, [&](double, const QString& status, qint64) {
        // `cancel` is set from inside the progress handler, while `build` is still running. The
        // build must then return false with the error "Cancelled".
        if (status == QLatin1String("Compiling the recompiled code"))
            job.cancel = true;
    });
    QElapsedTimer took;
    took.start();
    QVERIFY(!job.build(dir, {QStringLiteral("tossvault-driftway2")}, error));
    qInfo("build to its cancelled return: %lld ms", qint64(took.elapsed()));
    QCOMPARE(error, QStringLiteral("Cancelled"));
    // Files still left to compile show that the cancel came before the build was done.
    QVERIFY(job.estimate_build(dir).files_left > 0);

    // What is left is already ending, and then goes (a minute only guards
    // against a hang).
    QList<qint64> left = processes_working_in(dir);
    for (const qint64 pid : std::as_const(left))
        QVERIFY2(on_its_way_out(pid), qPrintable(QStringLiteral("process %1 runs on").arg(pid)));
    QElapsedTimer wait;
    wait.start();
    // Polls every 50 ms until none are left, for at most a minute.
    while (!left.isEmpty() && wait.elapsed() < 60000) {
        QThread::msleep(50);
        left = processes_working_in(dir);
    }
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("%1 processes still run after %2 ms")
                                            .arg(left.size())
                                            .arg(wait.elapsed())));
}

void TestSampleBuild::host_tools_for_cross_builds()
{
    // The host build uses the tree's own checksum code (no system
    // libraries); Python's zlib checks what the recompiler wrote.
    builder::set_cache_dir(tmp.filePath(QStringLiteral("cache")));
    Job job(request(QStringLiteral("driftway2")));
    set_up(job);
    QString error;
    QVERIFY2(job.build_host_tools(error), qPrintable(error));
    builder::set_cache_dir(QString());
    const QString stonemill = job.host_tools + QStringLiteral("/stonemill");
    QVERIFY(QFileInfo(stonemill).isExecutable());
    QFile cache(tmp.filePath(QStringLiteral("cache/build/host/CMakeCache.txt")));
    QVERIFY(cache.open(QIODevice::ReadOnly));
    // The host build's CMake cache must record that system dependencies were switched off.
    QVERIFY(cache.readAll().contains("TOSSVAULT_SYSTEM_DEPS:BOOL=OFF"));

    const QString library = tmp.filePath(QStringLiteral("libsample.so"));
    // 256 bytes repeated 41 times plus 4 bytes make a 10500-byte sample library.
    QVERIFY(python(QStringLiteral("import sys\n"
                                  "open(sys.argv[1], 'wb').write(bytes(range(256)) * 41 + b'tail')\n"),
                   {library}));
    const QString out = tmp.filePath(QStringLiteral("generated"));
    // Asks for five blocks. The numbering starts at zero, so `funcs_004.cpp` must exist and
    // `funcs_005.cpp` must not.
    QVERIFY(run(stonemill, {"--library", library, "--out", out, "--blocks", "5"}));
    QVERIFY(QFileInfo::exists(out + "/funcs_004.cpp"));
    QVERIFY(!QFileInfo::exists(out + "/funcs_005.cpp"));
    // Reads each `{offset, size, crc}` entry from `funcs.hpp`. There must be five, their sizes
    // must add up to the whole file (10500 bytes), and each CRC-32 must match its slice of the
    // file.
    QVERIFY(python(QStringLiteral(
                       "import re, sys, zlib\n"
                       "data = open(sys.argv[1], 'rb').read()\n"
                       "header = open(sys.argv[2] + '/funcs.hpp').read()\n"
                       "blocks = re.findall(r'\\{(\\d+)u, (\\d+)u, 0x([0-9a-f]{8})u\\}', header)\n"
                       "assert len(blocks) == 5, blocks\n"
                       "assert sum(int(s) for _, s, _ in blocks) == len(data)\n"
                       "for offset, size, crc in blocks:\n"
                       "    o, n = int(offset), int(size)\n"
                       "    assert zlib.crc32(data[o:o + n]) == int(crc, 16), (offset, crc)\n"),
                   {library, out}));
    QByteArray usage;
    // Without `--out`, the tool must fail; only the failure is checked.
    QVERIFY(!run(stonemill, {"--library", library}, &usage));
}

void TestSampleBuild::extraction_refuses_unsafe_archives_data()
{
    // The rows NEW, TEXT and MISSING are not Python. Instead they choose a whole bad file: a new
    // archive, plain text, or no file at all.
    QTest::addColumn<QString>("change");  // Python run on the zipfile.ZipFile `z` in append mode
    QTest::addColumn<QString>("message");
    QTest::newRow("parent folder") << "z.writestr('assets/../../escape.txt', 'x')"
                                   << "holds an entry outside its folder: assets/../../escape.txt";
    QTest::newRow("absolute name") << "z.writestr('/tmp/escape.txt', 'x')"
                                   << "holds an entry outside its folder: /tmp/escape.txt";
    QTest::newRow("link")
        << "i = zipfile.ZipInfo('assets/link'); i.create_system = 3\n"
           "i.external_attr = (0o120777) << 16; z.writestr(i, '/tmp')"
        << "holds a link";
    QTest::newRow("no library of the game")
        << "NEW" << "None of the APKs holds lib/armeabi-v7a/libdriftway.so of Driftway 2.";
    QTest::newRow("not an archive") << "TEXT" << "as a ZIP archive";
    QTest::newRow("missing") << "MISSING" << "does not exist.";
}

void TestSampleBuild::extraction_refuses_unsafe_archives()
{
    QFETCH(QString, change);
    QFETCH(QString, message);
    QTemporaryDir work;
    const QString bad = work.filePath(QStringLiteral("bad.apk"));
    // A fresh archive whose only library has another name, so no APK holds the game's library.
    if (change == QLatin1String("NEW")) {
        QVERIFY(python(QStringLiteral("import sys, zipfile\n"
                                      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                      "    z.writestr('lib/armeabi-v7a/libother.so', 'x')\n"),
                       {bad}));
    } else if (change == QLatin1String("TEXT")) {
        QFile file(bad);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a zip archive at all\n");
    } else if (change != QLatin1String("MISSING")) {
        QVERIFY(QFile::copy(apk, bad));
        // Every line of the change is indented by four spaces so that all of it runs inside the
        // `with` block.
        QVERIFY(python(QStringLiteral("import sys, zipfile\n"
                                      "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n")
                           + QStringLiteral("    ") + change.replace('\n', "\n    ") + '\n',
                       {bad}));
    }

    // The step's own script, configured as the game build configures it.
    const QString game_dir = work.filePath(QStringLiteral("build/games/driftway2"));
    QDir().mkpath(game_dir);
    const QString script = work.filePath(QStringLiteral("extract.cmake"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Bracket arguments (`[==[ ]==]`) pass the paths to CMake literally, without escapes or
    // variable expansion.
    file.write(QStringLiteral("set(APKS [==[%1]==])\nset(LIBRARY driftway)\n"
                              "set(TITLE [==[Driftway 2]==])\nset(GAME_DIR [==[%2]==])\n"
                              "set(EXTRA \"\")\nset(DEFAULT_ICON [==[%3/runtime/icon.png]==])\n"
                              "include([==[%3/cmake/ExtractGame.cmake]==])\n")
                   .arg(bad, game_dir, source)
                   .toUtf8());
    file.close();

    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // `cmake -P` runs the script alone, without a project.
    p.start(cmake, {QStringLiteral("-P"), script});
    QVERIFY(p.waitForFinished(60000));
    const QString output = QString::fromUtf8(p.readAll());
    QVERIFY2(p.exitCode() != 0, qPrintable(output));
    // `simplified` turns line breaks into single spaces, so a message split over lines still
    // matches.
    QVERIFY2(output.simplified().contains(message), qPrintable(output));
    QVERIFY(!QFileInfo::exists(game_dir + "/lib/libdriftway.so"));
    // No `escape.txt` may appear anywhere in the work folder (hidden files included) or in `/tmp`.
    QDirIterator it(work.path(), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(!it.next().endsWith(QLatin1String("escape.txt")), qPrintable(it.filePath()));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/escape.txt")));
}

// Runs the tests under a `QCoreApplication`, with no GUI.
QTEST_GUILESS_MAIN(TestSampleBuild)
#include "test_sample_build.moc"
