// The outside launcher's machine interface: its command line, stamps, list,
// log rotation and saves carried over as functions, and the program itself
// run as a child process for prepare and play.
#include "app/machine.h"
#include "support.h"

#include "builder/folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include <unistd.h>

namespace {

// Both paths come from build-time macros. program is the built binary that run_program starts as a
// child process.
const QString repo = QStringLiteral(TOSSVAULT_REPO_DIR);
const QString program = QStringLiteral(TOSSVAULT_BUILD_DIR "/app/tossvault-builder");
// Every usage error is expected to print this exact line on standard output; usage_errors compares
// against it in full.
const QString usage_line = QStringLiteral("error: ") + QString::fromLatin1(builder::hatchrun_usage)
    + u'\n';

// exit_code stays -1 when the program did not finish or did not exit normally. pid stays 0 when it
// never started.
struct Run {
    int exit_code = -1;
    qint64 pid = 0;
    QString out;
    QString err;
};

// Runs the program in `working_dir` with a private home below `home`, so that
// nothing of the user's is read or written. `extra` is added to the
// environment.
QProcessEnvironment private_environment(const QString &home)
{
    // Starts from the real environment, so PATH and the like remain, then moves HOME and the XDG
    // cache, data and configuration folders below the test's home. Paths the program builds from
    // HOME, such as old save folders, therefore land in the temporary folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/xdg-cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/xdg-data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/xdg-config"));
    return env;
}

// Starts the program, waits up to timeout_ms, and collects its exit code and both output streams
// as text.
Run run_program(const QStringList &arguments, const QString &home, const QString &working_dir,
                const QProcessEnvironment &extra = {}, int timeout_ms = 60000)
{
    QProcessEnvironment env = private_environment(home);
    // extra is merged in last, so it can override the private values as well as add new ones.
    env.insert(extra);
    Run run;

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(working_dir);
    process.start(program, arguments);
    // The process id is taken only after a successful start. play_replaces_the_process compares it
    // with the pid the game prints.
    if (process.waitForStarted())
        run.pid = process.processId();
    // A program that did not start or ran past the timeout is killed. The reason goes into err,
    // and exit_code stays -1, so a comparison of either shows why.
    if (!run.pid || !process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("did not run to its end: ") + process.errorString();
        return run;
    }
    // A crash gives -1 instead of an exit code that would mean nothing.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Both streams are read only after the process has ended; QProcess keeps what it received in
    // its own buffers until then.
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// Builds an APK with the repository's sample tool through python3. The version is passed only when
// given, so the tool's default is used otherwise.
bool make_sample_apk(const QString &path, const QString &game, const QString &version = {})
{
    QStringList arguments{repo + "/tools/make-sample-apk", "--game", game, "-o", path};
    if (!version.isEmpty())
        arguments << "--version" << version;
    return run_tool(QStringLiteral("python3"), arguments);
}

// Seeds the tool cache of the data root `data`, so that its builds run
// offline. Empty on success, else why not.
QString seed_tool_cache(const QString &data)
{
    // The cache is seeded into "<data>/cache", the folder the prepare uses. The empty string means
    // success; anything else is the tool's output, shown by the caller's QVERIFY2.
    const QString seeder = repo + "/tools/seed-tool-cache";
    if (!QFileInfo::exists(seeder))
        return QStringLiteral("tools/seed-tool-cache is missing");
    QString output;
    if (!run_tool(seeder, {data + "/cache"}, &output, 300000))
        return "seed-tool-cache: " + output;
    return {};
}

bool write_file(const QString &path, const QByteArray &content)
{
    // The parent folder is made first. A regular file in its way makes mkpath fail, and then
    // nothing is written.
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    // A short write counts as failure, so a fixture that was not completely written stops the
    // test.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A game's executable: the shell script `script` with `permissions`.
bool write_program(const QString &path, const QByteArray &script,
                   QFile::Permissions permissions = QFile::ReadOwner | QFile::ExeOwner)
{
    // Permissions are set after writing. The default is owner read and execute without write, so
    // the game's script is runnable but read-only.
    return write_file(path, script) && QFile::setPermissions(path, permissions);
}

QByteArray read_file(const QString &path)
{
    // The "<missing>" text makes a missing file differ from an empty one in every comparison.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The digest that the sample tree's own description gives, read here with
// Qt's JSON reader rather than the engine's catalogue.
QByteArray catalogue_digest(const QString &id)
{
    // Reads the "sha256" field of the game's own description. A missing file or field gives an
    // empty array, and stamps built from it then carry an empty digest line.
    const QJsonDocument json = QJsonDocument::fromJson(
        read_file(repo + "/game-source/games/" + id + "/game.json"));
    return json.object().value("sha256").toString().toLatin1();
}

// A game folder as a finished build leaves it: the executable and, unless
// `stamp` is empty, "build.txt".
bool make_game_folder(const QString &data, const QString &id, const QByteArray &stamp,
                      bool with_executable = true)
{
    // The executable is a script that only exits 0. The stamp is written byte for byte as given,
    // so callers can make it match a build's stamp or differ on purpose.
    const QString folder = data + "/games/" + id;
    if (with_executable
        && !write_file(folder + "/tossvault-" + id, "#!/bin/sh\nexit 0\n"))
        return false;
    // An empty stamp writes no "build.txt"; already_built uses this for an unfinished folder that
    // must not be listed.
    return stamp.isEmpty() || write_file(folder + "/build.txt", stamp);
}

// Writes stdout's bytes of `action` into a file and gives them back.
QByteArray capture_stdout(const std::function<void()> &action)
{
    // Redirects descriptor 1 itself, so output written through stdio rather than through Qt is
    // caught. The first fflush keeps earlier buffered output out of the file, and the second
    // pushes the action's output in before the real stdout comes back.
    QTemporaryFile file;
    if (!file.open())
        return "<no temporary file>";
    std::fflush(stdout);
    // The duplicate keeps the real stdout open while descriptor 1 points at the file, so it can be
    // put back afterwards.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
    action();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The writes through descriptor 1 shared the file's offset and left it at the end, so reading
    // starts from the beginning again.
    file.seek(0);
    return file.readAll();
}

// Lists files recursively as paths relative to the folder, including hidden ones. A link to a
// folder is listed as one entry and not followed, and an empty folder contributes nothing. For
// example, a folder holding "b" and "a/x" gives {"a/x", "b"}.
QStringList files_below(const QString &folder)
{
    QStringList files;
    QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink()) {
            for (const QString &file : files_below(entry.filePath()))
                files << entry.fileName() + u'/' + file;
        } else {
            files << entry.fileName();
        }
    }
    // Sorting at each level sorts the prefixed paths too, so the final list is in plain string
    // order, where "-" comes before ".".
    files.sort();
    return files;
}

} // namespace

// Pure functions of the machine interface are tested first. The program itself then runs as a
// child in a private home, for usage errors, prepare without a build, prepare with a failing
// build, play, and finally full offline builds.
class MachineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // ---- the command line ----

    void mode_data()
    {
        // The rows expect the check to be case-sensitive. An argument must be exactly "--prepare"
        // or begin with "--play=", so "--play=" alone counts, while "--play x" and "--prepared" do
        // not.
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<bool>("hatchrun");

        QTest::newRow("prepare") << QList<QByteArray>{"--prepare", "--data=d"} << true;
        QTest::newRow("prepare anywhere") << QList<QByteArray>{"--data=d", "--apk=a", "--prepare"}
                                          << true;
        QTest::newRow("play") << QList<QByteArray>{"--data=d", "--play=pebblecourt"} << true;
        QTest::newRow("play with nothing after it") << QList<QByteArray>{"--play="} << true;
        QTest::newRow("prepare as a prefix only") << QList<QByteArray>{"--prepared"} << false;
        QTest::newRow("play without =") << QList<QByteArray>{"--play", "x"} << false;
        QTest::newRow("other case") << QList<QByteArray>{"--Prepare", "--PLAY=x"} << false;
        QTest::newRow("data alone") << QList<QByteArray>{"--data=d", "--apk=x.apk"} << false;
        QTest::newRow("nothing") << QList<QByteArray>{} << false;
    }
    void mode()
    {
        QFETCH(QList<QByteArray>, arguments);
        // The program name itself never counts, even when it looks like a mode.
        QList<QByteArray> storage{"--prepare"};
        storage += arguments;
        // The pointers refer into storage's byte arrays, which live until the end of this
        // function.
        std::vector<const char *> argv;
        for (const QByteArray &argument : std::as_const(storage))
            argv.push_back(argument.constData());
        QTEST(builder::is_hatchrun_mode(int(argv.size()), argv.data()), "hatchrun");
    }

    void parse_data()
    {
        // The expected rules: the last --data and last assets value win; each --apk is kept,
        // duplicates included; any other argument goes to options in order. Values split at the
        // first "=", and a usable call needs a non-empty data root, with prepare taking no options
        // and no non-empty play id.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("prepare");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("play");
        QTest::addColumn<QStringList>("apks");
        QTest::addColumn<QString>("assets");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("usable");

        QTest::newRow("prepare")
            << QStringList{"--prepare", "--data=/srv/d", "--apk=a.apk", "--apk=b.apk",
                           "--driftway2-assets=x.zip"}
            << true << "/srv/d" << "" << QStringList{"a.apk", "b.apk"} << "x.zip" << QStringList{}
            << true;
        QTest::newRow("later values replace earlier ones")
            << QStringList{"--data=a", "--prepare", "--data=b", "--driftway2-assets=1",
                           "--driftway2-assets=2", "--apk=same", "--apk=same"}
            << true << "b" << "" << QStringList{"same", "same"} << "2" << QStringList{} << true;
        QTest::newRow("play keeps everything else in order")
            << QStringList{"--fullscreen", "--data=d", "--play=pebblecourt", "-x", "--apk=a",
                           "--prepared", "two words"}
            << false << "d" << "pebblecourt" << QStringList{"a"} << ""
            << QStringList{"--fullscreen", "-x", "--prepared", "two words"} << true;
        QTest::newRow("values may be empty or hold =")
            << QStringList{"--data==", "--play=", "--apk="} << false << "=" << ""
            << QStringList{""} << "" << QStringList{} << true;
        QTest::newRow("prepare with an empty play id")
            << QStringList{"--prepare", "--play=", "--data=d"} << true << "d" << ""
            << QStringList{} << "" << QStringList{} << true;
        QTest::newRow("no data root")
            << QStringList{"--prepare", "--apk=a.apk"} << true << "" << "" << QStringList{"a.apk"}
            << "" << QStringList{} << false;
        QTest::newRow("empty data root")
            << QStringList{"--data=", "--play=pebblecourt"} << false << "" << "pebblecourt"
            << QStringList{} << "" << QStringList{} << false;
        QTest::newRow("prepare with a game option")
            << QStringList{"--prepare", "--data=d", "--apk=a", "--verbose"} << true << "d" << ""
            << QStringList{"a"} << "" << QStringList{"--verbose"} << false;
        QTest::newRow("prepare and play")
            << QStringList{"--prepare", "--data=d", "--play=pebblecourt"} << true << "d"
            << "pebblecourt" << QStringList{} << "" << QStringList{} << false;
        // Values must be attached with "=", so "--data" followed by "d" become two options, and
        // with no data root the call is not usable.
        QTest::newRow("attached values only")
            << QStringList{"--data", "d", "--play=x"} << false << "" << "x" << QStringList{} << ""
            << QStringList{"--data", "d"} << false;
    }
    void parse()
    {
        QFETCH(QStringList, arguments);
        const builder::HatchrunArguments parsed =
            builder::parse_hatchrun_arguments(QStringList{"tossvault-builder"} + arguments);
        QTEST(parsed.prepare, "prepare");
        QTEST(parsed.data, "data");
        QTEST(parsed.play, "play");
        QTEST(parsed.apks, "apks");
        QTEST(parsed.assets, "assets");
        QTEST(parsed.options, "options");
        QTEST(builder::hatchrun_usage_ok(parsed), "usable");
    }

    // ---- stamps, list and progress lines ----

    void stamp_data()
    {
        // A stamp is three lines: the builder version, the digest and the assets argument as
        // written, each ended by a newline. For example, "ab12" with "../x/assets.zip" gives
        // "v1.2.1\nab12\n../x/assets.zip\n", and no extra data leaves the third line empty.
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<QString>("assets");
        QTest::addColumn<QByteArray>("stamp");

        QTest::newRow("no extra data") << "8672c1" << "" << QByteArray("v1.2.1\n8672c1\n\n");
        QTest::newRow("extra data as written")
            << "ab12" << "../x/assets.zip" << QByteArray("v1.2.1\nab12\n../x/assets.zip\n");
        // Percent signs must come out unchanged, so the stamp must not be formed by
        // numbered-argument substitution.
        QTest::newRow("percent signs stay")
            << "%2" << "%1 and %3" << QByteArray("v1.2.1\n%2\n%1 and %3\n");
        QTest::newRow("UTF-8") << "00" << QString::fromUtf8("Dat\u00e9i.zip")
                               << QByteArray("v1.2.1\n00\nDat\xc3\xa9i.zip\n");
    }
    void stamp()
    {
        QFETCH(QString, sha256);
        QFETCH(QString, assets);
        // Only the digest varies between rows, and the expected stamps hold none of the game's
        // other fields.
        const builder::Game game{"driftway2", "Driftway 2", "1.4.0 (Android)",
                                 "com.featherfling.driftway2", "driftway", sha256};
        QTEST(builder::build_stamp(game, assets), "stamp");
    }

    // The test expects every subfolder with a "build.txt" entry to be listed except hidden ones.
    // "empty" has no stamp, and "loose" is a file.
    void prepared_list()
    {
        QTemporaryDir games;
        QVERIFY(games.isValid());
        for (const char *name : {"zeta", "alpha", "Beta", "_x", ".hidden", "empty"})
            QVERIFY(QDir(games.path()).mkdir(name));
        for (const char *name : {"zeta", "alpha", "Beta", "_x", ".hidden"})
            QVERIFY(write_file(games.filePath(QString::fromLatin1(name) + "/build.txt"), "s\n"));
        // A file that looks like a game folder is no game folder.
        QVERIFY(write_file(games.filePath("loose"), ""));
        // "build.txt" counts as long as it exists, whatever it is.
        QVERIFY(QDir(games.path()).mkpath("gamma/build.txt"));

        // Byte order of the names: capitals and "_" do not sort as in a
        // dictionary.
        QCOMPARE(builder::prepared_games(games.path()),
                 (QStringList{"Beta", "_x", "alpha", "gamma", "zeta"}));
        // A missing folder gives an empty list rather than an error.
        QCOMPARE(builder::prepared_games(games.filePath("missing")), QStringList{});
    }

    void progress_lines_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QByteArray>("line");

        // The expected form is "progress", the fraction with three decimals, then the text.
        // Fractions are clamped to 0..1 and NaN prints as 0, so 2/3 prints 0.667 and 1.7 prints
        // 1.000.
        QTest::newRow("zero") << 0.0 << QByteArray("progress 0.000 Building 1/9\n");
        QTest::newRow("third") << 1.0 / 3 << QByteArray("progress 0.333 Building 1/9\n");
        QTest::newRow("two thirds rounded") << 2.0 / 3 << QByteArray("progress 0.667 Building 1/9\n");
        QTest::newRow("one") << 1.0 << QByteArray("progress 1.000 Building 1/9\n");
        QTest::newRow("below zero") << -0.25 << QByteArray("progress 0.000 Building 1/9\n");
        QTest::newRow("above one") << 1.7 << QByteArray("progress 1.000 Building 1/9\n");
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN()
                                      << QByteArray("progress 0.000 Building 1/9\n");
    }
    void progress_lines()
    {
        QFETCH(double, fraction);
        // print_progress writes to the process's standard output, so capture_stdout is needed to
        // see its bytes.
        QTEST(capture_stdout([&] { builder::print_progress("Building 1/9", fraction); }), "line");
    }

    void error_lines()
    {
        // The "error: " prefix comes once, before the first line only, and a newline is added
        // after the last line.
        QCOMPARE(capture_stdout([] { builder::print_error("Failed\nLog: /d/logs/x.log"); }),
                 QByteArray("error: Failed\nLog: /d/logs/x.log\n"));
    }

    // ---- logs and saves ----

    void log_names()
    {
        // Number 0 is the current log without a suffix; number n from 1 gets "-n" before ".log".
        QCOMPARE(builder::log_name("/d/logs", "pebblecourt", 0), "/d/logs/pebblecourt.log");
        QCOMPARE(builder::log_name("/d/logs", "pebblecourt", 1), "/d/logs/pebblecourt-1.log");
        QCOMPARE(builder::log_name("/d/logs", "driftway2", 4), "/d/logs/driftway2-4.log");
    }

    // Each entry is "name=content". Rotation moves g.log to g-1.log and each g-n.log to
    // g-(n+1).log, and the old g-4.log is dropped. Gaps keep their distance, and logs of other
    // names stay as they are.
    void rotation_data()
    {
        QTest::addColumn<QStringList>("before");  // "<file>=<content>"
        QTest::addColumn<QStringList>("after");

        QTest::newRow("no logs") << QStringList{} << QStringList{};
        QTest::newRow("one log")
            << QStringList{"g.log=0"} << QStringList{"g-1.log=0"};
        QTest::newRow("five logs: the oldest goes")
            << QStringList{"g.log=0", "g-1.log=1", "g-2.log=2", "g-3.log=3", "g-4.log=4"}
            << QStringList{"g-1.log=0", "g-2.log=1", "g-3.log=2", "g-4.log=3"};
        QTest::newRow("gaps stay gaps")
            << QStringList{"g.log=0", "g-2.log=2"} << QStringList{"g-1.log=0", "g-3.log=2"};
        QTest::newRow("other games untouched")
            << QStringList{"g.log=0", "h.log=h", "g-4.log=4", "h-4.log=h4", "last-build.log=b"}
            << QStringList{"g-1.log=0", "h-4.log=h4", "h.log=h", "last-build.log=b"};
    }
    void rotation()
    {
        QFETCH(QStringList, before);
        QTemporaryDir logs;
        QVERIFY(logs.isValid());
        for (const QString &entry : std::as_const(before)) {
            // Only the first two parts are used, so no name or content in the rows may contain
            // "=".
            const QStringList parts = entry.split(u'=');
            QVERIFY(write_file(logs.filePath(parts[0]), parts[1].toUtf8()));
        }

        builder::rotate_logs(logs.path(), "g");

        QStringList after;
        // files_below sorts the names, so each "after" row is written in that order, with
        // "h-4.log" before "h.log".
        for (const QString &name : files_below(logs.path()))
            after << name + u'=' + QString::fromUtf8(read_file(logs.filePath(name)));
        QTEST(after, "after");
    }

    // An oldest log that cannot go blocks every move behind it: the current
    // log stays where it is, to be overwritten by the next run.
    void rotation_blocked()
    {
        // Rotation must not move anything past a g-4.log that cannot be removed, so all four logs
        // keep their numbers and content.
        QTemporaryDir logs;
        QVERIFY(logs.isValid());
        // Making "inside" leaves g-4.log as a non-empty folder, which cannot be removed as a
        // single entry.
        QVERIFY(QDir(logs.path()).mkpath("g-4.log/inside"));
        for (int n = 0; n < 4; ++n)
            QVERIFY(write_file(builder::log_name(logs.path(), "g", n), QByteArray::number(n)));

        builder::rotate_logs(logs.path(), "g");

        QVERIFY(QFileInfo(logs.filePath("g-4.log")).isDir());
        for (int n = 0; n < 4; ++n)
            QCOMPARE(read_file(builder::log_name(logs.path(), "g", n)), QByteArray::number(n));
    }

    // migrate_saves is expected to copy hidden files and nested folders into a saves folder that
    // does not yet exist. files_below lists only files, so whether the empty folder was made is
    // not checked here.
    void saves_carried_over_once()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString old_saves = root.filePath("old");
        const QString saves = root.filePath("data/saves/g");
        QVERIFY(write_file(old_saves + "/slot1.sav", "one"));
        QVERIFY(write_file(old_saves + "/.settings", "hidden"));
        QVERIFY(write_file(old_saves + "/replays/2024/r.bin", "replay"));
        QVERIFY(write_file(old_saves + "/.cache/c", "in a hidden folder"));
        QVERIFY(QDir(old_saves).mkpath("empty"));
        // Links to folders are not followed; links to files bring their content.
        QVERIFY(write_file(root.filePath("elsewhere/secret"), "outside"));
        QVERIFY(QFile::link(root.filePath("elsewhere"), old_saves + "/linked-folder"));
        QVERIFY(QFile::link(root.filePath("elsewhere/secret"), old_saves + "/linked-file"));

        // Returns true on success; the following checks show what was copied.
        QVERIFY(builder::migrate_saves(old_saves, saves));
        QCOMPARE(files_below(saves),
                 (QStringList{".cache/c", ".settings", "linked-file", "replays/2024/r.bin",
                              "slot1.sav"}));
        QCOMPARE(read_file(saves + "/replays/2024/r.bin"), "replay");
        QCOMPARE(read_file(saves + "/linked-file"), "outside");
        // The file link arrives as a regular file holding the target's content, not as a link.
        QVERIFY(!QFileInfo(saves + "/linked-file").isSymLink());

        // The old folder is never changed.
        QCOMPARE(read_file(old_saves + "/slot1.sav"), "one");
        QVERIFY(QFileInfo(old_saves + "/linked-folder").isSymLink());

        // Once the saves folder exists, nothing comes over again.
        QVERIFY(QFile::remove(saves + "/slot1.sav"));
        QVERIFY(write_file(old_saves + "/slot2.sav", "two"));
        QVERIFY(builder::migrate_saves(old_saves, saves));
        QVERIFY(!QFileInfo::exists(saves + "/slot1.sav"));
        QVERIFY(!QFileInfo::exists(saves + "/slot2.sav"));
    }

    void saves_cases_data()
    {
        // The expected outcomes: no old folder, or an old file, means success with nothing made.
        // An empty old folder still makes the saves folder. An existing saves folder is left as it
        // is, and a blocked one means failure.
        QTest::addColumn<QString>("old_kind");    // missing, file, empty, files
        QTest::addColumn<QString>("saves_kind");  // missing, empty, blocked
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("saves_created");
        QTest::addColumn<QStringList>("saves_files");

        QTest::newRow("no old saves: nothing made")
            << "missing" << "missing" << true << false << QStringList{};
        QTest::newRow("old saves a file: nothing made")
            << "file" << "missing" << true << false << QStringList{};
        QTest::newRow("empty old folder: saves folder made")
            << "empty" << "missing" << true << true << QStringList{};
        QTest::newRow("existing empty saves folder is never filled")
            << "files" << "empty" << true << true << QStringList{};
        QTest::newRow("saves folder cannot be made")
            << "files" << "blocked" << false << false << QStringList{};
        QTest::newRow("empty old folder, saves folder cannot be made")
            << "empty" << "blocked" << false << false << QStringList{};
    }
    void saves_cases()
    {
        QFETCH(QString, old_kind);
        QFETCH(QString, saves_kind);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString old_saves = root.filePath("old");
        // A file in the way of the saves folder's parent: no folder can be
        // made there, not even by root.
        const QString saves = saves_kind == "blocked" ? root.filePath("file/g")
                                                      : root.filePath("saves/g");
        QVERIFY(write_file(root.filePath("file"), "in the way"));
        if (old_kind == "file")
            QVERIFY(write_file(old_saves, "not a folder"));
        else if (old_kind == "empty")
            QVERIFY(QDir().mkpath(old_saves));
        else if (old_kind == "files")
            QVERIFY(write_file(old_saves + "/slot1.sav", "one"));
        if (saves_kind == "empty")
            QVERIFY(QDir().mkpath(saves));

        QTEST(builder::migrate_saves(old_saves, saves), "ok");
        QTEST(QFileInfo(saves).isDir(), "saves_created");
        // The list is compared only when the folder exists; files_below of a missing folder would
        // say nothing.
        if (QFileInfo(saves).isDir())
            QTEST(files_below(saves), "saves_files");
    }

    // ---- the program: usage and refusals ----

    void usage_errors_data()
    {
        // Each row breaks one rule that hatchrun_usage_ok checks. A refusal must come before
        // anything is created.
        QTest::addColumn<QStringList>("arguments");

        QTest::newRow("no data root") << QStringList{"--prepare", "--apk=p.apk"};
        QTest::newRow("empty data root") << QStringList{"--data=", "--play=pebblecourt"};
        QTest::newRow("prepare with a game option")
            << QStringList{"--prepare", "--data=d", "--apk=p.apk", "--fullscreen"};
        QTest::newRow("prepare and play")
            << QStringList{"--prepare", "--data=d", "--apk=p.apk", "--play=pebblecourt"};
        QTest::newRow("play without a data root") << QStringList{"--play=pebblecourt", "-x"};
    }
    void usage_errors()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir home;
        QVERIFY(home.isValid());

        // The home is also the working folder, so a relative "--data=d" would resolve to home/d,
        // which must not appear.
        const Run run = run_program(arguments, home.path(), home.path());
        QCOMPARE(run.out, usage_line);
        QCOMPARE(run.err, QString());
        // Usage errors exit with 2, with the usage line on standard output and nothing on standard
        // error.
        QCOMPARE(run.exit_code, 2);
        QVERIFY(!QFileInfo::exists(home.filePath("d")));
    }

    void no_apk_data()
    {
        // A prepare without any --apk has its own message but the same exit code, 2, as a usage
        // error.
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("prepare alone") << QStringList{"--prepare", "--data=d"};
        // An empty play id is no play request: the prepare goes on.
        QTest::newRow("with an empty play id") << QStringList{"--data=d", "--play=", "--prepare"};
        QTest::newRow("assets but no APK")
            << QStringList{"--prepare", "--data=d", "--driftway2-assets=a.zip"};
    }
    void no_apk()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir home;
        QVERIFY(home.isValid());

        const Run run = run_program(arguments, home.path(), home.path());
        QCOMPARE(run.out, "error: No APK was given (--apk=<file>).\n");
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exit_code, 2);
        QVERIFY(!QFileInfo::exists(home.filePath("d")));
    }

    void refused_apk_data()
    {
        // The message is printed after the APK argument exactly as written, not after the cleaned
        // or absolute path.
        QTest::addColumn<QString>("apk");  // as written on the command line
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("message");

        QTest::newRow("missing file")
            << "missing.apk" << "" << "This file is not an APK, or it is damaged.";
        QTest::newRow("not an archive")
            << "text.apk" << "text" << "This file is not an APK, or it is damaged.";
        QTest::newRow("another version, in a subfolder")
            << "apks//../apks/newer.apk" << "newer"
            << "This is Pebble Court, but another version. Supported is version 2.1.3 (Android).";
        // The file is a good APK copied there, so only the ";" in its path is refused.
        QTest::newRow("semicolon") << "a;b.apk" << "good"
                                   << QString::fromUtf8("Please rename the file or its folder: "
                                                        "the path must not contain \u201c;\u201d.");
    }
    // One refused APK among good ones stops the run before anything is built
    // or written.
    void refused_apk()
    {
        QFETCH(QString, apk);
        QFETCH(QString, fixture);
        QFETCH(QString, message);
        QTemporaryDir home;
        QVERIFY(home.isValid());

        QVERIFY(make_sample_apk(home.filePath("good.apk"), "pebblecourt"));
        // cleanPath turns "apks//../apks/newer.apk" into "apks/newer.apk", where the fixture is
        // put. The command line still carries the uncleaned form, and the error must echo that
        // form.
        const QString path = QDir::cleanPath(home.filePath(apk));
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        if (fixture == "text")
            QVERIFY(write_file(path, "PK but not really\n"));
        else if (fixture == "newer")
            QVERIFY(make_sample_apk(path, "pebblecourt", "2.2.0"));
        else if (fixture == "good")
            QVERIFY(QFile::copy(home.filePath("good.apk"), path));

        // The refused APK comes second, so every APK is expected to be checked before the first is
        // built: exit 1, and no data folder.
        const Run run = run_program({"--prepare", "--data=d", "--apk=good.apk", "--apk=" + apk},
                                    home.path(), home.path());
        QCOMPARE(run.out, "error: " + apk + ": " + message + u'\n');
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exit_code, 1);
        QVERIFY(!QFileInfo::exists(home.filePath("d")));
    }

    // The check sees the path that the build is handed: a ";" in the working
    // folder is refused too, though the relative path has none.
    void semicolon_in_the_working_folder()
    {
        // Only the working folder holds ";"; the relative path on the command line has none.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString work = home.filePath("a;b");
        QVERIFY(QDir().mkpath(work));
        QVERIFY(make_sample_apk(work + "/p.apk", "pebblecourt"));

        const Run run = run_program({"--prepare", "--data=d", "--apk=p.apk"}, home.path(), work);
        QCOMPARE(run.out, QString::fromUtf8("error: p.apk: Please rename the file or its folder: "
                                            "the path must not contain \u201c;\u201d.\n"));
        QCOMPARE(run.exit_code, 1);
        // Nothing may be created in the working folder either.
        QVERIFY(!QFileInfo::exists(work + "/d"));
    }

    // ---- the program: prepare without building ----

    void already_built_data()
    {
        // With n entries, the k-th line is expected at k/n and "Done" at 1.000. A repeated game
        // prints nothing but still uses its share, so two entries of one game give 0.500, and
        // three entries give 0.333 and then 0.667.
        QTest::addColumn<QStringList>("games");  // one per "--apk="
        QTest::addColumn<QString>("output");

        QTest::newRow("one game") << QStringList{"pebblecourt"}
                                  << "progress 1.000 Pebble Court is already built\n"
                                     "progress 1.000 Done\n";
        QTest::newRow("the same game twice: the second entry says nothing")
            << QStringList{"pebblecourt", "pebblecourt"}
            << "progress 0.500 Pebble Court is already built\nprogress 1.000 Done\n";
        QTest::newRow("three entries: fractions rounded to thousandths")
            << QStringList{"pebblecourt", "driftway2", "pebblecourt"}
            << "progress 0.333 Pebble Court is already built\n"
               "progress 0.667 Driftway 2 is already built\nprogress 1.000 Done\n";
    }
    void already_built()
    {
        QFETCH(QStringList, games);
        QFETCH(QString, output);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("launcher data");

        // The data root holds a space and ends in "/./". It must resolve to the same folder the
        // fixtures below are made in.
        QStringList arguments{"--prepare", "--data=launcher data/./"};
        for (const QString &game : {QStringLiteral("pebblecourt"), QStringLiteral("driftway2")}) {
            QVERIFY(make_sample_apk(home.filePath(game + ".apk"), game));
            // This stamp has the same form build_stamp gives with no extra data, so each game
            // counts as up to date and is not built.
            QVERIFY(make_game_folder(data, game,
                                     "v1.2.1\n" + catalogue_digest(game) + "\n\n"));
        }
        for (const QString &game : std::as_const(games))
            arguments << "--apk=" + game + ".apk";
        // Prepared games of earlier runs are listed too; hidden folders and
        // folders without a stamp are not.
        QVERIFY(make_game_folder(data, "oldgame", "v1.0.0\nffff\n\n"));
        // A hidden folder with a stamp must not be listed.
        QVERIFY(make_game_folder(data, ".trash", "v1.2.1\n00\n\n"));
        QVERIFY(make_game_folder(data, "unfinished", {}));
        // The list is rewritten in full, so this stale content must be gone afterwards.
        QVERIFY(write_file(data + "/games/prepared.txt", "stale\n"));

        const Run run = run_program(arguments, home.path(), home.path());
        QCOMPARE(run.out, output);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exit_code, 0);

        // The list holds the sorted ids of every folder with a stamp, including oldgame, whose
        // stamp is from another builder version.
        QCOMPARE(read_file(data + "/games/prepared.txt"),
                 QByteArray("driftway2\noldgame\npebblecourt\n"));
        QVERIFY(QFileInfo(data + "/saves").isDir());
        // Nothing was built: no cache, no build log.
        QVERIFY(!QFileInfo::exists(data + "/cache"));
        // Only a game that is built would create the cache folder or the build log.
        QVERIFY(!QFileInfo::exists(data + "/logs/last-build.log"));
    }

    // Extra data belongs to one game only: for it, the argument as written
    // is part of the stamp; the other game ignores it.
    void extra_data_in_the_stamp()
    {
        // The assets file is never created here; the run still succeeds, because the text written
        // on the command line equals the stamp's third line.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        QVERIFY(make_sample_apk(home.filePath("p.apk"), "pebblecourt"));
        QVERIFY(make_sample_apk(home.filePath("w.apk"), "driftway2"));
        QVERIFY(make_game_folder(data, "pebblecourt",
                                 "v1.2.1\n" + catalogue_digest("pebblecourt") + "\n\n"));
        QVERIFY(make_game_folder(data, "driftway2",
                                 "v1.2.1\n" + catalogue_digest("driftway2") + "\nextra/a.zip\n"));

        const Run run = run_program({"--prepare", "--data=d", "--apk=p.apk", "--apk=w.apk",
                                     "--driftway2-assets=extra/a.zip"},
                                    home.path(), home.path());
        QCOMPARE(run.out, "progress 0.500 Pebble Court is already built\n"
                          "progress 1.000 Driftway 2 is already built\n"
                          "progress 1.000 Done\n");
        QCOMPARE(run.exit_code, 0);
    }

    // A list that cannot be written fails the run after the games are done.
    void list_not_written()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        QVERIFY(make_sample_apk(home.filePath("p.apk"), "pebblecourt"));
        QVERIFY(make_game_folder(data, "pebblecourt",
                                 "v1.2.1\n" + catalogue_digest("pebblecourt") + "\n\n"));
        // A non-empty folder stands where the list file belongs, so writing the list fails.
        QVERIFY(QDir().mkpath(data + "/games/prepared.txt/x"));

        const Run run = run_program({"--prepare", "--data=d", "--apk=p.apk"}, home.path(),
                                    home.path());
        // The game's progress line comes first; the failure to write the list follows, with the
        // absolute path.
        QCOMPARE(run.out, "progress 1.000 Pebble Court is already built\n"
                          "error: Cannot write " + data + "/games/prepared.txt\n");
        QCOMPARE(run.exit_code, 1);
    }

    // ---- the program: prepare with a build that fails ----

    void stale_stamp_rebuilds_data()
    {
        QTest::addColumn<QByteArray>("stamp");
        QTest::addColumn<bool>("with_executable");
        QTest::addColumn<QString>("assets");

        // Each row spoils a stamp that would match in one way only. "Same extra data by another
        // path" shows the assets argument is compared as written, and "no line feed at the end"
        // shows the comparison is byte-exact.
        const QByteArray digest = catalogue_digest("driftway2");
        QTest::newRow("executable missing") << "v1.2.1\n" + digest + "\n\n" << false << "";
        QTest::newRow("older builder") << "v1.2.0\n" + digest + "\n\n" << true << "";
        QTest::newRow("other digest")
            << QByteArray("v1.2.1\n8672c110d08e2ac2bd8d81477b3db4674532ed279c7296a31b771c32ba7b3aed\n\n")
            << true << "";
        QTest::newRow("other extra data") << "v1.2.1\n" + digest + "\na.zip\n" << true << "b.zip";
        QTest::newRow("same extra data by another path")
            << "v1.2.1\n" + digest + "\na.zip\n" << true << "./a.zip";
        QTest::newRow("extra data now missing") << "v1.2.1\n" + digest + "\na.zip\n" << true << "";
        QTest::newRow("no line feed at the end") << "v1.2.1\n" + digest + "\n" << true << "";
    }
    // A game whose stamp does not match is built again. Its stamp goes before
    // the build; the build fails here (the cache folder cannot be made), so
    // the game is no longer prepared, and the list is left as it was.
    void stale_stamp_rebuilds()
    {
        QFETCH(QByteArray, stamp);
        QFETCH(bool, with_executable);
        QFETCH(QString, assets);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        QVERIFY(make_sample_apk(home.filePath("w.apk"), "driftway2"));
        // Both asset files exist, so rows differ only in their stamps.
        QVERIFY(write_file(home.filePath("a.zip"), "PK"));
        QVERIFY(write_file(home.filePath("b.zip"), "PK"));
        QVERIFY(make_game_folder(data, "driftway2", stamp, with_executable));
        QVERIFY(write_file(data + "/games/prepared.txt", "driftway2\n"));
        // A regular file where the cache folder belongs is what makes the build fail.
        QVERIFY(write_file(data + "/cache", "a file where the cache belongs"));

        QStringList arguments{"--prepare", "--data=d", "--apk=w.apk"};
        if (!assets.isEmpty())
            arguments << "--driftway2-assets=" + assets;
        const Run run = run_program(arguments, home.path(), home.path());
        // The stamp is gone even though the build failed.
        QVERIFY(!QFileInfo::exists(data + "/games/driftway2/build.txt"));
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.err, QString());

        // The expected output, read from the end: an empty piece after the last newline, the
        // "Log:" line, one error line, then at least one progress line, all below 1 and the first
        // at 0.000.
        QStringList lines = run.out.split(u'\n');
        QCOMPARE(lines.takeLast(), QString());
        QVERIFY2(lines.size() >= 3, qPrintable(run.out));
        QCOMPARE(lines.takeLast(), "Log: " + data + "/logs/last-build.log");
        const QString failure = lines.takeLast();
        // Seven is the length of "error: ", so a message must follow the prefix.
        QVERIFY2(failure.startsWith("error: ") && failure.size() > 7, qPrintable(failure));
        QVERIFY(!lines.isEmpty());
        for (const QString &line : std::as_const(lines))
            QVERIFY2(line.startsWith("progress 0."), qPrintable(line));
        QVERIFY(lines.first().startsWith("progress 0.000 "));

        // The list is left as it was, though the game it names is no longer prepared.
        QCOMPARE(read_file(data + "/games/prepared.txt"), "driftway2\n");
        QVERIFY(QFileInfo(data + "/logs/last-build.log").isFile());
    }

    // A failure stops the run: games after it are not looked at.
    void failure_stops_the_run()
    {
        // The first game has no folder and is built, failing on the cache file. The second is up
        // to date but must never be reported.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        QVERIFY(make_sample_apk(home.filePath("p.apk"), "pebblecourt"));
        QVERIFY(make_sample_apk(home.filePath("w.apk"), "driftway2"));
        QVERIFY(make_game_folder(data, "driftway2",
                                 "v1.2.1\n" + catalogue_digest("driftway2") + "\n\n"));
        QVERIFY(write_file(data + "/cache", "a file where the cache belongs"));

        const Run run = run_program({"--prepare", "--data=d", "--apk=p.apk", "--apk=w.apk"},
                                    home.path(), home.path());
        QCOMPARE(run.exit_code, 1);
        QVERIFY2(run.out.startsWith("progress 0.000 "), qPrintable(run.out));
        QVERIFY2(!run.out.contains("already built"), qPrintable(run.out));
        // Half the run at most: the first of two games failed.
        static const QRegularExpression beyond_half(QStringLiteral("^progress (0\\.[5-9]|1)"),
                                                    QRegularExpression::MultilineOption);
        QVERIFY2(!run.out.contains(beyond_half), qPrintable(run.out));
        // The list is never written when a build fails.
        QVERIFY(!QFileInfo::exists(data + "/games/prepared.txt"));
    }

    // ---- the program: play ----

    void unknown_game_data()
    {
        // Every id that is not exactly a known game id must be refused: other case, punctuation,
        // spaces, a trailing newline, the empty string and non-ASCII.
        QTest::addColumn<QString>("id");
        QTest::newRow("capital") << "Pebblecourt";
        QTest::newRow("dot") << "pebble.court";
        QTest::newRow("slash") << "../games";
        QTest::newRow("hyphen") << "pebble-court";
        QTest::newRow("blank") << "pebble court";
        QTest::newRow("line feed at the end") << "pebblecourt\n";
        QTest::newRow("empty") << "";
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("pebbl\u00e9");
    }
    void unknown_game()
    {
        QFETCH(QString, id);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // Even a folder that matches the id does not make it a game.
        QVERIFY(make_game_folder(home.filePath("d"), id, {}));

        const Run run = run_program({"--data=d", "--play=" + id}, home.path(), home.path());
        QCOMPARE(run.out, "error: Unknown game '" + id + "'.\n");
        // An unknown id exits with 2 before any log folder is made.
        QCOMPARE(run.exit_code, 2);
        QVERIFY(!QFileInfo::exists(home.filePath("d/logs")));
    }

    // The stamp is not what counts for play: only the executable.
    void not_built()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        // A stamp without an executable: play is expected to look only at the executable.
        QVERIFY(make_game_folder(data, "pebblecourt", "v1.2.1\nx\n\n", false));
        QVERIFY(write_file(data + "/logs/pebblecourt.log", "kept"));

        const Run run = run_program({"--play=pebblecourt", "--data=d"}, home.path(), home.path());
        QCOMPARE(run.out, "error: " + data + "/games/pebblecourt/tossvault-pebblecourt"
                          " is not built yet.\n");
        // "Not built" has its own exit code, 3, and the message gives the executable's full path.
        QCOMPARE(run.exit_code, 3);
        // The log is neither rotated nor replaced, and the saves folder is not made, so the check
        // happens before either step.
        QCOMPARE(read_file(data + "/logs/pebblecourt.log"), "kept");
        QVERIFY(!QFileInfo::exists(data + "/saves"));
    }

    // The game takes over the process: same process id, the exit code is the
    // game's, its arguments come straight from the command line without a
    // shell, and all its output lands in the new log behind the header.
    void play_replaces_the_process()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("launcher data");
        const QString executable = data + "/games/pebblecourt/tossvault-pebblecourt";
        // The script prints its pid, working folder, an inherited variable and each argument on
        // its own line, writes one line to standard error, and exits 7.
        QVERIFY(write_file(executable,
                           "#!/bin/sh\n"
                           "echo \"pid $$\"\n"
                           "echo \"cwd $(pwd)\"\n"
                           "echo \"probe $TOSSVAULT_PROBE\"\n"
                           "for a in \"$@\"; do echo \"arg [$a]\"; done\n"
                           "echo 'to standard error' >&2\n"
                           "exit 7\n"));
        QVERIFY(QFile::setPermissions(executable, QFile::ReadOwner | QFile::WriteOwner
                                                      | QFile::ExeOwner));
        // Two earlier logs, to follow both through rotation.
        QVERIFY(write_file(data + "/logs/pebblecourt.log", "previous run\n"));
        QVERIFY(write_file(data + "/logs/pebblecourt-1.log", "run before\n"));
        // Saves of an earlier stand-alone build come over.
        const QString old_saves =
            home.filePath("Library/Application Support/hurlwing/pebblecourt");
        QVERIFY(write_file(old_saves + "/slot1.sav", "progress"));
        QVERIFY(write_file(old_saves + "/.hidden/deep/x", "hidden"));
        const QString work = home.filePath("work");
        QVERIFY(QDir().mkpath(work));

        QProcessEnvironment extra;
        extra.insert("TOSSVAULT_PROBE", "inherited");
        // The expected game arguments after "--data <saves>": the arguments the builder does not
        // handle, in order. "$(touch injected)" would create a file in the working folder if a
        // shell ever parsed it.
        const QStringList options{"--fullscreen", "two words", "$(touch injected)", "-x=1"};
        // --apk and the assets option are consumed and must not reach the game. The data root is
        // relative to "work", a sibling folder.
        const Run run = run_program(
            QStringList{"--data=../launcher data", "--fullscreen", "--play=pebblecourt",
                        "two words", "--apk=p.apk", "$(touch injected)",
                        "--driftway2-assets=a.zip", "-x=1"},
            home.path(), work, extra);

        // The exit code is the script's own. Both its streams went into the log, so the builder's
        // pipes stay empty.
        QCOMPARE(run.exit_code, 7);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, QString());
        QVERIFY(!QFileInfo::exists(work + "/injected"));

        const QString saves = data + "/saves/pebblecourt";
        QCOMPARE(read_file(saves + "/slot1.sav"), "progress");
        QCOMPARE(read_file(saves + "/.hidden/deep/x"), "hidden");

        QStringList lines = QString::fromLocal8Bit(read_file(data + "/logs/pebblecourt.log"))
                                .split(u'\n');
        QCOMPARE(lines.takeLast(), QString());
        // The header holds the executable, "--data", the saves path and the options joined by
        // single spaces, without quoting.
        const QString vector = executable + " --data " + saves + u' ' + options.join(u' ');
        static const QRegularExpression header(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d: (.*)$"));
        QVERIFY(!lines.isEmpty());
        const QRegularExpressionMatch match = header.match(lines.takeFirst());
        QVERIFY2(match.hasMatch(), qPrintable(lines.join(u'\n')));
        QCOMPARE(match.captured(1), vector);
        // "$$" in the script equals the pid of the process QProcess started only if the builder
        // was replaced by the game in the same process and did not start a child.
        QStringList expected{"pid " + QString::number(run.pid), "cwd " + work,
                             "probe inherited", "arg [--data]", "arg [" + saves + "]"};
        for (const QString &option : options)
            expected << "arg [" + option + "]";
        // The standard error line follows the standard output lines in the same file, so both
        // streams share one descriptor in order.
        expected << "to standard error";
        QCOMPARE(lines, expected);

        QCOMPARE(read_file(data + "/logs/pebblecourt-1.log"), "previous run\n");
        QCOMPARE(read_file(data + "/logs/pebblecourt-2.log"), "run before\n");

        // A second start copies nothing again and rotates once more.
        QVERIFY(QFile::remove(saves + "/slot1.sav"));
        // This time the data root is given as an absolute path.
        const Run again = run_program({"--data=" + data, "--play=pebblecourt"}, home.path(),
                                      work, extra);
        QCOMPARE(again.exit_code, 7);
        QVERIFY(!QFileInfo::exists(saves + "/slot1.sav"));
        // The first run's log, now number 1, is recognised by an argument only that run had.
        QVERIFY(read_file(data + "/logs/pebblecourt-1.log").contains("arg [two words]"));
        // The oldest log moved from 2 to 3; with only three logs, no number 4 appears.
        QCOMPARE(read_file(data + "/logs/pebblecourt-3.log"), "run before\n");
        QVERIFY(!QFileInfo::exists(data + "/logs/pebblecourt-4.log"));
    }

    // A game that cannot be started: the logs were rotated all the same, and
    // the failure is in the new log.
    void game_cannot_start()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        const QString executable = data + "/games/driftway2/tossvault-driftway2";
        // No execute permission at all: not even root may run it.
        QVERIFY(write_program(executable, "#!/bin/sh\nexit 0\n",
                              QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(write_file(data + "/logs/driftway2.log", "previous run\n"));

        const Run run = run_program({"--data=d", "--play=driftway2", "--opt"}, home.path(),
                                    home.path());
        // Exit 1 and empty standard output: standard output already pointed at the log when the
        // start failed, so the error went there.
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.out, QString());
        QCOMPARE(read_file(data + "/logs/driftway2-1.log"), "previous run\n");
        const QStringList lines =
            QString::fromLocal8Bit(read_file(data + "/logs/driftway2.log")).split(u'\n');
        // Three pieces: the header, the error, and the empty piece after the last newline.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].endsWith(": " + executable + " --data " + data
                                   + "/saves/driftway2 --opt"),
                 qPrintable(lines[0]));
        // The reason is the system's text for a denied execute permission.
        QCOMPARE(lines[1], "error: Cannot start " + executable + ": Permission denied");
        QCOMPARE(lines[2], QString());
    }

    // Without a log the game still starts, its output where the builder's
    // went; saves that cannot come over are reported before the start.
    void play_without_log_or_saves()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        const QString executable = data + "/games/pebblecourt/tossvault-pebblecourt";
        QVERIFY(write_program(executable, "#!/bin/sh\necho \"game $*\"\nexit 0\n"));
        // Files where the logs and saves folders belong.
        QVERIFY(write_file(data + "/logs", "not a folder"));
        QVERIFY(write_file(data + "/saves", "not a folder"));
        const QString old_saves =
            home.filePath("Library/Application Support/hurlwing/pebblecourt");
        QVERIFY(write_file(old_saves + "/slot1.sav", "progress"));

        const Run run = run_program({"--data=d", "--play=pebblecourt", "go"}, home.path(),
                                    home.path());
        // The exit code is the game's, even though the saves could not be copied.
        QCOMPARE(run.exit_code, 0);
        QStringList lines = run.out.split(u'\n');
        // Four pieces on standard output: the saves error, the header, the game's line, and the
        // empty piece after the last newline.
        QCOMPARE(lines.size(), 4);
        // The copy failure is reported, and play goes on without it.
        QCOMPARE(lines[0], "error: Cannot copy the saves from " + old_saves);
        QVERIFY2(lines[1].endsWith(": " + executable + " --data " + data
                                   + "/saves/pebblecourt go"),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], "game --data " + data + "/saves/pebblecourt go");
        QCOMPARE(lines[3], QString());
        QCOMPARE(read_file(old_saves + "/slot1.sav"), "progress");
    }

    // A launcher may start the builder with its standard streams closed: the
    // log may then take one of their descriptors, and the game must still
    // write into it through both.
    void log_takes_closed_standard_streams()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        const QString executable = data + "/games/pebblecourt/tossvault-pebblecourt";
        QVERIFY(write_program(executable, "#!/bin/sh\necho \"game $*\"\necho oops >&2\nexit 5\n"));

        QProcess process;
        process.setProcessEnvironment(private_environment(home.path()));
        process.setWorkingDirectory(home.path());
        // The shell closes both streams, then becomes the builder.
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" >&- 2>&-"), program,
                       QStringLiteral("--data=d"), QStringLiteral("--play=pebblecourt"),
                       QStringLiteral("go")});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 5);
        // With standard error closed, nothing may reach the pipe QProcess reads.
        QCOMPARE(process.readAllStandardError(), QByteArray());

        const QList<QByteArray> lines = read_file(data + "/logs/pebblecourt.log").split('\n');
        // Four pieces: the header, the game's output line, its error line "oops", and the empty
        // piece after the last newline.
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines[0].endsWith(": " + executable.toUtf8() + " --data " + data.toUtf8()
                                   + "/saves/pebblecourt go"),
                 lines[0].constData());
        QCOMPARE(lines[1], "game --data " + data.toUtf8() + "/saves/pebblecourt go");
        QCOMPARE(lines[2], QByteArray("oops"));
        QCOMPARE(lines[3], QByteArray());
    }

    // ---- the whole road ----

    // A sample APK prepared offline, then found up to date, then played.
    void prepare_and_play()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        QVERIFY(make_sample_apk(home.filePath("p.apk"), "pebblecourt"));
        // Builds run offline only from a seeded cache; the reason for a failure is printed.
        const QString seeded = seed_tool_cache(data);
        QVERIFY2(seeded.isEmpty(), qPrintable(seeded));

        // A real build gets ten minutes instead of the default one.
        const Run run = run_program({"--prepare", "--data=d", "--apk=p.apk"}, home.path(),
                                    home.path(), {}, 600000);
        QVERIFY2(run.exit_code == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.err, QString());

        QStringList lines = run.out.split(u'\n');
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.takeLast(), "progress 1.000 Done");
        // Every line before "Done" must be a progress line with three decimals. The loop then
        // checks only that each value lies within 0..1 and differs from the one before, not that
        // values rise.
        static const QRegularExpression pattern(QStringLiteral("^progress ([01]\\.\\d{3}) (.*)$"));
        QVERIFY(!lines.isEmpty());
        double last = -1;
        for (const QString &line : std::as_const(lines)) {
            const QRegularExpressionMatch match = pattern.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const double value = match.captured(1).toDouble();
            QVERIFY2(value != last && value >= 0 && value <= 1, qPrintable(line));
            last = value;
        }

        const QString folder = data + "/games/pebblecourt";
        // After a real build, the stamp is the version line, the catalogue digest and an empty
        // assets line.
        QCOMPARE(read_file(folder + "/build.txt"),
                 "v1.2.1\n" + catalogue_digest("pebblecourt") + "\n\n");
        QCOMPARE(read_file(data + "/games/prepared.txt"), "pebblecourt\n");
        QVERIFY(QFileInfo(folder + "/tossvault-pebblecourt").isExecutable());
        // The build also leaves a "game" folder beside the executable.
        QVERIFY(QFileInfo(folder + "/game").isDir());
        QVERIFY(QFileInfo(data + "/saves").isDir());

        // The second run must find the stamp matching and build nothing.
        const Run again = run_program({"--prepare", "--data=d", "--apk=p.apk"}, home.path(),
                                      home.path());
        QCOMPARE(again.out, "progress 1.000 Pebble Court is already built\n"
                            "progress 1.000 Done\n");
        QCOMPARE(again.exit_code, 0);

        // The built game runs in place of the builder, finds its data beside
        // itself and counts its start in the saves folder it was handed.
        const Run play = run_program({"--data=d", "--play=pebblecourt", "--version"},
                                     home.path(), home.path(), {}, 60000);
        const QByteArray log = read_file(data + "/logs/pebblecourt.log");
        QVERIFY2(play.exit_code == 0, log.constData());
        QCOMPARE(play.out, QString());
        const QString saves = data + "/saves/pebblecourt";
        QVERIFY2(log.contains(": " + (folder + "/tossvault-pebblecourt --data " + saves
                                      + " --version\n").toUtf8()),
                 log.constData());
        QVERIFY2(log.contains("\noption: --version\n"), log.constData());
        QVERIFY2(log.contains("\nsaves: " + saves.toUtf8() + " (start 1)\n"), log.constData());
    }

    // Two games built in one run, the first APK named again at the end. Each
    // game's progress fills its own share of the run, and each starts its
    // lines afresh: the second game's first line has the very value of the
    // first game's last one and must still be printed.
    void prepare_builds_each_game_in_its_share()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString data = home.filePath("d");
        QVERIFY(make_sample_apk(home.filePath("p.apk"), "pebblecourt"));
        QVERIFY(make_sample_apk(home.filePath("w.apk"), "driftway2"));
        const QString seeded = seed_tool_cache(data);
        QVERIFY2(seeded.isEmpty(), qPrintable(seeded));

        const Run run = run_program({"--prepare", "--data=d", "--apk=p.apk", "--apk=w.apk",
                                     "--apk=p.apk"},
                                    home.path(), home.path(), {}, 600000);
        QVERIFY2(run.exit_code == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.err, QString());

        QStringList lines = run.out.split(u'\n');
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.takeLast(), "progress 1.000 Done");
        // The second game ends at two thirds, cut to thousandths; the third
        // entry repeats the first game and prints nothing of its own.
        QCOMPARE(lines.last(), "progress 0.666 Done");

        // Everything up to and including this "Done" line belongs to the first game; the rest
        // belongs to the second.
        const qsizetype first_done = lines.indexOf("progress 0.333 Done");
        QVERIFY2(first_done > 0 && first_done + 1 < lines.size(), qPrintable(run.out));
        const QList<QStringList> games{lines.mid(0, first_done + 1), lines.mid(first_done + 1)};
        // The second game's first line repeats the first game's last value, 0.333, and must still
        // be printed.
        QCOMPARE(games[0].first(), "progress 0.000 Preparing");
        QCOMPARE(games[1].first(), "progress 0.333 Preparing");

        static const QRegularExpression pattern(QStringLiteral("^progress (\\d\\.\\d{3}) (.+)$"));
        const QStringList titles{"Pebble Court", "Driftway 2"};
        for (int i = 0; i < 2; ++i) {
            int last = -1;
            bool own_title = false;
            for (const QString &line : games[i]) {
                const QRegularExpressionMatch match = pattern.match(line);
                QVERIFY2(match.hasMatch(), qPrintable(line));
                // qRound turns each value into whole thousandths, so floating-point error in
                // "0.333" times 1000 does not miss 333.
                const int value = qRound(match.captured(1).toDouble() * 1000);
                // Within the game's third of the run, and never the same
                // value twice in a row.
                QVERIFY2(value >= i * 333 && value <= (i + 1) * 333, qPrintable(line));
                QVERIFY2(value != last, qPrintable(line));
                last = value;
                own_title = own_title || match.captured(2).contains(titles[i]);
                // A game's lines never mention the other game's title, while at least one names
                // its own.
                QVERIFY2(!match.captured(2).contains(titles[1 - i]), qPrintable(line));
            }
            QVERIFY2(own_title, qPrintable(games[i].join(u'\n')));
        }

        for (const QString &id : {QStringLiteral("pebblecourt"), QStringLiteral("driftway2")}) {
            const QString folder = data + "/games/" + id;
            QCOMPARE(read_file(folder + "/build.txt"),
                     "v1.2.1\n" + catalogue_digest(id) + "\n\n");
            QVERIFY(QFileInfo(folder + "/tossvault-" + id).isExecutable());
        }
        // p.apk named twice still gives one entry; the list holds both ids in sorted order.
        QCOMPARE(read_file(data + "/games/prepared.txt"), "driftway2\npebblecourt\n");
    }
};

// A QCoreApplication without a GUI suffices, since widgets are never used here.
QTEST_GUILESS_MAIN(MachineTest)
#include "test_machine.moc"
