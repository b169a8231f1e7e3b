// Tool preparation on a tool cache filled by tools/seed-tool-cache: the
// compiler check, the paths it records, the environment of the build steps,
// and what happens when a tool is missing from the cache on a computer
// without a network.
#include "builder/folders.h"
#include "builder/job.h"
#include "builder/platform/compiler.h"
#include "pipeline_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    explicit ScopedEnv(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    }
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
    struct Saved {
        const char* name;
        bool set;
        QByteArray value;
    };
    QList<Saved> saved;
};

const QByteArray fake_compiler = "#!/bin/sh\nexit 0\n";

QStringList statuses(const QSignalSpy& spy)
{
    QStringList list;
    for (const QList<QVariant>& arguments : spy)
        list.append(arguments.at(1).toString());
    return list;
}

void add_phases(Job& job)
{
    job.phases = {{QStringLiteral("Tools"), 1, 0}, {QStringLiteral("Build tools"), 0, 0},
                  {QStringLiteral("Configure"), 150, 0}, {QStringLiteral("Build"), 900, 0},
                  {QStringLiteral("Finish"), 5, 0}};
}

} // namespace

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

private:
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
    gxx = QStandardPaths::findExecutable(QStringLiteral("g++"));
    QVERIFY(!gxx.isEmpty());
}

void TestPrepareTools::compiler_is_found_where_cmake_looks_data()
{
    QTest::addColumn<QStringList>("installed");  // scripts in the one search folder
    QTest::addColumn<QString>("cxx");            // "@" stands for that folder
    QTest::addColumn<QString>("found");          // file name, empty for none
    QTest::addColumn<QString>("error_part");

    const QStringList all{"c++", "g++", "clang++"};
    QTest::newRow("c++ first") << all << QString() << "c++" << QString();
    QTest::newRow("then g++") << QStringList{"clang++", "g++"} << QString() << "g++" << QString();
    QTest::newRow("then clang++") << QStringList{"clang++"} << QString() << "clang++" << QString();
    QTest::newRow("CXX with flags") << all << "clang++ -stdlib=libc++" << "clang++" << QString();
    QTest::newRow("CXX as a path") << QStringList{"my-c++"} << "@/my-c++" << "my-c++" << QString();
    QTest::newRow("none") << QStringList{"gcc", "cc"} << QString() << QString()
                          << "none of c++, g++ and clang++ is on the search path";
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
    for (const QString& name : installed)
        QVERIFY(write_file(bin.filePath(name), fake_compiler, true));
    // A non-executable file of a wanted name is passed over.
    if (!installed.contains(QStringLiteral("c++")))
        QVERIFY(write_file(bin.filePath(QStringLiteral("nothing/c++")), fake_compiler));

    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("::") + bin.path() + QStringLiteral(":/nonexistent"));
    if (!cxx.isEmpty())
        env.insert(QStringLiteral("CXX"), QString(cxx).replace(QLatin1Char('@'), bin.path()));

    const QString compiler = builder::platform::cxx_compiler(env);
    QCOMPARE(compiler, found.isEmpty() ? QString() : bin.filePath(found));
    QString error;
    QCOMPARE(builder::platform::check_cxx_compiler(env, error), !found.isEmpty());
    if (found.isEmpty())
        QVERIFY2(error.contains(error_part), qPrintable(error));
    else
        QVERIFY(error.isEmpty());
}

void TestPrepareTools::a_compiler_that_does_not_run_fails_the_check()
{
    QTemporaryDir bin;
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
    ScopedEnv scoped{"PATH", "CXX"};
    QTemporaryDir empty_bin;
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
    builder::set_data_root(tmp.filePath(QStringLiteral("data")));
    QVERIFY2(error.startsWith(QStringLiteral("The build needs a C++ compiler")), qPrintable(error));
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
    if (nintendo_switch) {
        QCOMPARE(job.devkit_root, tools + QStringLiteral("/devkitpro"));
        QCOMPARE(statuses(progress), QStringList{QStringLiteral("Checking devkitPro")});
        // Without a network the packages already in the cache are used.
        bool told = false;
        for (const QList<QVariant>& line : lines)
            told = told || line.at(0).toString().endsWith(
                               QStringLiteral("; using the devkitPro packages already downloaded"));
        QVERIFY(told);
    } else {
        QVERIFY(job.devkit_root.isEmpty());
        QCOMPARE(progress.size(), 0);
        QCOMPARE(lines.size(), 0);
    }

    // The build steps find the cached tools through that search path.
    QByteArray found;
    QVERIFY(fixture::run(QStringLiteral("/bin/sh"),
                         {QStringLiteral("-c"), QStringLiteral("command -v cmake && command -v ninja")}, &found,
                         job.env));
    QCOMPARE(QString::fromUtf8(found), job.cmake + QLatin1Char('\n') + job.ninja + QLatin1Char('\n'));
}

void TestPrepareTools::empty_inherited_path_adds_no_separator()
{
    ScopedEnv scoped{"PATH", "CXX"};
    qputenv("PATH", "");
    qputenv("CXX", QFile::encodeName(gxx));
    Job job(Request{});
    add_phases(job);
    QString error;
    QVERIFY2(job.prepare_tools(error), qPrintable(error));
    QCOMPARE(job.env.value(QStringLiteral("PATH")),
             cache() + QStringLiteral("/tools/cmake/bin:") + cache() + QStringLiteral("/tools/ninja"));
}

void TestPrepareTools::ninja_gets_execute_permission()
{
    QFile ninja(cache() + QStringLiteral("/tools/ninja/ninja"));
    QVERIFY(ninja.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    Job job(Request{});
    add_phases(job);
    QString error;
    QVERIFY2(job.prepare_tools(error), qPrintable(error));
    QCOMPARE(ninja.permissions() & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther),
             QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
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
    QVERIFY(write_file(app + QStringLiteral("/Contents/bin/cmake"), "#!/bin/sh\n", true));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Home/bin")));
    ScopedEnv scoped{"PATH"};
    qputenv("PATH", "/usr/bin");

    Request r;
    r.android = true;
    Job job(std::move(r));
    add_phases(job);
    QString error;
    const bool ok = job.prepare_tools(error);
    QDir(app).removeRecursively();
    QDir(home).removeRecursively();
    QVERIFY2(ok, qPrintable(error));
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
    QFile file(marker);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray digest = file.readAll();
    file.close();

    Request r;
    r.nintendo_switch = true;
    Job job(std::move(r));
    add_phases(job);
    connect(&job, &Job::log_line, &job, [&] { QFile::remove(marker); });
    QString error;
    const bool ok = job.prepare_tools(error);
    QVERIFY(write_file(marker, digest));

    QVERIFY2(ok, qPrintable(error));
    const QString tools = cache() + QStringLiteral("/tools");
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
    job.cancel = cancelled;
    QSignalSpy progress(&job, &Job::progress);
    QSignalSpy lines(&job, &Job::log_line);
    QString error;
    const bool ok = job.prepare_tools(error);
    QVERIFY(write_file(marker, digest));

    QVERIFY(!ok);
    if (cancelled)
        QCOMPARE(error, QStringLiteral("Cancelled"));
    else
        QVERIFY2(error.startsWith(QStringLiteral("Download of Java failed: ")), qPrintable(error));
    // Only the one tool that the cache lacks is fetched.
    QCOMPARE(statuses(progress), QStringList{QStringLiteral("Downloading Java")});
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().at(0).toString().startsWith(QStringLiteral("Downloading https://")));
    QVERIFY(!QFileInfo::exists(marker + QStringLiteral(".part")));
}

QTEST_GUILESS_MAIN(TestPrepareTools)
#include "test_prepare_tools.moc"
