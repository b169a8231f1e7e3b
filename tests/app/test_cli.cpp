// The command-line build: its argument parser and progress lines as pure
// functions, and the program itself run as a child process.
#include "app/cli.h"
#include "support.h"
#include "../process_state.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <signal.h>
#include <thread>

namespace {

// Both paths come from build-time macros: the source tree holds the tools, the build tree the
// program.
const QString repo = QStringLiteral(TOSSVAULT_REPO_DIR);
const QString program = QStringLiteral(TOSSVAULT_BUILD_DIR "/app/tossvault-builder");
// The program prints the usage text followed by a line feed, so that is what stderr must equal.
const QString usage = QString::fromLatin1(builder::build_usage) + u'\n';

struct Run {
    // Stays -1 when the program did not run to its end or was ended by a signal.
    int exit_code = -1;
    QString out;
    QString err;
};

QProcessEnvironment private_environment(const QString &home, const QString &cache_home = {})
{
    // Starts from the test's own environment, so PATH and the like still reach the program, then
    // moves home and the three XDG folders.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    // An explicit cache_home lets a test point the cache somewhere other than home/cache.
    env.insert(QStringLiteral("XDG_CACHE_HOME"),
               cache_home.isEmpty() ? home + QStringLiteral("/cache") : cache_home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    return env;
}

// Runs the program with a private home, cache and data folder below `home`,
// so that nothing of the user's is read or written.
Run run_program(const QStringList &arguments, const QString &home,
                const QString &working_dir = {}, int timeout_ms = 60000,
                const QString &cache_home = {})
{
    QProcess process;
    process.setProcessEnvironment(private_environment(home, cache_home));
    // Defaults to home, so relative paths such as "game.apk" resolve there.
    process.setWorkingDirectory(working_dir.isEmpty() ? home : working_dir);
    process.start(program, arguments);
    Run run;
    // If it cannot start or runs past the timeout it is killed and reaped, and the result carries
    // exit_code -1 with the reason in err.
    if (!process.waitForStarted() || !process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("did not run to its end: ") + process.errorString();
        return run;
    }
    // A crash gives -1 rather than whatever exit code QProcess reports.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // The two channels are kept apart so each test can check stdout and stderr on their own.
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// Writes a ZIP archive with Python's zipfile: each entry holds `line` and a
// line feed 2048 times, the way a game's native library is made up here.
bool write_zip(const QString &path, const QList<QPair<QString, QString>> &entries)
{
    // Every archive starts with an eight-byte AndroidManifest.xml of zero bytes, then the given
    // entries, each deflated.
    static const char script[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("AndroidManifest.xml", b"\0" * 8)
    for name, line in zip(sys.argv[2::2], sys.argv[3::2]):
        z.writestr(name, (line + "\n").encode() * 2048)
)";
    // The archive path arrives as sys.argv[1]; the name and line pairs follow from sys.argv[2],
    // and the script takes them two by two.
    QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(script), path};
    for (const auto &[name, line] : entries)
        arguments << name << line;
    QProcess python;
    python.start(QStringLiteral("python3"), arguments);
    // False on a timeout after 30 s, a crash or a non-zero exit.
    return python.waitForFinished(30000) && python.exitStatus() == QProcess::NormalExit
        && python.exitCode() == 0;
}

// Writes the sample APK of `game` as `home`/<game>.apk and seeds the tool
// cache of `home`'s cache folder, so that a build runs offline. Empty on
// success, else what the tools said.
QString offline_home(const QString &home, const QString &game)
{
    const QString maker = repo + "/tools/make-sample-apk";
    const QString seeder = repo + "/tools/seed-tool-cache";
    QString output;
    // The APK lands in home as <game>.apk, the name the build tests pass to --build.
    if (!run_tool("python3", {maker, "--game", game, "-o", home + u'/' + game + ".apk"}, &output))
        return "make-sample-apk: " + output;
    // The seeded folder is home/cache/tossvault-builder, below the cache folder
    // private_environment sets by default.
    if (!run_tool(seeder, {home + "/cache/tossvault-builder"}, &output))
        return "seed-tool-cache: " + output;
    return {};
}

} // namespace

class CliTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("apk");
        QTest::addColumn<bool>("android");
        QTest::addColumn<bool>("nintendo_switch");
        QTest::addColumn<bool>("install");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("default_mods");
        QTest::addColumn<QStringList>("mods");

        // The working folder given to the parser: relative paths are joined to it but not
        // normalized, so "../games" stays as written.
        const QString here = QStringLiteral("/work/here");
        // Returns the row so each caller can stream the remaining expected values.
        auto row = [](const char *name, const QStringList &arguments) -> QTestData & {
            return QTest::newRow(name) << arguments;
        };
        // For refused rows only "accepted" is checked; the other columns are placeholders.
        auto usage_row = [&](const char *name, const QStringList &arguments) {
            row(name, arguments) << false << QString() << false << false << true << QString()
                                 << true << QStringList();
        };

        // The defaults: this computer, install, no output and the default mods.
        row("relative APK", {"--build", "game.apk"})
            << true << here + "/game.apk" << false << false << true << QString() << true
            << QStringList();
        row("absolute APK", {"--build", "/data/g.apk"})
            << true << "/data/g.apk" << false << false << true << QString() << true
            << QStringList();
        row("android", {"--build", "g.apk", "--android"})
            << true << here + "/g.apk" << true << false << true << QString() << true
            << QStringList();
        // Any --only value turns installing off and is resolved to an absolute path.
        row("switch into a file", {"--switch", "--only", "out.nro", "--build", "g.apk"})
            << true << here + "/g.apk" << false << true << false << here + "/out.nro" << true
            << QStringList();
        row("only a folder", {"--build", "g.apk", "--only", "../games"})
            << true << here + "/g.apk" << false << false << false << here + "/../games" << true
            << QStringList();
        row("only absolute", {"--build", "g.apk", "--only", "/srv/x.apk", "--android"})
            << true << here + "/g.apk" << true << false << false << "/srv/x.apk" << true
            << QStringList();
        // "none" turns the default mods off and gives no list.
        row("mods none", {"--build", "g.apk", "--mods", "none"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList();
        row("mods list", {"--build", "g.apk", "--mods", "camera,grip"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList{"camera", "grip"};
        // Empty pieces between or after commas are dropped.
        row("empty pieces dropped", {"--build", "g.apk", "--mods", "a,,b,"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList{"a", "b"};
        row("only commas", {"--build", "g.apk", "--mods", ",,,"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList();
        // Spaces around a piece are kept.
        row("pieces not trimmed", {"--build", "g.apk", "--mods", " a, b"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList{" a", " b"};
        // Only lower-case "none" is special.
        row("None is a mod name", {"--build", "g.apk", "--mods", "None"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList{"None"};
        // A later list replaces an earlier one.
        row("second list replaces", {"--mods", "a,b", "--build", "g.apk", "--mods", "c"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList{"c"};
        // "none" after a list turns the default off but keeps the list.
        row("none keeps the list", {"--mods", "a,b", "--build", "g.apk", "--mods", "none"})
            << true << here + "/g.apk" << false << false << true << QString() << false
            << QStringList{"a", "b"};
        row("later APK wins", {"--build", "a.apk", "--build", "b.apk"})
            << true << here + "/b.apk" << false << false << true << QString() << true
            << QStringList();
        row("later output wins", {"--build", "g.apk", "--only", "a", "--only", "b"})
            << true << here + "/g.apk" << false << false << false << here + "/b" << true
            << QStringList();
        // The argument after --build is its value even when it starts with "--".
        row("value that looks like an option", {"--build", "--android"})
            << true << here + "/--android" << false << false << true << QString() << true
            << QStringList();
        // Accepted with no APK at all: --build here is only the value of --only.
        row("--build only as a value", {"--only", "--build"})
            << true << QString() << false << false << false << here + "/--build" << true
            << QStringList();
        row("repeated flag", {"--android", "--build", "g.apk", "--android"})
            << true << here + "/g.apk" << true << false << true << QString() << true
            << QStringList();

        // Refused: a missing value, an unknown option anywhere, an attached "=value", an option in
        // another case, a bare path, and both platforms in either order.
        usage_row("--build last", {"--build"});
        usage_row("--only last", {"--build", "g.apk", "--only"});
        usage_row("--mods last", {"--build", "g.apk", "--mods"});
        usage_row("unknown after valid options", {"--build", "g.apk", "--android", "--verbose"});
        usage_row("unknown first", {"-v", "--build", "g.apk"});
        usage_row("value attached", {"--build=g.apk", "--build", "g.apk"});
        usage_row("other case", {"--build", "g.apk", "--Android"});
        usage_row("a bare path", {"--build", "g.apk", "h.apk"});
        usage_row("android and switch", {"--build", "g.apk", "--android", "--switch"});
        usage_row("switch and android", {"--switch", "--build", "g.apk", "--android"});
    }
    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, accepted);

        // The program name comes first, as in argv, and is not read as an option.
        const std::optional<builder::Request> request = builder::parse_build_arguments(
            QStringList{"tossvault-builder"} + arguments, QStringLiteral("/work/here"));
        QCOMPARE(request.has_value(), accepted);
        if (!accepted)
            return;
        QTEST(request->apk, "apk");
        QTEST(request->android, "android");
        QTEST(request->nintendo_switch, "nintendo_switch");
        QTEST(request->install, "install");
        QTEST(request->output, "output");
        QTEST(request->default_mods, "default_mods");
        QTEST(request->mods, "mods");
        // Never set by this mode.
        QVERIFY(!request->folder_export);
        QVERIFY(request->extra.isEmpty());
        QVERIFY(request->game.id.isEmpty());
    }

    void complete_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("install");
        QTest::addColumn<QString>("output");

        // With no output, complete_request names the Switch file tossvault-<game id>.nro in the
        // working folder and keeps installing off.
        QTest::newRow("switch, no output")
            << QStringList{"--build", "g.apk", "--switch"} << false
            << "/work/here/tossvault-pebblecourt.nro";
        QTest::newRow("switch with output")
            << QStringList{"--build", "g.apk", "--switch", "--only", "/srv/p.nro"} << false
            << "/srv/p.nro";
        // Android and this computer keep installing when no folder is given.
        QTest::newRow("android installs") << QStringList{"--build", "g.apk", "--android"} << true
                                          << QString();
        QTest::newRow("this computer installs") << QStringList{"--build", "g.apk"} << true
                                                << QString();
        // --only already turned installing off; the folder stays as parsed.
        QTest::newRow("this computer into a folder")
            << QStringList{"--build", "g.apk", "--only", "out"} << false << "/work/here/out";
    }
    void complete()
    {
        QFETCH(QStringList, arguments);

        std::optional<builder::Request> request = builder::parse_build_arguments(
            QStringList{"tossvault-builder"} + arguments, QStringLiteral("/work/here"));
        QVERIFY(request);
        const builder::Game game{"pebblecourt", "Pebble Court", "2.1.3 (Android)",
                                 "com.featherfling.pebblecourt", "pebble", "8672c1"};
        // The game is copied into the request, checked by its id, title and sha256.
        builder::complete_request(*request, game, QStringLiteral("/work/here"));
        QTEST(request->install, "install");
        QTEST(request->output, "output");
        QCOMPARE(request->game.id, game.id);
        QCOMPARE(request->game.title, game.title);
        QCOMPARE(request->game.sha256, game.sha256);
    }

    void progress_line_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("eta");
        QTest::addColumn<QString>("line");

        // Percent right-aligned in three columns, two spaces, the status, and "  (~N s left)" only
        // when the estimate is zero or more.
        QTest::newRow("no estimate") << 0 << "Preparing" << qint64(-1) << "  0 %  Preparing\n";
        QTest::newRow("estimate") << 7 << "Building 3/128" << qint64(452)
                                  << "  7 %  Building 3/128  (~452 s left)\n";
        QTest::newRow("zero seconds") << 100 << "Done" << qint64(0) << "100 %  Done  (~0 s left)\n";
        QTest::newRow("empty status") << 42 << "" << qint64(-1) << " 42 %  \n";
        // Any negative estimate is left out, and the status is printed as given, with no
        // placeholder substitution.
        QTest::newRow("percent signs verbatim") << 5 << "%1 at 50%" << qint64(-7)
                                                << "  5 %  %1 at 50%\n";
        // The estimate is printed in full, beyond 32 bits.
        QTest::newRow("long estimate") << 1 << "Downloading https://x/y" << qint64(12345678901)
                                       << "  1 %  Downloading https://x/y  (~12345678901 s left)\n";
    }
    void progress_line()
    {
        QFETCH(int, percent);
        QFETCH(QString, status);
        QFETCH(qint64, eta);
        QTEST(builder::progress_line(percent, status, eta), "line");
    }

    void progress_lines_print_each_percentage_once()
    {
        // Remembers the last whole percentage it printed.
        builder::ProgressLines lines;
        // The first report always prints, even at 0 %.
        QCOMPARE(lines.line_for(0.0, "Preparing", 17), "  0 %  Preparing  (~17 s left)\n");
        // Same whole percentage: a new status or estimate alone prints nothing.
        QCOMPARE(lines.line_for(0.0, "Downloading", 16), QString());
        QCOMPARE(lines.line_for(0.009, "Unpacking CMake", -1), QString());
        // 0.009 is 0.9 %, truncated to 0; 0.01 reaches 1 and prints.
        QCOMPARE(lines.line_for(0.01, "Unpacking CMake", -1), "  1 %  Unpacking CMake\n");
        QCOMPARE(lines.line_for(0.5, "Building", 200), " 50 %  Building  (~200 s left)\n");
        // Truncated, not rounded.
        QCOMPARE(lines.line_for(0.999, "Building", 1), " 99 %  Building  (~1 s left)\n");
        QCOMPARE(lines.line_for(1.0, "Done", 0), "100 %  Done  (~0 s left)\n");
        // A second report at 100 % prints nothing.
        QCOMPARE(lines.line_for(1.0, "Done", 0), QString());
        // A lower percentage is a change too.
        QCOMPARE(lines.line_for(0.2, "Again", -1), " 20 %  Again\n");
    }

    void quit_request_is_not_lost_data()
    {
        QTest::addColumn<bool>("before_the_loop");
        QTest::newRow("before the loop starts") << true;
        QTest::newRow("while the loop runs") << false;
    }
    void quit_request_is_not_lost()
    {
        QFETCH(bool, before_the_loop);

        bool timed_out = false;
        QElapsedTimer clock;
        clock.start();
        // If request_quit were lost the loop would run on; after 60 s the watchdog ends it with
        // code 1 and marks the timeout.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, this, [&timed_out] {
            timed_out = true;
            QCoreApplication::exit(1);
        });
        watchdog.start(60000);

        // A timer fires only inside the loop, so the request is made while
        // it runs.
        std::promise<void> loop_runs;
        QTimer in_the_loop;
        in_the_loop.setSingleShot(true);
        // Firing proves the loop runs, and the promise lets the helper thread go.
        connect(&in_the_loop, &QTimer::timeout, this, [&loop_runs] { loop_runs.set_value(); });
        if (!before_the_loop)
            in_the_loop.start(0);

        // Should the loop never run the timer, the helper gives up instead of
        // holding the join below for ever.
        std::atomic<bool> loop_never_ran = false;
        // The future is moved into the thread. In the before-the-loop row the thread calls
        // request_quit at once, without waiting.
        std::thread other([before_the_loop, &loop_never_ran, running = loop_runs.get_future()] {
            if (!before_the_loop && running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                loop_never_ran = true;
                return;
            }
            builder::request_quit();
        });
        // Joined before exec: the request is made while no loop runs and must still end the loop
        // once it starts.
        if (before_the_loop)
            other.join();
        // Returns the code the quit request gave the loop, expected to be 0.
        const int code = QCoreApplication::exec();
        // In the while-the-loop row the thread is joined only after exec has returned.
        if (other.joinable())
            other.join();
        QVERIFY2(!loop_never_ran, qPrintable(QStringLiteral("the loop had not run its timer after %1 ms")
                                                  .arg(clock.elapsed())));
        QVERIFY2(!timed_out, qPrintable(QStringLiteral("the quit request was lost: the loop still ran after %1 ms")
                                            .arg(clock.elapsed())));
        QCOMPARE(code, 0);
    }

    // ---- the program as a child process ----

    void usage_errors_data()
    {
        QTest::addColumn<QStringList>("arguments");

        QTest::newRow("--build last") << QStringList{"--build"};
        QTest::newRow("--only missing its value") << QStringList{"--build", "g.apk", "--only"};
        QTest::newRow("--mods missing its value") << QStringList{"--build", "g.apk", "--mods"};
        QTest::newRow("unknown argument")
            << QStringList{"--build", "g.apk", "--only", "out", "--verbose"};
        QTest::newRow("android and switch") << QStringList{"--android", "--switch", "--build", "g.apk"};
        QTest::newRow("switch and android") << QStringList{"--build", "g.apk", "--switch", "--android"};
        // Mixing --prepare with --build is also a usage error.
        QTest::newRow("--build after --prepare") << QStringList{"--prepare", "--build", "g.apk"};
    }
    void usage_errors()
    {
        QFETCH(QStringList, arguments);
        QTemporaryDir home;
        QVERIFY(home.isValid());

        // Usage errors go to stderr with exit code 2 and nothing on stdout.
        const Run run = run_program(arguments, home.path());
        QCOMPARE(run.err, usage);
        QCOMPARE(run.exit_code, 2);
        QCOMPARE(run.out, QString());
        // Nothing was identified or built, so nothing was written.
        QVERIFY(!QFileInfo::exists(home.filePath("cache")));
    }

    void refused_apk_data()
    {
        QTest::addColumn<QString>("fixture");  // how the APK is made
        QTest::addColumn<QString>("message");

        const QString damaged = QStringLiteral("This file is not an APK, or it is damaged.");
        // "missing" writes no file at all.
        QTest::newRow("missing file") << "missing" << damaged;
        QTest::newRow("not a ZIP archive") << "text" << damaged;
        // --only takes --build as its value, so the parser accepts an empty APK path, which is
        // reported like a damaged file.
        QTest::newRow("empty APK path") << "empty" << damaged;
        // The archive itself names a supported game; only the semicolon in its folder is refused.
        QTest::newRow("semicolon in the folder")
            << "semicolon"
            << QString::fromUtf8("Please rename the file or its folder: the path must not contain "
                                 "\u201c;\u201d.");
        // The library names Driftway 2 at version 1.5.0 while 1.4.0 is supported.
        QTest::newRow("another version")
            << "another"
            << "This is Driftway 2, but another version. Supported is version 1.4.0 (Android).";
        QTest::newRow("no supported game")
            << "unknown"
            << QString::fromUtf8("This APK is not a supported game. Supported are:\n"
                                 "\u2022 Driftway 2 1.4.0\n\u2022 Pebble Court 2.1.3");
    }
    void refused_apk()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, message);
        QTemporaryDir home;
        QVERIFY(home.isValid());

        QStringList arguments{"--build", "game.apk"};
        const QString apk = home.filePath("game.apk");
        if (fixture == "text") {
            QFile file(apk);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not an archive\n");
        } else if (fixture == "empty") {
            arguments = {"--only", "--build"};
        } else if (fixture == "semicolon") {
            QVERIFY(QDir(home.path()).mkdir("a;b"));
            QVERIFY(write_zip(home.filePath("a;b/game.apk"),
                              {{"lib/armeabi-v7a/libpebble.so",
                                "com.featherfling.pebblecourt 2.1.3"}}));
            arguments = {"--build", "a;b/game.apk"};
        } else if (fixture == "another") {
            QVERIFY(write_zip(apk, {{"lib/armeabi-v7a/libdriftway.so",
                                     "com.featherfling.driftway2 1.5.0"}}));
        } else if (fixture == "unknown") {
            QVERIFY(write_zip(apk, {{"lib/armeabi-v7a/libother.so", "org.example.other 1.0"}}));
        }

        const Run run = run_program(arguments, home.path());
        // Refusals go to stderr, ending in a line feed, with exit code 1.
        QCOMPARE(run.err, message + u'\n');
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.out, QString());
    }

    // A build that fails in the engine: the cache folder cannot be made, so
    // the very first step fails.
    void build_failure()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(write_zip(home.filePath("game.apk"),
                          {{"lib/armeabi-v7a/libpebble.so", "com.featherfling.pebblecourt 2.1.3"}}));
        // An ordinary file given as XDG_CACHE_HOME, so no folder can be made below it.
        const QString blocked = home.filePath("cache-is-a-file");
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        const Run run = run_program({"--build", "game.apk", "--only", "out"}, home.path(), {},
                                    60000, blocked);
        // A build failure is reported on stdout only, with exit code 1.
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exit_code, 1);

        QStringList lines = run.out.split(u'\n');
        QCOMPARE(lines.takeLast(), QString());  // the output ends with a line feed
        QVERIFY2(lines.size() >= 3, qPrintable(run.out));
        // The log path is still printed, below the blocked cache path.
        QCOMPARE(lines.takeLast(), "log: " + blocked + "/tossvault-builder/last-build.log");
        // The first progress line comes out before the failure.
        QVERIFY(lines.first().startsWith("  0 %  Preparing"));
        // The failure text stands between the progress lines and the log line.
        const QString failure = lines.takeLast();
        QVERIFY(!failure.isEmpty());
        // The failure line is not a progress line.
        QVERIFY(!failure.contains(QStringLiteral(" %  ")));
        // A failed build leaves no output folder.
        QVERIFY(!QFileInfo::exists(home.filePath("out")));
    }

    // The whole road: a sample APK built offline into a folder.
    void build_into_folder()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString failure = offline_home(home.path(), "pebblecourt");
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const QString cache = home.filePath("cache/tossvault-builder");

        // 300 s, as the whole offline build runs here.
        const Run run = run_program({"--build", "pebblecourt.apk", "--only", "games"},
                                    home.path(), {}, 300000);
        QVERIFY2(run.exit_code == 0, qPrintable(run.out + run.err));
        QCOMPARE(run.err, QString());

        QStringList lines = run.out.split(u'\n');
        QCOMPARE(lines.takeLast(), QString());
        // Read from the end: the log line, then the bundle path, then the message before it.
        QCOMPARE(lines.takeLast(), "log: " + cache + "/last-build.log");
        const QString bundle = home.filePath("games/Pebble Court.app");
        QCOMPARE(lines.takeLast(), bundle);
        QCOMPARE(lines.takeLast(), "The game was saved:");

        // The rest are progress lines, one per new percentage, ending at 100.
        static const QRegularExpression pattern(QStringLiteral("^([ \\d]{2}\\d) %  (.*)$"));
        QVERIFY(!lines.isEmpty());
        int last = -1;
        for (const QString &line : std::as_const(lines)) {
            const QRegularExpressionMatch match = pattern.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            const int percent = match.captured(1).trimmed().toInt();
            // Strictly rising: each percentage is printed once and none goes back.
            QVERIFY2(percent > last, qPrintable(line));
            last = percent;
        }
        // Only the first 16 characters, so an estimate may follow.
        QCOMPARE(lines.first().left(16), QStringLiteral("  0 %  Preparing"));
        QCOMPARE(lines.last(), QStringLiteral("100 %  Done  (~0 s left)"));

        // The executable inside the bundle is named after the game id.
        const QFileInfo executable(bundle + "/Contents/MacOS/tossvault-pebblecourt");
        QVERIFY(executable.isFile());
        QVERIFY(executable.isExecutable());

        // The build log ends with the same message.
        QFile log(cache + "/last-build.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().endsWith("The game was saved:\n" + bundle.toUtf8() + "\n"));
    }
    // Build steps run in process groups of their own, so Ctrl-C from the
    // terminal reaches only the builder: it must cancel the build and leave
    // no CMake, Ninja or compiler of it running.
    void interrupt_cancels_the_build()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString failure = offline_home(home.path(), "driftway2");
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const QString apk = home.filePath("driftway2.apk");
        const QString cache = home.filePath("cache/tossvault-builder");

        QProcess process;
        process.setProcessEnvironment(private_environment(home.path()));
        process.setWorkingDirectory(home.path());
        // Started as a plain child; the signal below goes to the builder's pid alone, just as a
        // terminal's Ctrl-C would reach only its group.
        process.start(program, {"--build", apk, "--only", "games"});
        QVERIFY(process.waitForStarted());

        // Wait until the game's own sources are being compiled.
        QByteArray seen;
        QDeadlineTimer deadline(180000);
        // Stops early if the program exits before compiling starts.
        while (!seen.contains("Compiling") && !deadline.hasExpired()
               && process.state() == QProcess::Running) {
            process.waitForReadyRead(200);
            seen += process.readAllStandardOutput();
        }
        QVERIFY2(seen.contains("Compiling"), seen.constData());

        QVERIFY(::kill(pid_t(process.processId()), SIGINT) == 0);
        QElapsedTimer clock;
        clock.start();
        // Only a hang fails here: a busy machine may take seconds.
        QVERIFY(process.waitForFinished(60000));
        qInfo("interrupt to exit: %lld ms", qint64(clock.elapsed()));
        seen += process.readAllStandardOutput();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // A normal exit with code 1 shows the builder handled SIGINT rather than being ended by
        // it.
        QCOMPARE(process.exitCode(), 1);
        // "Cancelled" comes as its own line right before the log line.
        QVERIFY2(seen.contains("\nCancelled\nlog: "), seen.constData());

        // Nothing started for this build runs on: a process with the build
        // folder on its command line is already ending, and then goes.
        const QByteArray build_dir = (cache + "/build").toUtf8();
        // Scans /proc for every process whose command line contains the build folder.
        const auto left = [&build_dir] {
            QList<qint64> found;
            const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
            for (const QString &pid : pids) {
                QFile cmdline("/proc/" + pid + "/cmdline");
                // toLongLong is 0 for entries such as "self", which are skipped.
                if (pid.toLongLong() > 0 && cmdline.open(QIODevice::ReadOnly)
                    && cmdline.readAll().contains(build_dir))
                    found << pid.toLongLong();
            }
            return found;
        };
        // Each one found must already be ending; then the list is polled for up to 60 s until it
        // is empty.
        for (const qint64 pid : left())
            QVERIFY2(on_its_way_out(pid), qPrintable(QString::number(pid)));
        QTRY_VERIFY_WITH_TIMEOUT(left().isEmpty(), 60000);
        // A cancelled build leaves no output folder.
        QVERIFY(!QFileInfo::exists(home.filePath("games")));
    }
};

QTEST_GUILESS_MAIN(CliTest)
#include "test_cli.moc"
