// The cost model and the CMake steps of a build: the estimate of a build
// folder, Ninja's status lines, a moved source tree, and configure, build and
// the host tools run against a stand-in for CMake that records its calls.
#include "builder/folders.h"
#include "builder/job.h"
#include "builder/ninja_progress.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using builder::Estimate;
using builder::Job;
using builder::NinjaState;
using builder::Request;

namespace {

// Opening WriteOnly truncates an existing file, so touch always leaves it empty. It returns false
// when the file cannot be opened.
bool touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Succeeds only when the file opens and every byte is written.
bool write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A missing or unreadable file gives an empty string, which recorded() turns into no calls at all.
QString read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Lays out a build folder of the game `id` by hand.
void lay_out(const QString& dir, const QString& id, bool funcs_hpp, int objects, bool ninja)
{
    QDir().mkpath(dir);
    // funcs.hpp marks that the recompile step has run. objects is the number of generated sources
    // already compiled, numbered from 0 through generated_object_path. build.ninja marks a
    // configured folder, and the estimate tests derive their expected values from these three.
    if (funcs_hpp)
        QVERIFY(touch(dir + "/games/" + id + "/generated/funcs.hpp"));
    for (int i = 0; i < objects; ++i)
        QVERIFY(touch(builder::generated_object_path(dir, id, i)));
    if (ninja)
        QVERIFY(touch(dir + "/build.ninja"));
}

// The phases are Tools, Build tools, Configure, Build and Finish, in that order. The Build phase
// is index 3, and the build step replaces its weight with its own estimate.
QList<builder::Phase> phases()
{
    return {{QStringLiteral("Tools"), 1, 0}, {QStringLiteral("Build tools"), 0, 0},
            {QStringLiteral("Configure"), 25, 0}, {QStringLiteral("Build"), 900, 0},
            {QStringLiteral("Finish"), 5, 0}};
}

// A stand-in for CMake: appends its arguments (one a line, then "--") to
// $FAKE_CALLS, prints $FAKE_OUTPUT for builds and exits with
// $FAKE_CONFIGURE_EXIT or $FAKE_BUILD_EXIT.
const char fake_cmake[] = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> "$FAKE_CALLS"; done
echo -- >> "$FAKE_CALLS"
if [ "$1" = --build ]; then
    [ -n "$FAKE_OUTPUT" ] && cat "$FAKE_OUTPUT"
    exit ${FAKE_BUILD_EXIT:-0}
fi
exit ${FAKE_CONFIGURE_EXIT:-0}
)";

// Owns a temporary folder holding the script used as job.cmake, the log the script appends its
// arguments to, and a file the script prints during builds.
struct Fake {
    QTemporaryDir dir;
    // Members are initialised in declaration order, so dir must stay above these paths that are
    // built from it.
    QString cmake = dir.filePath(QStringLiteral("cmake"));
    QString calls = dir.filePath(QStringLiteral("calls"));
    QString output = dir.filePath(QStringLiteral("output"));

    Fake()
    {
        write(cmake, fake_cmake);
        // The script must carry the execute bit to run as job.cmake. Only the owner gets
        // permissions.
        QFile::setPermissions(cmake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void set_up(Job& job, int configure_exit = 0, int build_exit = 0)
    {
        job.cmake = cmake;
        // This path is never run. It only reaches configure as CMAKE_MAKE_PROGRAM, as the expected
        // configure arguments show.
        job.ninja = QStringLiteral("/opt/ninja/ninja");
        // Starting from the system environment keeps PATH, which the script needs to find cat.
        job.env = QProcessEnvironment::systemEnvironment();
        job.env.insert(QStringLiteral("FAKE_CALLS"), calls);
        job.env.insert(QStringLiteral("FAKE_OUTPUT"), output);
        // Exit codes travel as text, and the script falls back to 0 when they are unset.
        job.env.insert(QStringLiteral("FAKE_CONFIGURE_EXIT"), QString::number(configure_exit));
        job.env.insert(QStringLiteral("FAKE_BUILD_EXIT"), QString::number(build_exit));
    }

    // The recorded calls, each as its argument list.
    QList<QStringList> recorded() const
    {
        QList<QStringList> result;
        QStringList current;
        // Each line is one argument until a "--" line closes the call; for example, "-S\n/x\n--\n"
        // gives {{"-S", "/x"}}. SkipEmptyParts also drops empty arguments.
        for (const QString& line : read(calls).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line == QLatin1String("--")) {
                result << current;
                current.clear();
            } else {
                current << line;
            }
        }
        return result;
    }
};

// cross selects the Android target, which adds packaging cost to the estimate.
Request game_request(bool cross = false)
{
    Request r;
    r.game.id = QStringLiteral("driftway2");
    r.game.title = QStringLiteral("Driftway 2");
    r.android = cross;
    return r;
}

} // namespace

class TestNinjaProgress : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void step_cost_data();
    void step_cost();
    void step_status_data();
    void step_status();

    void estimate_data();
    void estimate();
    void generated_object_path();

    void first_line_re_estimates_data();
    void first_line_re_estimates();
    void status_lines_drive_the_build_phase();
    void more_cost_than_total_stays_complete();

    void reset_if_moved_data();
    void reset_if_moved();

    void configure_arguments_and_failures_data();
    void configure_arguments_and_failures();
    void configure_starts_a_moved_folder_afresh();
    void build_arguments_progress_and_failures_data();
    void build_arguments_progress_and_failures();
    void host_tools();
};

// Recompiling costs 120, extracting 20, packaging 40, and linking the game executable or libmain
// 15. A generated funcs source costs 14 and any other step 1.5. Matching is case-sensitive, as the
// lower-case rows fall back to 1.5.
void TestNinjaProgress::step_cost_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<double>("cost");
    QTest::newRow("recompile") << "Recompiling Driftway 2 (libdriftway.so)" << 120.0;
    QTest::newRow("extract") << "Extracting Driftway 2 (from the APK)" << 20.0;
    QTest::newRow("package") << "Packaging Driftway 2 (APK)" << 40.0;
    QTest::newRow("link the game") << "Linking CXX executable bin/tossvault-driftway2" << 15.0;
    QTest::newRow("link libmain")
        << "Linking CXX shared library games/driftway2/package/lib/arm64-v8a/libmain.so" << 15.0;
    QTest::newRow("link something else")
        << "Linking CXX static library games/librecomp_game_code_driftway2.a" << 1.5;
    QTest::newRow("lower-case linking") << "linking bin/tossvault-driftway2" << 1.5;
    QTest::newRow("lower-case recompiling") << "recompiling Driftway 2" << 1.5;
    QTest::newRow("generated source")
        << "Building CXX object games/CMakeFiles/recomp_game_code_driftway2.dir/driftway2/"
           "generated/funcs_042.cpp.o"
        << 14.0;
    QTest::newRow("other step")
        << "Building CXX object runtime/CMakeFiles/tossvault_runtime.dir/game.cpp.o" << 1.5;
    // The Recompiling prefix is checked before the generated-source path.
    QTest::newRow("recompiling wins over generated")
        << "Recompiling x/generated/funcs_000.cpp" << 120.0;
}

void TestNinjaProgress::step_cost()
{
    QFETCH(QString, description);
    QFETCH(double, cost);
    QCOMPARE(builder::step_cost(description), cost);
}

// For recompile, extract and package steps, the text before the first " (" is kept. Generated
// objects get a fixed label, and every other step shows "Building" plus the game title.
void TestNinjaProgress::step_status_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("status");
    QTest::newRow("recompile") << "Recompiling Driftway 2 (libdriftway.so)" << "Recompiling Driftway 2";
    QTest::newRow("extract") << "Extracting Driftway 2 (from the APK)" << "Extracting Driftway 2";
    QTest::newRow("package, two parentheses")
        << "Packaging Driftway 2 (APK) (signed)" << "Packaging Driftway 2";
    QTest::newRow("package without parenthesis") << "Packaging it" << "Packaging it";
    // A cut happens only where a blank precedes the parenthesis.
    QTest::newRow("parenthesis without blank") << "Extracting a(b)" << "Extracting a(b)";
    QTest::newRow("generated source")
        << "Building CXX object games/x/generated/funcs_001.cpp.o" << "Compiling the recompiled code";
    QTest::newRow("linking") << "Linking CXX executable bin/tossvault-driftway2"
                             << "Building Driftway 2";
    QTest::newRow("other") << "Building CXX object runtime/game.cpp.o" << "Building Driftway 2";
}

void TestNinjaProgress::step_status()
{
    QFETCH(QString, description);
    QFETCH(QString, status);
    QCOMPARE(builder::step_status(description, QStringLiteral("Driftway 2")), status);
}

void TestNinjaProgress::estimate_data()
{
    QTest::addColumn<bool>("funcs_hpp");
    QTest::addColumn<int>("objects");
    QTest::addColumn<bool>("ninja");
    QTest::addColumn<bool>("cross");
    QTest::addColumn<bool>("recompile");
    QTest::addColumn<int>("files_left");
    QTest::addColumn<double>("fixed");
    QTest::addColumn<int>("steps");
    // Fresh: nothing compiled and not configured, so a recompile is due with 128 files left
    // (file_work 128 × 14 = 1792). Fixed is 120 + 15 = 135, cross adds 40 for packaging, and steps
    // guesses 500 until build.ninja exists, then 20.
    QTest::newRow("fresh") << false << 0 << false << false << true << 128 << 135.0 << 500;
    QTest::newRow("fresh, cross") << false << 0 << false << true << true << 128 << 175.0 << 500;
    QTest::newRow("configured") << false << 0 << true << false << true << 128 << 135.0 << 20;
    // With funcs.hpp and all 128 objects present, only linking is left, so fixed is 15 and 55
    // across targets.
    QTest::newRow("built") << true << 128 << true << false << false << 0 << 15.0 << 20;
    QTest::newRow("built, cross") << true << 128 << true << true << false << 0 << 55.0 << 20;
    // Compiled objects count even when funcs.hpp is missing: 128 − 100 leaves 28 files while a
    // recompile is still due.
    QTest::newRow("objects but no funcs.hpp")
        << false << 100 << true << false << true << 28 << 135.0 << 20;
    // funcs.hpp is present but only 64 of 128 objects are, so there is no recompile and 64 files
    // are left.
    QTest::newRow("recompiled, half compiled")
        << true << 64 << true << false << false << 64 << 15.0 << 20;
}

void TestNinjaProgress::estimate()
{
    QFETCH(bool, funcs_hpp);
    QFETCH(int, objects);
    QFETCH(bool, ninja);
    QFETCH(bool, cross);
    QFETCH(bool, recompile);
    QFETCH(int, files_left);
    QFETCH(double, fixed);
    QFETCH(int, steps);
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("macos"));
    lay_out(dir, QStringLiteral("driftway2"), funcs_hpp, objects, ninja);
    // Another game's files count for nothing.
    lay_out(dir, QStringLiteral("pebblecourt"), true, 128, false);

    Job job(game_request(cross));
    const Estimate e = job.estimate_build(dir);
    QCOMPARE(e.recompile, recompile);
    QCOMPARE(e.files_left, files_left);
    QCOMPARE(e.fixed, fixed);
    QCOMPARE(e.file_work, files_left * 14.0);
    QCOMPARE(e.steps, steps);

    {
        // Targeting nintendo_switch instead of android gives the same fixed cost.
        Request r = game_request();
        r.nintendo_switch = cross;
        Job other(std::move(r));
        QCOMPARE(other.estimate_build(dir).fixed, fixed);
    }
}

void TestNinjaProgress::generated_object_path()
{
    // The index is zero-padded to three digits, as 7 becomes funcs_007.
    QCOMPARE(builder::generated_object_path(QStringLiteral("/b"), QStringLiteral("g"), 7),
             QStringLiteral("/b/games/CMakeFiles/recomp_game_code_g.dir/g/generated/funcs_007.cpp.o"));
    QCOMPARE(builder::generated_object_path(QStringLiteral("/b"), QStringLiteral("g"), 127),
             QStringLiteral("/b/games/CMakeFiles/recomp_game_code_g.dir/g/generated/funcs_127.cpp.o"));
}

void TestNinjaProgress::first_line_re_estimates_data()
{
    QTest::addColumn<bool>("recompile");
    QTest::addColumn<int>("files_left");
    QTest::addColumn<QString>("line");
    QTest::addColumn<double>("file_work");  // after the line
    // Expected weight is max(5, fixed + file_work / jobs). "Fewer than counted": 3 − 10 − 0 − 1 is
    // below zero, so no other steps are added, file_work stays 140, and the weight is 15 + 140 / 4
    // = 50.
    QTest::addColumn<double>("weight");     // with 4 jobs
    // 300 - 128 - 1 - 1 = 170 other steps, 255 expected seconds.
    QTest::newRow("300 steps") << true << 128 << "[1/300] Building CXX object a.o"
                               << 1792.0 + 255 << 135 + (1792.0 + 255) / 4;
    // 130 − 128 − 1 − 1 = 0 other steps, so file_work stays at 1792.
    QTest::newRow("no other step, recompile")
        << true << 128 << "[1/130] Building CXX object a.o" << 1792.0 << 135 + 1792.0 / 4;
    QTest::newRow("fewer than counted") << false << 10 << "[1/3] Linking x" << 140.0 << 15 + 35.0;
    QTest::newRow("nothing left, small weight") << false << 0 << "[1/1] Linking x" << 0.0 << 15.0;
    // A count too large for int still yields a step with a weight, but no extra work.
    QTest::newRow("count beyond int") << false << 0 << "[1/99999999999] x" << 0.0 << 15.0;
}

void TestNinjaProgress::first_line_re_estimates()
{
    QFETCH(bool, recompile);
    QFETCH(int, files_left);
    QFETCH(QString, line);
    QFETCH(double, file_work);
    QFETCH(double, weight);
    Estimate e;
    e.recompile = recompile;
    e.files_left = files_left;
    e.fixed = recompile ? 135 : 15;
    e.file_work = files_left * 14.0;
    e.steps = 20;
    NinjaState state = NinjaState::from(e);
    // The 30 is e.steps' 20 other steps at 1.5 each. The first status line replaces this guess
    // with the count derived from its total.
    QCOMPARE(state.total, e.file_work + e.fixed + 30);

    // The final argument is the number of parallel jobs that divides file work in the weight. Only
    // the first status line carries a weight.
    const auto step = builder::read_status_line(state, line, 4);
    QVERIFY(step);
    QVERIFY(step->weight);
    QCOMPARE(*step->weight, std::max(5.0, weight));
    QCOMPARE(state.file_work, file_work);
    QCOMPARE(state.total, file_work + e.fixed);
    QVERIFY(state.seen);

    // Later lines never re-estimate, whatever their counts.
    const auto second = builder::read_status_line(state, QStringLiteral("[2/900] x"), 4);
    QVERIFY(second && !second->weight);
    QCOMPARE(state.total, file_work + e.fixed);
}

void TestNinjaProgress::status_lines_drive_the_build_phase()
{
    Job job(game_request());
    job.jobs = 2;
    job.phases = phases();
    Estimate e;
    e.recompile = true;
    e.files_left = 2;
    e.fixed = 135;
    e.file_work = 28;
    e.steps = 20;
    NinjaState state = NinjaState::from(e);
    // Each status line emits progress. The second signal argument is the status text.
    QSignalSpy spy(&job, &Job::progress);

    struct Line {
        const char* text;
        const char* status;  // nullptr: not a status line
        double done;         // the state's done after the line
    };
    // 6 steps: 2 files, the recompile, the link and 2 others; other = 6-2-1-1 = 2,
    // so file_work = 28 + 3 and total = 31 + 135 = 166.
    const Line lines[] = {
        {"-- Configuring done", nullptr, 0},
        {"[1/6] Extracting Driftway 2 (from the APK)", "Extracting Driftway 2", 20},
        {"[2/6] Recompiling Driftway 2 (libdriftway.so)", "Recompiling Driftway 2", 140},
        {"warning: something [-Wextra]", nullptr, 140},
        {"[3/6] Building CXX object games/x/generated/funcs_000.cpp.o",
         "Compiling the recompiled code", 154},
        {"[4/6] Building CXX object games/x/generated/funcs_001.cpp.o",
         "Compiling the recompiled code", 168},
        {"[4/6]Building without a blank", nullptr, 168},
        {" [5/6] leading blank", nullptr, 168},
        {"[5/6] Building CXX object runtime/game.cpp.o", "Building Driftway 2", 169.5},
        {"[6/6] Linking CXX executable bin/tossvault-driftway2", "Building Driftway 2", 184.5},
    };
    int emitted = 0;
    for (const Line& line : lines) {
        job.on_ninja_line(state, QString::fromUtf8(line.text));
        QCOMPARE(state.done, line.done);
        if (!line.status) {
            QCOMPARE(spy.size(), emitted);
            continue;
        }
        QCOMPARE(spy.size(), ++emitted);
        QCOMPARE(spy.last()[1].toString(), QString::fromUtf8(line.status));
        // The Build phase's done is its weight scaled by done / total, capped at 1, so the final
        // link line leaves it exactly complete.
        QCOMPARE(job.phases[3].done,
                 job.phases[3].weight * std::min(1.0, line.done / state.total));
    }
    QCOMPARE(state.total, 166.0);
    // Weight is fixed + file_work / jobs = 135 + 31 / 2 = 150.5.
    QCOMPARE(job.phases[3].weight, 31.0 / 2 + 135);
    // Earlier phases complete, later ones not begun.
    QCOMPARE(job.phases[2].done, 25.0);
    QCOMPARE(job.phases[4].done, 0.0);
}

void TestNinjaProgress::more_cost_than_total_stays_complete()
{
    Job job(game_request());
    job.phases = phases();
    // The aggregate order is recompile, files_left, fixed, file_work, steps, matching the fields
    // set in the other tests.
    NinjaState state = NinjaState::from(Estimate{false, 0, 15, 0, 20});
    // Forty link lines at 15 each bring done to 600, far past any total here, and the counts even
    // exceed the step count of 2.
    for (int i = 1; i <= 40; ++i)
        job.on_ninja_line(state, QStringLiteral("[%1/2] Linking bin/tossvault-x").arg(i));
    QVERIFY(state.done > state.total);
    QCOMPARE(job.phases[3].done, job.phases[3].weight);
}

void TestNinjaProgress::reset_if_moved_data()
{
    // The cache's first CMAKE_HOME_DIRECTORY:INTERNAL= entry that starts a line is compared with
    // job.source after trimming blanks, a trailing slash and dot parts. The comparison is
    // case-sensitive, and a mismatch removes the whole build folder.
    QTest::addColumn<QString>("cache");  // "%S" stands for the job's source; empty: no file
    QTest::addColumn<bool>("removed");
    QTest::newRow("no cache") << "" << false;
    QTest::newRow("no home line") << "CMAKE_BUILD_TYPE:STRING=Release\n" << false;
    QTest::newRow("same source") << "A=1\nCMAKE_HOME_DIRECTORY:INTERNAL=%S\nB=2\n" << false;
    QTest::newRow("trailing slash and blanks")
        << "CMAKE_HOME_DIRECTORY:INTERNAL=  %S/  \r\n" << false;
    QTest::newRow("dot parts") << "CMAKE_HOME_DIRECTORY:INTERNAL=%S/./x/..\n" << false;
    QTest::newRow("letter case") << "CMAKE_HOME_DIRECTORY:INTERNAL=%S/Upper\n" << true;
    QTest::newRow("another folder") << "CMAKE_HOME_DIRECTORY:INTERNAL=/old/source\n" << true;
    QTest::newRow("only the first line counts")
        << "CMAKE_HOME_DIRECTORY:INTERNAL=%S\nCMAKE_HOME_DIRECTORY:INTERNAL=/x\n" << false;
    // The key only counts at the start of a line, so the folder is kept.
    QTest::newRow("not at a line start") << "X CMAKE_HOME_DIRECTORY:INTERNAL=/x\n" << false;
}

void TestNinjaProgress::reset_if_moved()
{
    QFETCH(QString, cache);
    QFETCH(bool, removed);
    QTemporaryDir tmp;
    const QString build = tmp.filePath(QStringLiteral("build/macos"));
    QVERIFY(touch(build + "/build.ninja"));
    Job job(game_request());
    job.source = tmp.filePath(QStringLiteral("source/upper"));
    // "%S/Upper" differs from the source only in letter case.
    if (!cache.isEmpty()) {
        // "%S/Upper" must be replaced before "%S", or the shorter pattern would consume its
        // prefix.
        cache.replace(QStringLiteral("%S/Upper"), tmp.filePath(QStringLiteral("source/Upper")));
        cache.replace(QStringLiteral("%S"), job.source);
        QVERIFY(write(build + "/CMakeCache.txt", cache.toUtf8()));
    }
    // A removal is reported once through log_line, and a kept folder produces no log line.
    QSignalSpy spy(&job, &Job::log_line);
    job.reset_if_moved(build);
    QCOMPARE(!QFileInfo::exists(build), removed);
    if (removed) {
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(),
                 QStringLiteral("Sources moved: starting ") + build + QStringLiteral(" again"));
    } else {
        QCOMPARE(spy.size(), 0);
    }
}

void TestNinjaProgress::configure_arguments_and_failures_data()
{
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("error");
    QTest::newRow("success") << 0 << false << "";
    QTest::newRow("failure") << 1 << false << "Configuring the build failed.";
    QTest::newRow("failure after cancel") << 1 << true << "Cancelled";
}

void TestNinjaProgress::configure_arguments_and_failures()
{
    QFETCH(int, exit_code);
    QFETCH(bool, cancelled);
    QFETCH(QString, error);
    Fake fake;
    Job job(game_request());
    fake.set_up(job, exit_code);
    job.source = QStringLiteral("/cache/source");
    // Cancel is set before the run. CMake still runs once in every row, and a failure then reports
    // "Cancelled" instead of the configure error.
    job.cancel = cancelled;
    QSignalSpy progress(&job, &Job::progress);
    QString text = QStringLiteral("untouched");
    const QString dir = fake.dir.filePath(QStringLiteral("build/macos"));
    const bool ok = job.configure(dir, {QStringLiteral("-DGAME_APKS=/a b.apk"),
                                        QStringLiteral("-DTOSSVAULT_DEFAULT_MODS=default")},
                                  text);
    QCOMPARE(ok, error.isEmpty());
    // The error text is written only on failure, so the "untouched" value survives a success.
    QCOMPARE(text, error.isEmpty() ? QStringLiteral("untouched") : error);
    QCOMPARE(progress.size(), 0);
    const QList<QStringList> calls = fake.recorded();
    QCOMPARE(calls.size(), 1);
    // Source, build folder, the Ninja generator and make program, and Release come first, then the
    // extra arguments unchanged. No shell is involved, so "/a b.apk" stays one argument.
    QCOMPARE(calls[0], (QStringList{"-S", "/cache/source", "-B", dir, "-G", "Ninja",
                                    "-DCMAKE_MAKE_PROGRAM=/opt/ninja/ninja",
                                    "-DCMAKE_BUILD_TYPE=Release", "-DGAME_APKS=/a b.apk",
                                    "-DTOSSVAULT_DEFAULT_MODS=default"}));
}

void TestNinjaProgress::configure_starts_a_moved_folder_afresh()
{
    Fake fake;
    Job job(game_request());
    fake.set_up(job);
    job.source = QStringLiteral("/new/source");
    const QString dir = fake.dir.filePath(QStringLiteral("build/macos"));
    QVERIFY(write(dir + "/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=/old/source\n"));
    // The stale generated header must vanish with the folder, because the cache names another
    // source tree. CMake still runs once afterwards.
    QVERIFY(touch(dir + "/games/driftway2/generated/funcs.hpp"));
    QString error;
    QVERIFY(job.configure(dir, {}, error));
    QVERIFY(!QFileInfo::exists(dir + "/games"));
    QCOMPARE(fake.recorded().size(), 1);
}

void TestNinjaProgress::build_arguments_progress_and_failures_data()
{
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("error");
    QTest::newRow("success") << 0 << false << "";
    QTest::newRow("failure") << 2 << false << "The build failed.";
    QTest::newRow("failure after cancel") << 2 << true << "Cancelled";
}

void TestNinjaProgress::build_arguments_progress_and_failures()
{
    QFETCH(int, exit_code);
    QFETCH(bool, cancelled);
    QFETCH(QString, error);
    Fake fake;
    Job job(game_request());
    fake.set_up(job, 0, exit_code);
    job.jobs = 3;
    job.phases = phases();
    job.cancel = cancelled;
    const QString dir = fake.dir.filePath(QStringLiteral("build/macos"));
    // No funcs.hpp, no objects and build.ninja present, so the estimate is a recompile with 128
    // files and 20 other steps.
    lay_out(dir, QStringLiteral("driftway2"), false, 0, true);
    QVERIFY(write(fake.output, "[1/131] Recompiling Driftway 2 (libdriftway.so)\n"
                               "[2/131] Building CXX object games/generated/funcs_000.cpp.o\n"
                               "In file included from x.cpp:1:\n"));

    QSignalSpy progress(&job, &Job::progress);
    QString text;
    const bool ok = job.build(dir, {QStringLiteral("tossvault-driftway2")}, text);
    QCOMPARE(ok, error.isEmpty());
    QCOMPARE(text, error);
    // Each target follows --target, and -j carries job.jobs.
    QCOMPARE(fake.recorded(), (QList<QStringList>{{"--build", dir, "--target",
                                                   "tossvault-driftway2", "-j", "3"}}));
    // The first report comes before CMake runs, with the estimate's weight:
    // 135 + (1792 + 20 * 1.5) / 3.
    QCOMPARE(progress.size(), 3);
    // The first report, sent before CMake runs, shows the game title. The two status lines follow.
    QCOMPARE(progress[0][1].toString(), QStringLiteral("Building Driftway 2"));
    QCOMPARE(progress[1][1].toString(), QStringLiteral("Recompiling Driftway 2"));
    QCOMPARE(progress[2][1].toString(), QStringLiteral("Compiling the recompiled code"));
    // 131 - 128 - 1 - 1 = 1 other step: file_work 1793.5, weight 135 + 1793.5 / 3.
    QCOMPARE(job.phases[3].weight, 135 + 1793.5 / 3);
    // Done is the recompile plus one generated file, 120 + 14 = 134, over the total of 1793.5 +
    // 135, scaled by the phase weight.
    QCOMPARE(job.phases[3].done, job.phases[3].weight * (134.0 / (1793.5 + 135)));
}

void TestNinjaProgress::host_tools()
{
    Fake fake;
    // The cache folder is process-wide, so the end of the test restores it with an empty string.
    builder::set_cache_dir(fake.dir.filePath(QStringLiteral("cache")));
    const QString host = builder::cache_dir() + QStringLiteral("/build/host");
    Job job(game_request(true));
    fake.set_up(job);
    job.jobs = 2;
    job.source = QStringLiteral("/cache/source");
    QSignalSpy progress(&job, &Job::progress);
    QString error;

    // Nothing built yet: configured for this computer, then built.
    QVERIFY(job.build_host_tools(error));
    QCOMPARE(job.host_tools, host + QStringLiteral("/host-tools"));
    // Configuring and building together send a single progress report.
    QCOMPARE(progress.size(), 1);
    QCOMPARE(progress[0][1].toString(), QStringLiteral("Preparing the build tools"));
    QList<QStringList> calls = fake.recorded();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[0].mid(0, 4), (QStringList{"-S", "/cache/source", "-B", host}));
    // Only the first four arguments and those from the ninth on are compared.
    QCOMPARE(calls[0].mid(8), (QStringList{"-DTOSSVAULT_TOOLS_ONLY=ON", "-DTOSSVAULT_SYSTEM_DEPS=OFF"}));
    QCOMPARE(calls[1], (QStringList{"--build", host, "-j", "2"}));

    // The tool and build.ninja present: only the build runs.
    QFile::remove(fake.calls);
    QVERIFY(touch(host + "/host-tools/stonemill"));
    QVERIFY(touch(host + "/build.ninja"));
    QVERIFY(job.build_host_tools(error));
    // A run that only builds sends no further progress report.
    QCOMPARE(progress.size(), 1);
    QCOMPARE(fake.recorded(), (QList<QStringList>{{"--build", host, "-j", "2"}}));

    // The tool without build.ninja: configured again.
    QFile::remove(fake.calls);
    QFile::remove(host + "/build.ninja");
    // The script never creates build.ninja, so the folder stays unconfigured for the failure cases
    // below.
    QVERIFY(job.build_host_tools(error));
    QCOMPARE(fake.recorded().size(), 2);

    // Failures.
    Job failing(game_request(true));
    fake.set_up(failing, 0, 1);
    failing.source = job.source;
    QVERIFY(!failing.build_host_tools(error));
    QCOMPARE(error, QStringLiteral("Building the build tools failed."));
    // host_tools is set only when the build succeeds.
    QVERIFY(failing.host_tools.isEmpty());
    QFile::remove(host + "/build.ninja");
    Job unconfigurable(game_request(true));
    fake.set_up(unconfigurable, 1, 0);
    unconfigurable.source = job.source;
    QVERIFY(!unconfigurable.build_host_tools(error));
    QCOMPARE(error, QStringLiteral("Configuring the build failed."));
    Job cancelled(game_request(true));
    fake.set_up(cancelled, 1, 0);
    cancelled.source = job.source;
    cancelled.cancel = true;
    // With cancel set, the configure failure is reported as "Cancelled".
    QVERIFY(!cancelled.build_host_tools(error));
    QCOMPARE(error, QStringLiteral("Cancelled"));

    // A host build made for another source tree starts afresh.
    QVERIFY(write(host + "/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere\n"));
    QVERIFY(touch(host + "/build.ninja"));
    QFile::remove(fake.calls);
    QVERIFY(job.build_host_tools(error));
    // The cache names another source tree, so the host folder, tool included, is removed before
    // configuring and building again.
    QVERIFY(!QFileInfo::exists(host + "/host-tools/stonemill"));
    QCOMPARE(fake.recorded().size(), 2);
    builder::set_cache_dir(QString());
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, and the .moc include provides the
// Q_OBJECT code for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestNinjaProgress)
#include "test_ninja_progress.moc"
