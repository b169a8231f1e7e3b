// Tool preparation on a tool cache filled by tools/seed-tool-cache: the
// compiler check, the paths it records, the environment of the build steps,
// and what happens when a tool is missing from the cache on a computer
// without a network. Tools and devkitPro packages served by a local server
// show the progress of their downloads.
#include "builder/devkitpro.h"
#include "builder/downloads.h"
#include "builder/folders.h"
#include "builder/job.h"
#include "builder/platform/compiler.h"
#include "http_server.h"
#include "pipeline_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using builder::Job;
using builder::Request;
using fixture::write_file;

namespace {

// The process environment of one test, put back afterwards.
class ScopedEnv {
public:
    // Records, for each name, whether it is set and its value; set-but-empty is kept apart from
    // unset, so the destructor can put either state back.
    explicit ScopedEnv(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    }
    // Sets each variable back to its saved value, or removes it if it was unset; this also runs
    // when a QVERIFY returns early.
    ~ScopedEnv()
    {
        for (const Saved& s : std::as_const(saved)) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }

private:
    // name keeps the caller's pointer, so the string must outlive the ScopedEnv; the string
    // literals used here do.
    struct Saved {
        const char* name;
        bool set;
        QByteArray value;
    };
    QList<Saved> saved;
};

// A shell script that exits with 0, so check_cxx_compiler sees a compiler that runs.
const QByteArray fake_compiler = "#!/bin/sh\nexit 0\n";

// Collects the status text of each recorded progress signal; it is argument 1 of progress(double,
// QString, qint64).
QStringList statuses(const QSignalSpy& spy)
{
    QStringList list;
    for (const QList<QVariant>& arguments : spy)
        list.append(arguments.at(1).toString());
    return list;
}

// prepare_tools advances job.phases, so tests that do not run a whole job must fill it first;
// phase_tools has weight 1, so its done value is the fraction record_steps reads.
void add_phases(Job& job)
{
    job.phases = {{QStringLiteral("Tools"), 1, 0}, {QStringLiteral("Build tools"), 0, 0},
                  {QStringLiteral("Configure"), 150, 0}, {QStringLiteral("Build"), 900, 0},
                  {QStringLiteral("Finish"), 5, 0}};
}

// One MiB, 1048576 bytes; the download sizes and byte counts below are given in it.
constexpr qint64 mib = qint64(1) << 20;

// Writes an archive with Python's tarfile or zipfile (the format follows the
// file name; see tests/fixtures/make_archive.py for `members`).
bool make_archive(const QString& path, const QJsonArray& members)
{
    // Creates the archive's parent folder first, so the script can write into a fresh folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Runs the script with the target path and the members as compact JSON; the result is whatever
    // fixture::run reports for the process.
    return fixture::run(QStringLiteral("python3"),
                        {fixture::repo_dir() + QStringLiteral("/tests/fixtures/make_archive.py"), path,
                         QString::fromUtf8(QJsonDocument(members).toJson(QJsonDocument::Compact))});
}

// Returns an empty array when the file cannot be opened, so callers' isEmpty checks catch both a
// missing and an empty file.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A plain tar holding one file, made exactly `length` bytes long with zero
// blocks after its end, which tar reads past; so the byte counts of a
// download are known to the byte.
QByteArray tar_of_length(const QString& path, const QString& member, qint64 length)
{
    // Mode 493, that is octal 755, makes the member executable after unpacking.
    const QJsonObject file{{"name", member}, {"data", "#!/bin/sh\n"}, {"mode", 493}};
    if (!make_archive(path, QJsonArray{file}))
        return {};
    QByteArray bytes = read_all(path);
    // Fails when the archive could not be made or is already longer than the wanted length, since
    // it cannot be shortened.
    if (bytes.isEmpty() || bytes.size() > length)
        return {};
    // Pads with zeros up to the exact length, e.g. a 10240-byte tar asked to be 3 MiB gets 3145728
    // - 10240 zero bytes.
    return bytes + QByteArray(length - bytes.size(), '\0');
}

// Lowercase hex digest, used as the checksum of the replaced download rows.
QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// One progress signal with the fraction of phase 0 at that moment.
struct Step {
    // Status text of the progress signal.
    QString status;
    // done / weight of phase_tools at the moment of the signal; with the weight of 1 from
    // add_phases this is done itself.
    double tools = 0;
};

// Records every progress signal of `job` into `steps`; the job's steps must
// run on this thread, so that phase 0 is read as the signal is sent.
void record_steps(Job& job, QList<Step>& steps)
{
    // The job is the context object, so the connection ends with the job; the phase is read inside
    // the slot, so it shows the value at the moment of each signal, not after prepare_tools
    // returns.
    QObject::connect(&job, &Job::progress, &job, [&job, &steps](double, const QString& status, qint64) {
        const builder::Phase& tools = job.phases[builder::phase_tools];
        steps.append({status, tools.done / tools.weight});
    });
}

} // namespace

// All tests share the cache seeded in tmp/data; tests that switch the data root or replace
// download rows put them back, so later tests still see the seeded tools.
class TestPrepareTools : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void compiler_is_found_where_cmake_looks_data();
    void compiler_is_found_where_cmake_looks();
    void a_compiler_that_does_not_run_fails_the_check();
    void no_compiler_fails_before_any_download();
    void environment_of_each_target_data();
    void environment_of_each_target();
    void empty_inherited_path_adds_no_separator();
    void ninja_gets_execute_permission();
    void bundled_cmake_and_jdk_layouts();
    void tool_paths_need_no_second_marker_read();
    void tool_missing_from_the_cache_is_downloaded_data();
    void tool_missing_from_the_cache_is_downloaded();
    void downloads_advance_the_tools_phase_data();
    void downloads_advance_the_tools_phase();
    void devkitpro_download_leaves_the_tools_phase();

private:
    // The seeded cache under the data root set in initTestCase; the tool paths expected below are
    // built from it.
    QString cache() const { return tmp.filePath(QStringLiteral("data/cache")); }

    QTemporaryDir tmp;
    QString gxx;
};

void TestPrepareTools::initTestCase()
{
    QVERIFY(tmp.isValid());
    fixture::refuse_network();
    builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    QVERIFY(fixture::seed_tool_cache(cache()));
    // A real g++, used as CXX where the search path is left empty.
    gxx = QStandardPaths::findExecutable(QStringLiteral("g++"));
    QVERIFY(!gxx.isEmpty());
}

void TestPrepareTools::compiler_is_found_where_cmake_looks_data()
{
    QTest::addColumn<QStringList>("installed");  // scripts in the one search folder
    QTest::addColumn<QString>("cxx");            // "@" stands for that folder
    QTest::addColumn<QString>("found");          // file name, empty for none
    QTest::addColumn<QString>("error_part");

    // With all three installed, the first row expects c++, so c++ is tried before g++ and g++
    // before clang++.
    const QStringList all{"c++", "g++", "clang++"};
    QTest::newRow("c++ first") << all << QString() << "c++" << QString();
    QTest::newRow("then g++") << QStringList{"clang++", "g++"} << QString() << "g++" << QString();
    QTest::newRow("then clang++") << QStringList{"clang++"} << QString() << "clang++" << QString();
    // Only the first word of CXX names the compiler; the flags after it do not stop the lookup on
    // the search path.
    QTest::newRow("CXX with flags") << all << "clang++ -stdlib=libc++" << "clang++" << QString();
    QTest::newRow("CXX as a path") << QStringList{"my-c++"} << "@/my-c++" << "my-c++" << QString();
    QTest::newRow("none") << QStringList{"gcc", "cc"} << QString() << QString()
                          << "none of c++, g++ and clang++ is on the search path";
    // A CXX that names a missing compiler fails even though c++, g++ and clang++ are all
    // installed: there is no fallback to them.
    QTest::newRow("CXX missing") << all << "g++-99" << QString()
                                 << "the C++ compiler that CXX names (g++-99), and it cannot be found";
}

void TestPrepareTools::compiler_is_found_where_cmake_looks()
{
    QFETCH(QStringList, installed);
    QFETCH(QString, cxx);
    QFETCH(QString, found);
    QFETCH(QString, error_part);

    QTemporaryDir bin;
    // The third argument true makes the script executable, so it counts as a compiler.
    for (const QString& name : installed)
        QVERIFY(write_file(bin.filePath(name), fake_compiler, true));
    // A non-executable file of a wanted name is passed over.
    if (!installed.contains(QStringLiteral("c++")))
        QVERIFY(write_file(bin.filePath(QStringLiteral("nothing/c++")), fake_compiler));

    QProcessEnvironment env;
    // Empty entries and a missing folder around bin must be skipped; bin is the only folder that
    // exists.
    env.insert(QStringLiteral("PATH"), QStringLiteral("::") + bin.path() + QStringLiteral(":/nonexistent"));
    if (!cxx.isEmpty())
        env.insert(QStringLiteral("CXX"), QString(cxx).replace(QLatin1Char('@'), bin.path()));

    const QString compiler = builder::platform::cxx_compiler(env);
    // The found compiler is reported as a full path inside bin, or as an empty string when none is
    // found.
    QCOMPARE(compiler, found.isEmpty() ? QString() : bin.filePath(found));
    QString error;
    // The check passes exactly when a compiler is found and then leaves error empty; otherwise
    // error names the reason.
    QCOMPARE(builder::platform::check_cxx_compiler(env, error), !found.isEmpty());
    if (found.isEmpty())
        QVERIFY2(error.contains(error_part), qPrintable(error));
    else
        QVERIFY(error.isEmpty());
}

void TestPrepareTools::a_compiler_that_does_not_run_fails_the_check()
{
    QTemporaryDir bin;
    // A compiler that is found but exits with 3, so the check must fail on running it, not on
    // finding it.
    QVERIFY(write_file(bin.filePath(QStringLiteral("c++")), "#!/bin/sh\nexit 3\n", true));
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), bin.path());
    QString error;
    QVERIFY(!builder::platform::check_cxx_compiler(env, error));
    QCOMPARE(error, QStringLiteral("The C++ compiler ") + bin.filePath(QStringLiteral("c++"))
                        + QStringLiteral(" does not run. Repair or reinstall it, then try again."));

    // With an empty search path Qt would look in its own; nothing is found.
    env.insert(QStringLiteral("PATH"), QString());
    QVERIFY(builder::platform::cxx_compiler(env).isEmpty());
}

void TestPrepareTools::no_compiler_fails_before_any_download()
{
    // PATH and CXX are put back at the end of this test.
    ScopedEnv scoped{"PATH", "CXX"};
    QTemporaryDir empty_bin;
    // The search path holds only an empty folder and CXX is unset, so no compiler can be found.
    qputenv("PATH", QFile::encodeName(empty_bin.path()));
    qunsetenv("CXX");
    // A cache without any tool: everything would have to be downloaded.
    builder::set_data_root(tmp.filePath(QStringLiteral("empty")));

    Request r;
    r.android = true;
    Job job(std::move(r));
    add_phases(job);
    QSignalSpy progress(&job, &Job::progress);
    QString error;
    QVERIFY(!job.prepare_tools(error));
    // The data root is put back before the checks, so a failing QVERIFY does not leave later tests
    // on the empty cache.
    builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    QVERIFY2(error.startsWith(QStringLiteral("The build needs a C++ compiler")), qPrintable(error));
    // No download status, no downloads folder, and cmake and env still empty: the compiler check
    // fails before any tool is looked up.
    QVERIFY(statuses(progress).filter(QStringLiteral("Downloading")).isEmpty());
    QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("empty/cache/downloads"))));
    QVERIFY(job.cmake.isEmpty());
    QVERIFY(job.env.isEmpty());
}

void TestPrepareTools::environment_of_each_target_data()
{
    QTest::addColumn<bool>("android");
    QTest::addColumn<bool>("nintendo_switch");
    QTest::newRow("this computer") << false << false;
    QTest::newRow("Android") << true << false;
    QTest::newRow("Nintendo Switch") << false << true;
}

void TestPrepareTools::environment_of_each_target()
{
    QFETCH(bool, android);
    QFETCH(bool, nintendo_switch);
    // TOSSVAULT_PROBE checks that variables inherited from the process are kept in the job's
    // environment.
    ScopedEnv scoped{"PATH", "JAVA_HOME", "TOSSVAULT_PROBE"};
    qputenv("PATH", "/usr/local/bin:/usr/bin:/bin");
    qunsetenv("JAVA_HOME");
    qputenv("TOSSVAULT_PROBE", "kept");

    Request r;
    r.android = android;
    r.nintendo_switch = nintendo_switch;
    Job job(std::move(r));
    add_phases(job);
    QSignalSpy progress(&job, &Job::progress);
    QSignalSpy lines(&job, &Job::log_line);
    QString error;
    QVERIFY2(job.prepare_tools(error), qPrintable(error));

    const QString tools = cache() + QStringLiteral("/tools");
    QCOMPARE(job.cmake, tools + QStringLiteral("/cmake/bin/cmake"));
    QCOMPARE(job.ninja, tools + QStringLiteral("/ninja/ninja"));
    QCOMPARE(job.env.value(QStringLiteral("NINJA_STATUS")), QStringLiteral("[%f/%t] "));
    QCOMPARE(job.env.value(QStringLiteral("TOSSVAULT_PROBE")), QStringLiteral("kept"));
    // The expected search path: cmake's bin, then ninja, then the JDK's bin for Android, then the
    // inherited path.
    QStringList path{tools + QStringLiteral("/cmake/bin"), tools + QStringLiteral("/ninja")};
    if (android) {
        QCOMPARE(job.ndk, tools + QStringLiteral("/android-ndk"));
        QCOMPARE(job.sdk, tools + QStringLiteral("/android-sdk"));
        QCOMPARE(job.jdk, tools + QStringLiteral("/jdk"));
        QCOMPARE(job.env.value(QStringLiteral("JAVA_HOME")), job.jdk);
        path.append(job.jdk + QStringLiteral("/bin"));
    } else {
        QVERIFY(job.ndk.isEmpty() && job.sdk.isEmpty() && job.jdk.isEmpty());
        QVERIFY(!job.env.contains(QStringLiteral("JAVA_HOME")));
    }
    path.append(QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    QCOMPARE(job.env.value(QStringLiteral("PATH")), path.join(QLatin1Char(':')));

    // Everything was cached: no download, and phase 0 did not move.
    QVERIFY(statuses(progress).filter(QStringLiteral("Downloading")).isEmpty());
    QCOMPARE(job.phases[builder::phase_tools].done, 0.0);
    // Only a Switch build checks devkitPro, and that check is its only progress status.
    if (nintendo_switch) {
        QCOMPARE(job.devkit_root, tools + QStringLiteral("/devkitpro"));
        QCOMPARE(statuses(progress), QStringList{QStringLiteral("Checking devkitPro")});
        // Without a network the packages already in the cache are used.
        bool told = false;
        // Without a network the devkitPro check falls back to the packages already in the cache
        // and says so in a log line.
        for (const QList<QVariant>& line : lines)
            told = told || line.at(0).toString().endsWith(
                               QStringLiteral("; using the devkitPro packages already downloaded"));
        QVERIFY(told);
    } else {
        // Targets other than Switch send no progress and no log line at all when everything is
        // cached.
        QVERIFY(job.devkit_root.isEmpty());
        QCOMPARE(progress.size(), 0);
        QCOMPARE(lines.size(), 0);
    }

    // The build steps find the cached tools through that search path.
    QByteArray found;
    // command -v prints the path the shell resolves, so the cached tools must come before any
    // cmake or ninja in the inherited folders.
    QVERIFY(fixture::run(QStringLiteral("/bin/sh"),
                         {QStringLiteral("-c"), QStringLiteral("command -v cmake && command -v ninja")}, &found,
                         job.env));
    QCOMPARE(QString::fromUtf8(found), job.cmake + QLatin1Char('\n') + job.ninja + QLatin1Char('\n'));
}

void TestPrepareTools::empty_inherited_path_adds_no_separator()
{
    ScopedEnv scoped{"PATH", "CXX"};
    // An empty inherited PATH, with CXX set to the real g++ so the compiler check passes without a
    // search.
    qputenv("PATH", "");
    qputenv("CXX", QFile::encodeName(gxx));
    Job job(Request{});
    add_phases(job);
    QString error;
    QVERIFY2(job.prepare_tools(error), qPrintable(error));
    // The cached folders are joined with no trailing ":" for the empty inherited part.
    QCOMPARE(job.env.value(QStringLiteral("PATH")),
             cache() + QStringLiteral("/tools/cmake/bin:") + cache() + QStringLiteral("/tools/ninja"));
}

void TestPrepareTools::ninja_gets_execute_permission()
{
    QFile ninja(cache() + QStringLiteral("/tools/ninja/ninja"));
    // Takes away every execute bit from the cached ninja before the job runs.
    QVERIFY(ninja.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    Job job(Request{});
    add_phases(job);
    QString error;
    QVERIFY2(job.prepare_tools(error), qPrintable(error));
    // prepare_tools must give ninja execute permission for owner, group and others.
    QCOMPARE(ninja.permissions() & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther),
             QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    // The other bits stay as they were: write for the owner is kept and read for the group is not
    // added, so the execute bits are added, not set over the whole mode.
    QVERIFY(ninja.permissions().testFlag(QFileDevice::WriteOwner));
    QVERIFY(!ninja.permissions().testFlag(QFileDevice::ReadGroup));
}

void TestPrepareTools::bundled_cmake_and_jdk_layouts()
{
    // The macOS archives wrap CMake in an application bundle and the JDK in
    // Contents/Home.
    const QString tools = cache() + QStringLiteral("/tools");
    const QString app = tools + QStringLiteral("/cmake/CMake.app");
    const QString home = tools + QStringLiteral("/jdk/Contents");
    // A CMake inside an application bundle, next to the seeded cmake/bin/cmake.
    QVERIFY(write_file(app + QStringLiteral("/Contents/bin/cmake"), "#!/bin/sh\n", true));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Home/bin")));
    ScopedEnv scoped{"PATH"};
    qputenv("PATH", "/usr/bin");

    Request r;
    r.android = true;
    Job job(std::move(r));
    add_phases(job);
    QString error;
    // The bundle and the JDK home are removed before any check, so a failing QVERIFY does not
    // leave them in the shared cache.
    const bool ok = job.prepare_tools(error);
    QDir(app).removeRecursively();
    QDir(home).removeRecursively();
    QVERIFY2(ok, qPrintable(error));
    // With both layouts present, the bundled cmake and the JDK under Contents/Home are chosen.
    QCOMPARE(job.cmake, app + QStringLiteral("/Contents/bin/cmake"));
    QCOMPARE(job.jdk, home + QStringLiteral("/Home"));
    QCOMPARE(job.env.value(QStringLiteral("JAVA_HOME")), home + QStringLiteral("/Home"));
    QCOMPARE(job.env.value(QStringLiteral("PATH")),
             QStringList({app + QStringLiteral("/Contents/bin"), tools + QStringLiteral("/ninja"),
                          home + QStringLiteral("/Home/bin"), QStringLiteral("/usr/bin")})
                 .join(QLatin1Char(':')));
}

void TestPrepareTools::tool_paths_need_no_second_marker_read()
{
    // A fetch whose marker cannot be written leaves the tool usable for the
    // running build while cached() no longer vouches for it. Without a
    // network the nearest state is a marker that goes away after the tools
    // were looked up: here while devkitPro is checked, which logs a line.
    const QString marker = cache() + QStringLiteral("/tools/ninja/.tossvault-sha256");
    // The marker's digest is kept to be written back afterwards.
    QFile file(marker);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray digest = file.readAll();
    file.close();

    Request r;
    r.nintendo_switch = true;
    Job job(std::move(r));
    add_phases(job);
    // The first log line comes from the devkitPro check, after the tools were looked up; removing
    // the marker then shows whether the tool paths are read again.
    connect(&job, &Job::log_line, &job, [&] { QFile::remove(marker); });
    QString error;
    const bool ok = job.prepare_tools(error);
    // The marker is written back before the checks, so a failure here does not leave ninja
    // untrusted for later tests.
    QVERIFY(write_file(marker, digest));

    QVERIFY2(ok, qPrintable(error));
    const QString tools = cache() + QStringLiteral("/tools");
    // Ninja keeps its cache path and its place on the search path although its marker is gone by
    // the end of prepare_tools.
    QCOMPARE(job.ninja, tools + QStringLiteral("/ninja/ninja"));
    QVERIFY2(job.env.value(QStringLiteral("PATH"))
                 .startsWith(tools + QStringLiteral("/cmake/bin:") + tools + QStringLiteral("/ninja:")),
             qPrintable(job.env.value(QStringLiteral("PATH"))));
}

void TestPrepareTools::tool_missing_from_the_cache_is_downloaded_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("no network") << false;
    QTest::newRow("cancelled") << true;
}

void TestPrepareTools::tool_missing_from_the_cache_is_downloaded()
{
    QFETCH(bool, cancelled);
    // A marker for another archive: the folder is not trusted.
    const QString marker = cache() + QStringLiteral("/tools/jdk/.tossvault-sha256");
    QFile file(marker);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray digest = file.readAll();
    file.close();
    QVERIFY(write_file(marker, QByteArray(64, '0')));

    Request r;
    r.android = true;
    Job job(std::move(r));
    add_phases(job);
    // The cancel flag is set before prepare_tools starts; the download is still announced, and
    // then the call fails with "Cancelled".
    job.cancel = cancelled;
    QSignalSpy progress(&job, &Job::progress);
    QSignalSpy lines(&job, &Job::log_line);
    QString error;
    const bool ok = job.prepare_tools(error);
    // Restores the JDK's marker before the checks, so the shared cache stays whole for later
    // tests.
    QVERIFY(write_file(marker, digest));

    // With the network refused, the fetch fails whether or not the job is cancelled.
    QVERIFY(!ok);
    if (cancelled)
        QCOMPARE(error, QStringLiteral("Cancelled"));
    else
        QVERIFY2(error.startsWith(QStringLiteral("Download of Java failed: ")), qPrintable(error));
    // Only the one tool that the cache lacks is fetched.
    QCOMPARE(statuses(progress), QStringList{QStringLiteral("Downloading Java")});
    // The only log line is the URL being fetched.
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().at(0).toString().startsWith(QStringLiteral("Downloading https://")));
    // A failed or cancelled download leaves no partial ".part" file next to the marker.
    QVERIFY(!QFileInfo::exists(marker + QStringLiteral(".part")));
}

void TestPrepareTools::downloads_advance_the_tools_phase_data()
{
    // Sizes of the download rows and the bytes the server sends, in MiB.
    QTest::addColumn<qint64>("cmake_size");
    QTest::addColumn<qint64>("cmake_sent");
    QTest::addColumn<qint64>("ninja_size");
    QTest::addColumn<qint64>("ninja_sent");
    // Phase 0's fraction and the status when each download has arrived.
    QTest::addColumn<double>("cmake_end");
    QTest::addColumn<QString>("cmake_text");
    QTest::addColumn<double>("ninja_end");
    QTest::addColumn<QString>("ninja_text");

    // Each row's size equals its sent bytes: CMake ends at 3 / 7 of the phase and Ninja at 7 / 7.
    QTest::newRow("sizes as sent") << 3LL << 3LL << 4LL << 4LL
                                   << 3.0 / 7 << "Downloading CMake (3 MiB of 7 MiB)"
                                   << 1.0 << "Downloading Ninja (7 MiB of 7 MiB)";
    // CMake's share stops at its size while the text counts every byte; the
    // Ninja download starts from CMake's size, not from what it received.
    QTest::newRow("more and fewer bytes than the sizes") << 1LL << 3LL << 8LL << 4LL
                                   << 1.0 / 9 << "Downloading CMake (3 MiB of 9 MiB)"
                                   << 5.0 / 9 << "Downloading Ninja (5 MiB of 9 MiB)";
    // With all sizes 0, the fraction stays at 0 and the text shows a total of 0 MiB.
    QTest::newRow("sizes of 0") << 0LL << 3LL << 0LL << 4LL
                                << 0.0 << "Downloading CMake (3 MiB of 0 MiB)"
                                << 0.0 << "Downloading Ninja (4 MiB of 0 MiB)";
}

void TestPrepareTools::downloads_advance_the_tools_phase()
{
    QFETCH(qint64, cmake_size);
    QFETCH(qint64, cmake_sent);
    QFETCH(qint64, ninja_size);
    QFETCH(qint64, ninja_sent);
    QFETCH(double, cmake_end);
    QFETCH(QString, cmake_text);
    QFETCH(double, ninja_end);
    QFETCH(QString, ninja_text);

    // An empty cache: both tools come from the server.
    const QString folder
        = tmp.filePath(QStringLiteral("progress/") + QString::fromLatin1(QTest::currentDataTag()));
    builder::set_data_root(folder + QStringLiteral("/data"));
    // On leaving, the download rows go back to the built-in ones and the data root back to the
    // seeded cache, also after a failed QVERIFY.
    const auto restore = qScopeGuard([this] {
        builder::replace_download(builder::Tool::cmake, nullptr);
        builder::replace_download(builder::Tool::ninja, nullptr);
        builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    });

    HttpServer server;
    QVERIFY(server.start());
    // The member sits under a top folder cmake-4; the check further down expects it at
    // tools/cmake/bin/cmake.
    const QByteArray cmake_bytes = tar_of_length(folder + QStringLiteral("/cmake.tar"),
                                                 QStringLiteral("cmake-4/bin/cmake"), cmake_sent * mib);
    const QByteArray ninja_bytes = tar_of_length(folder + QStringLiteral("/ninja.tar"),
                                                 QStringLiteral("ninja"), ninja_sent * mib);
    QVERIFY(!cmake_bytes.isEmpty() && !ninja_bytes.isEmpty());
    Route route;
    route.body = cmake_bytes;
    server.set_route("/cmake.tar", route);
    route.body = ninja_bytes;
    server.set_route("/ninja.tar", route);
    // The row's size is cmake_size MiB while the server sends cmake_sent MiB; the checksum is that
    // of the bytes actually sent.
    const builder::Download cmake_row{QStringLiteral("CMake"), server.url(QStringLiteral("/cmake.tar")),
                                      sha256_hex(cmake_bytes), cmake_size * mib, QStringLiteral("cmake")};
    const builder::Download ninja_row{QStringLiteral("Ninja"), server.url(QStringLiteral("/ninja.tar")),
                                      sha256_hex(ninja_bytes), ninja_size * mib, QStringLiteral("ninja")};
    // The job now fetches CMake and Ninja from the local server instead of the built-in rows.
    builder::replace_download(builder::Tool::cmake, &cmake_row);
    builder::replace_download(builder::Tool::ninja, &ninja_row);

    Job job(Request{});
    add_phases(job);
    QList<Step> steps;
    // The recording must be connected before prepare_tools so that no progress signal is missed.
    record_steps(job, steps);
    QSignalSpy lines(&job, &Job::log_line);
    QString error;
    QVERIFY2(job.prepare_tools(error), qPrintable(error));
    QCOMPARE(job.cmake, builder::cache_dir() + QStringLiteral("/tools/cmake/bin/cmake"));
    QVERIFY(QFileInfo(job.cmake).isFile());
    QVERIFY(QFileInfo(job.ninja).isFile());

    // The download's own lines go to the log, not to the status.
    QStringList logged;
    for (const QList<QVariant>& line : std::as_const(lines))
        logged.append(line.at(0).toString());
    // For each tool, the URL being fetched and then the unpacking step are logged, CMake before
    // Ninja.
    QCOMPARE(logged, QStringList({QStringLiteral("Downloading ") + cmake_row.url,
                                  QStringLiteral("Unpacking CMake"),
                                  QStringLiteral("Downloading ") + ninja_row.url,
                                  QStringLiteral("Unpacking Ninja")}));

    // One after the other: the name alone, then the bytes of that download.
    const QRegularExpression with_bytes(
        QStringLiteral("^Downloading (CMake|Ninja) \\((\\d+) MiB of (\\d+) MiB\\)$"));
    // The byte text counts against the sum of both sizes, e.g. 1 + 8 = 9 MiB in the second row.
    const QString total = QString::number(cmake_size + ninja_size);
    QString current;
    qsizetype cmake_last = -1;
    qsizetype ninja_last = -1;
    // Walks the statuses in order: a bare "Downloading CMake" at fraction 0, then CMake byte
    // statuses, then a bare "Downloading Ninja" at exactly CMake's end, then Ninja byte statuses;
    // the fraction never goes down.
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const QString where = QStringLiteral("step %1: %2 at %3").arg(i).arg(step.status).arg(step.tools);
        if (step.status == QStringLiteral("Downloading CMake") && current.isEmpty()) {
            current = QStringLiteral("CMake");
            QVERIFY2(step.tools == 0, qPrintable(where));
            continue;
        }
        if (step.status == QStringLiteral("Downloading Ninja") && current == QStringLiteral("CMake")
            && cmake_last >= 0) {
            current = QStringLiteral("Ninja");
            // qFuzzyCompare fails when either value is 0, so 1 is added to both sides.
            QVERIFY2(qFuzzyCompare(1 + step.tools, 1 + cmake_end), qPrintable(where));
            continue;
        }
        const QRegularExpressionMatch match = with_bytes.match(step.status);
        QVERIFY2(match.hasMatch() && match.captured(1) == current, qPrintable(where));
        QCOMPARE(match.captured(3), total);
        QVERIFY2(i == 0 || step.tools >= steps[i - 1].tools, qPrintable(where));
        if (current == QStringLiteral("CMake")) {
            QVERIFY2(step.tools <= cmake_end, qPrintable(where));
            cmake_last = i;
        } else {
            QVERIFY2(step.tools >= cmake_end && step.tools <= ninja_end, qPrintable(where));
            ninja_last = i;
        }
    }
    QCOMPARE(current, QStringLiteral("Ninja"));
    // At least one CMake byte status was seen, and the last signal is Ninja's byte status.
    QVERIFY(cmake_last >= 0 && ninja_last == steps.size() - 1);
    QCOMPARE(steps[cmake_last].status, cmake_text);
    QVERIFY2(qFuzzyCompare(1 + steps[cmake_last].tools, 1 + cmake_end),
             qPrintable(QString::number(steps[cmake_last].tools)));
    QCOMPARE(steps[ninja_last].status, ninja_text);
    QVERIFY2(qFuzzyCompare(1 + steps[ninja_last].tools, 1 + ninja_end),
             qPrintable(QString::number(steps[ninja_last].tools)));
}

void TestPrepareTools::devkitpro_download_leaves_the_tools_phase()
{
    // A cache with CMake (it unpacks the packages) and without Ninja and
    // devkitPro; Ninja and devkitPro's lists and packages come from the server.
    const QString folder = tmp.filePath(QStringLiteral("progress/devkitpro"));
    builder::set_data_root(folder + QStringLiteral("/data"));
    const auto restore = qScopeGuard([this] {
        builder::replace_download(builder::Tool::ninja, nullptr);
        builder::set_devkitpro_base(QString());
        builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    });
    const QString host_cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    QVERIFY(!host_cmake.isEmpty());
    const QString cmake_dir = builder::cache_dir() + QStringLiteral("/tools/cmake");
    // The cached cmake is a script that runs the host's cmake with the same arguments, so the
    // devkitPro packages can be unpacked without a download.
    QVERIFY(write_file(cmake_dir + QStringLiteral("/bin/cmake"),
                       "#!/bin/sh\nexec '" + QFile::encodeName(host_cmake) + "' \"$@\"\n", true));
    // A marker holding the built-in CMake row's checksum makes the cache count this cmake as
    // present, so only Ninja and devkitPro are fetched.
    QVERIFY(write_file(cmake_dir + QStringLiteral("/.tossvault-sha256"),
                       builder::download_for(builder::Tool::cmake)->sha256.toLatin1()));

    HttpServer server;
    QVERIFY(server.start());
    // Ninja sends 1 MiB against a listed size of 2 MiB, so phase 0 stops at 1 / 2.
    const QByteArray ninja_bytes
        = tar_of_length(folder + QStringLiteral("/ninja.tar"), QStringLiteral("ninja"), mib);
    QVERIFY(!ninja_bytes.isEmpty());
    Route route;
    route.body = ninja_bytes;
    server.set_route("/ninja.tar", route);
    const builder::Download ninja_row{QStringLiteral("Ninja"), server.url(QStringLiteral("/ninja.tar")),
                                      sha256_hex(ninja_bytes), 2 * mib, QStringLiteral("ninja")};
    builder::replace_download(builder::Tool::ninja, &ninja_row);

    // Every package is listed at 1 MiB and is far smaller, so its share of
    // the devkitPro total is the bytes it sends.
    QJsonArray list;
    const QStringList names = builder::devkitpro_packages();
    // The database path without its last part, ending in "/", e.g. "a/b/c.db" gives "a/b/";
    // packages are served next to the database.
    const QString prefix = builder::devkitpro_db_path().section(QLatin1Char('/'), 0, -2) + QLatin1Char('/');
    for (const QString& name : names) {
        const QString file = name + QStringLiteral("-1.0-1-any.pkg.tar.xz");
        const QString path = folder + QStringLiteral("/packages/") + file;
        const QJsonObject version{{"name", QStringLiteral("opt/devkitpro/") + name + QStringLiteral("/VERSION")},
                                  {"data", "1.0"}};
        QVERIFY(make_archive(path, QJsonArray{version}));
        const QByteArray bytes = read_all(path);
        // Each package stays under 1/8 MiB, far below the 1 MiB listed for it.
        QVERIFY(!bytes.isEmpty() && bytes.size() < mib / 8);
        route.body = bytes;
        server.set_route(("/dkp/" + prefix + file).toUtf8(), route);
        // A package entry with its file name, name, listed size of 1 MiB and checksum, each field
        // followed by its value on the next line.
        const QString desc = QStringLiteral("%FILENAME%\n%1\n\n%NAME%\n%2\n\n%CSIZE%\n%3\n\n%SHA256SUM%\n%4\n")
                                 .arg(file, name, QString::number(mib), sha256_hex(bytes));
        list.append(QJsonObject{{"name", name + QStringLiteral("-1.0-1/desc")}, {"data", desc}});
    }
    QVERIFY(make_archive(folder + QStringLiteral("/lists/processor.tar.gz"), list));
    // A second list with one unrelated package, served as dkp-libs.db.
    QVERIFY(make_archive(folder + QStringLiteral("/lists/libraries.tar.gz"),
                         QJsonArray{QJsonObject{{"name", "other-1/desc"}, {"data", "%NAME%\nother\n"}}}));
    route.body = read_all(folder + QStringLiteral("/lists/processor.tar.gz"));
    server.set_route(("/dkp/" + builder::devkitpro_db_path()).toUtf8(), route);
    route.body = read_all(folder + QStringLiteral("/lists/libraries.tar.gz"));
    server.set_route("/dkp/dkp-libs.db", route);
    // devkitPro lists and packages are now fetched from the local server.
    builder::set_devkitpro_base(server.url(QStringLiteral("/dkp/")));

    Request r;
    r.nintendo_switch = true;
    Job job(std::move(r));
    add_phases(job);
    QList<Step> steps;
    record_steps(job, steps);
    QString error;
    QVERIFY2(job.prepare_tools(error), qPrintable(error));
    QCOMPARE(job.devkit_root, builder::cache_dir() + QStringLiteral("/tools/devkitpro"));
    for (const QString& name : names)
        QVERIFY2(QFileInfo::exists(job.devkit_root + QLatin1Char('/') + name + QStringLiteral("/VERSION")),
                 qPrintable(name));

    // Ninja moves phase 0 to its share; devkitPro only tells its bytes.
    qsizetype checking = -1;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        if (steps[i].status == QStringLiteral("Checking devkitPro"))
            checking = i;
    }
    // At least the bare Ninja status and one Ninja byte status come before the devkitPro check.
    QVERIFY(checking > 1);
    QCOMPARE(steps.first().status, QStringLiteral("Downloading Ninja"));
    QCOMPARE(steps[checking - 1].status, QStringLiteral("Downloading Ninja (1 MiB of 2 MiB)"));
    QCOMPARE(steps[checking - 1].tools, 0.5);
    const QRegularExpression devkitpro(QStringLiteral("^Downloading devkitPro \\((\\d+) MiB of 8 MiB\\)$"));
    QList<int> counted;
    for (qsizetype i = checking; i < steps.size(); ++i) {
        const QString where
            = QStringLiteral("step %1: %2 at %3").arg(i).arg(steps[i].status).arg(steps[i].tools);
        // From the devkitPro check on, phase 0 stays at Ninja's 0.5: devkitPro reports its bytes
        // in the text only.
        QVERIFY2(steps[i].tools == 0.5, qPrintable(where));
        if (i == checking)
            continue;
        const QRegularExpressionMatch match = devkitpro.match(steps[i].status);
        QVERIFY2(match.hasMatch(), qPrintable(where));
        const int n = match.captured(1).toInt();
        QVERIFY2(counted.isEmpty() || n >= counted.last(), qPrintable(where));
        // Each distinct MiB count is kept once; the counts must never go down.
        if (counted.isEmpty() || n != counted.last())
            counted.append(n);
    }
    // Each package adds its MiB once it is done.
    QCOMPARE(counted, QList<int>({0, 1, 2, 3, 4, 5, 6, 7}));
}

QTEST_GUILESS_MAIN(TestPrepareTools)
#include "test_prepare_tools.moc"
