#include "builder/devkitpro.h"
#include "builder/downloads.h"
#include "builder/folders.h"

#include "download_fixtures.h"
#include "fetch_recorder.h"
#include "http_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>

#include <sys/stat.h>

using builder::Package;
using fixtures::Recorder;
using fixtures::read_file;
using fixtures::sha256_hex;
using fixtures::write_file;

namespace {

const QString x86_list = QStringLiteral("osx/x86_64/dkp-osx.db");

QJsonObject file_member(const QString& name, const QString& data = QStringLiteral("data"))
{
    return QJsonObject{{"name", name}, {"data", data}};
}

QJsonObject link_member(const QString& name, const QString& target)
{
    return QJsonObject{{"name", name}, {"link", target}};
}

QJsonObject hardlink_member(const QString& name, const QString& target)
{
    return QJsonObject{{"name", name}, {"hardlink", target}};
}

QByteArray desc(const QString& name, const QString& filename, const QString& sha256,
                const QString& size)
{
    // Shaped like pacman's: keys, values, blank lines, and keys not read.
    return QStringLiteral("%FILENAME%\n%1\n\n%NAME%\n%2\n\n%BASE%\n%2\n\n%CSIZE%\n%3\n\n"
                          "%SHA256SUM%\n%4\n\n%DEPENDS%\nfirst-dependency\nsecond-dependency\n\n")
        .arg(filename, name, size, sha256)
        .toUtf8();
}

// One package of a test repository.
struct TestPackage {
    QString name;
    QString filename;
    QByteArray bytes;
    bool in_processor_list = true;
    QString csize; // empty: the real size
    QString listed_sha256; // empty: the real digest
};

// The progress of an install runs over `total` and never backwards; `last`
// is where it ended.
void check_progress(const Recorder& calls, qint64 total, qint64& last)
{
    QVERIFY(!calls.progress.isEmpty());
    last = 0;
    for (const auto& [value, all] : std::as_const(calls.progress)) {
        QCOMPARE(all, total);
        QVERIFY(value >= last);
        QVERIFY(value <= total);
        last = value;
    }
}

// A package archive made from a real folder by a packager's own tool: see
// tests/fixtures/make_tree_archive.py for `writer` and the member format.
bool make_tree_archive(const QString& writer, const QString& out, const QJsonArray& members)
{
    QDir().mkpath(QFileInfo(out).absolutePath());
    const Run made = run(QStringLiteral("python3"),
                         {QStringLiteral(TOSSVAULT_REPO_DIR "/tests/fixtures/make_tree_archive.py"),
                          writer, out,
                          QString::fromUtf8(QJsonDocument(members).toJson(QJsonDocument::Compact))});
    if (made.exit_code != 0)
        qWarning().noquote() << "make_tree_archive.py failed:" << made.err;
    return made.exit_code == 0;
}

// Two names of one file on the disk, as a hard link gives.
bool same_file(const QString& a, const QString& b)
{
    struct stat first {};
    struct stat second {};
    return ::lstat(QFile::encodeName(a).constData(), &first) == 0
        && ::lstat(QFile::encodeName(b).constData(), &second) == 0 && S_ISREG(first.st_mode)
        && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Every entry below `folder` by its relative name: a file by its content, a
// link by its target, a folder as such.
QMap<QString, QByteArray> tree_snapshot(const QString& folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString name = QDir(folder).relativeFilePath(info.filePath());
        if (info.isSymLink())
            entries.insert(name, "link to " + info.symLinkTarget().toUtf8());
        else if (info.isDir())
            entries.insert(name, "folder");
        else
            entries.insert(name, read_file(info.filePath()));
    }
    return entries;
}

} // namespace

class TestDevkitpro : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    TestCertificate certificate;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<QTemporaryDir> cache;
    QString cmake;
    int serial = 0;

    // The base URL and its path of a fresh repository on the server.
    QByteArray base_path;
    QString base;

    QString root() const { return cache->path() + QStringLiteral("/tools/devkitpro"); }
    QString marker() const { return root() + QStringLiteral("/.tossvault-packages"); }

    QString made(const QString& file) const
    {
        return work.path() + QStringLiteral("/made/") + QString::number(serial) + QLatin1Char('-') + file;
    }

    QByteArray archive_bytes(const QString& file, const QJsonArray& members)
    {
        const QString path = made(file);
        if (!fixtures::make_archive(path, members))
            return {};
        return read_file(path);
    }

    // A pacman-style list: one folder per package with its "desc".
    QByteArray list_bytes(const QList<QPair<QString, QByteArray>>& descs, const QString& file)
    {
        QJsonArray members;
        for (const auto& [folder, text] : descs)
            members.append(file_member(folder + QStringLiteral("/desc"), QString::fromUtf8(text)));
        return archive_bytes(file + QStringLiteral(".tar.gz"), members);
    }

    void serve(const QString& below_base, const QByteArray& bytes)
    {
        Route route;
        route.body = bytes;
        server->set_route(base_path + below_base.toUtf8(), route);
    }

    qsizetype requests_below(const QString& below_base) const
    {
        return server->request_count(base_path + below_base.toUtf8());
    }

    qsizetype package_requests() const
    {
        qsizetype count = 0;
        for (const SeenRequest& r : server->requests()) {
            if (r.path.startsWith(base_path) && r.path.contains(".pkg."))
                ++count;
        }
        return count;
    }

    QHash<QString, QList<TestPackage>> standard_cache;

    // The eight packages, each with one file below opt/devkitpro and one
    // beside it; `version` changes their file names. Made once per version.
    QList<TestPackage> standard_packages(const QString& version)
    {
        if (const auto found = standard_cache.constFind(version); found != standard_cache.cend())
            return *found;
        QList<TestPackage> packages;
        QList<QPair<QString, QJsonArray>> archives;
        const QStringList names = builder::devkitpro_packages();
        for (qsizetype i = 0; i < names.size(); ++i) {
            const QString& name = names[i];
            TestPackage p;
            p.name = name;
            p.filename = name + QLatin1Char('-') + version + QStringLiteral("-1-any.pkg.tar.xz");
            QJsonArray members{
                file_member(QStringLiteral(".PKGINFO"), QStringLiteral("pkgname = ") + name),
                file_member(QStringLiteral("opt/devkitpro/") + name + QStringLiteral("/VERSION"),
                            version),
            };
            if (name == QStringLiteral("libnx")) {
                // Links that stay inside are the normal case and unpack.
                members.append(link_member(QStringLiteral("opt/devkitpro/libnx/current"),
                                           QStringLiteral("VERSION")));
                members.append(link_member(QStringLiteral("opt/devkitpro/libnx/tools"),
                                           QStringLiteral("../switch-tools")));
            }
            archives.append({made(p.filename), members});
            p.in_processor_list = i < 5;
            packages.append(p);
        }
        if (!fixtures::make_archives(archives))
            return {};
        for (qsizetype i = 0; i < packages.size(); ++i)
            packages[i].bytes = read_file(archives[i].first);
        standard_cache.insert(version, packages);
        return packages;
    }

    // The eight packages with other members each.
    QList<TestPackage> packages_holding(const QList<TestPackage>& like,
                                        const std::function<QJsonArray(const TestPackage&)>& members)
    {
        QList<TestPackage> packages = like;
        QList<QPair<QString, QJsonArray>> archives;
        for (const TestPackage& p : packages)
            archives.append({made(QStringLiteral("other-") + p.filename), members(p)});
        if (!fixtures::make_archives(archives))
            return {};
        for (qsizetype i = 0; i < packages.size(); ++i)
            packages[i].bytes = read_file(archives[i].first);
        return packages;
    }

    // Serves both lists and every package below the repository base.
    void publish(const QList<TestPackage>& packages, const QString& db_path = x86_list,
                 const QList<QPair<QString, QByteArray>>& extra_processor = {},
                 const QList<QPair<QString, QByteArray>>& extra_libraries = {})
    {
        const QString folder = db_path.left(db_path.lastIndexOf(QLatin1Char('/')) + 1);
        QList<QPair<QString, QByteArray>> processor = extra_processor;
        QList<QPair<QString, QByteArray>> libraries = extra_libraries;
        for (const TestPackage& p : packages) {
            const QString size = p.csize.isEmpty() ? QString::number(p.bytes.size()) : p.csize;
            const QString digest = p.listed_sha256.isEmpty() ? sha256_hex(p.bytes) : p.listed_sha256;
            const QByteArray text = desc(p.name, p.filename, digest, size);
            (p.in_processor_list ? processor : libraries).append({p.name + QStringLiteral("-1.0-1"), text});
            serve((p.in_processor_list ? folder : QString()) + p.filename, p.bytes);
        }
        serve(db_path, list_bytes(processor, QStringLiteral("processor")));
        serve(QStringLiteral("dkp-libs.db"), list_bytes(libraries, QStringLiteral("libraries")));
    }

    QString fetch(Recorder& calls, QString& error, const std::atomic<bool>* cancel = nullptr,
                  const QString& db_path = x86_list)
    {
        return builder::fetch_devkitpro_from(base, db_path, cmake, calls.context(cancel), error);
    }

    // An installed toolchain from an earlier build, made by hand.
    void install_old_toolchain(const QByteArray& marker_text)
    {
        QVERIFY(write_file(root() + QStringLiteral("/old-file"), "old"));
        QVERIFY(write_file(marker(), marker_text));
    }

    QStringList fingerprint_of(const QList<TestPackage>& packages) const
    {
        QStringList lines;
        for (const TestPackage& p : packages)
            lines.append(p.filename);
        return lines;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        QVERIFY2(!cmake.isEmpty(), "cmake is needed to unpack the packages");
        QString error;
        QVERIFY2(make_certificate(work.path(), certificate, error), qPrintable(error));
        trust_in_this_process(certificate.certificate);
        server = std::make_unique<HttpServer>(&certificate);
        QVERIFY(server->start());
    }

    void cleanupTestCase() { server.reset(); }

    void init()
    {
        ++serial;
        cache = std::make_unique<QTemporaryDir>();
        QVERIFY(cache->isValid());
        builder::set_cache_dir(cache->path());
        base_path = "/r" + QByteArray::number(serial) + "/packages/";
        base = server->url(QString::fromUtf8(base_path));
    }

    void constants()
    {
        QCOMPARE(builder::devkitpro_packages(),
                 (QStringList{"devkita64-binutils", "devkita64-gcc", "devkita64-newlib", "libnx",
                              "switch-tools", "switch-sdl2", "switch-mesa", "switch-libdrm_nouveau"}));
        QVERIFY(builder::devkitpro_base().startsWith(QStringLiteral("https://")));
        QVERIFY(builder::devkitpro_base().endsWith(QStringLiteral("/packages/")));
        QVERIFY(builder::devkitpro_available());
        QVERIFY(!builder::devkitpro_db_path().isEmpty());
    }

    void list_path_by_processor_data()
    {
        QTest::addColumn<QString>("architecture");
        QTest::addColumn<QString>("path");
        QTest::newRow("arm64") << "arm64" << "osx/arm64/dkp-osx.db";
        QTest::newRow("x86_64") << "x86_64" << "osx/x86_64/dkp-osx.db";
        QTest::newRow("uppercase is another name") << "ARM64" << "osx/x86_64/dkp-osx.db";
        QTest::newRow("arm") << "arm" << "osx/x86_64/dkp-osx.db";
        QTest::newRow("empty") << "" << "osx/x86_64/dkp-osx.db";
    }

    void list_path_by_processor()
    {
        QFETCH(QString, architecture);
        QTEST(builder::devkitpro_db_path_for(architecture), "path");
    }

    void parse_desc_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("folder");  // where "desc" lies in the list
        QTest::addColumn<bool>("yields");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filename");
        QTest::addColumn<qint64>("size");

        const QByteArray sha = "%SHA256SUM%\nabc123\n";
        QTest::newRow("complete") << desc("libnx", "libnx-4.9.0-1-any.pkg.tar.zst", "abc123", "4210688")
            << "libnx-4.9.0-1" << true << "libnx" << "libnx-4.9.0-1-any.pkg.tar.zst" << qint64(4210688);
        QTest::newRow("found at any depth") << desc("a", "a.pkg", "abc", "1")
            << "deeper/still/a-1" << true << "a" << "a.pkg" << qint64(1);
        QTest::newRow("empty line before the value, later lines ignored")
            << QByteArray("%NAME%\n\nfirst\nsecond\n%FILENAME%\n  f.pkg  \n%CSIZE%\n7\n" + sha)
            << "p" << true << "first" << "f.pkg" << qint64(7);
        QTest::newRow("a key keeps its first value")
            << QByteArray("%NAME%\nn\n%FILENAME%\na.pkg\n%FILENAME%\nb.pkg\n" + sha)
            << "p" << true << "n" << "a.pkg" << qint64(0);
        QTest::newRow("values before the first key and after %% ignored")
            << QByteArray("stray\n%%\nother\n%NAME%\nn\n%FILENAME%\nf.pkg\n" + sha)
            << "p" << true << "n" << "f.pkg" << qint64(0);
        QTest::newRow("no NAME: the empty name")
            << QByteArray("%FILENAME%\nf.pkg\n" + sha) << "p" << true << "" << "f.pkg" << qint64(0);
        QTest::newRow("no CSIZE") << QByteArray("%NAME%\nn\n%FILENAME%\nf.pkg\n" + sha)
            << "p" << true << "n" << "f.pkg" << qint64(0);
        QTest::newRow("negative CSIZE") << desc("n", "f.pkg", "abc", "-4096")
            << "p" << true << "n" << "f.pkg" << qint64(0);
        QTest::newRow("CSIZE not a number") << desc("n", "f.pkg", "abc", "12kB")
            << "p" << true << "n" << "f.pkg" << qint64(0);
        QTest::newRow("CSIZE beyond 64 bits") << desc("n", "f.pkg", "abc", "99999999999999999999")
            << "p" << true << "n" << "f.pkg" << qint64(0);
        QTest::newRow("CSIZE at the 64-bit limit is capped")
            << desc("n", "f.pkg", "abc", "9223372036854775807") << "p" << true << "n" << "f.pkg"
            << std::numeric_limits<qint64>::max() / 16;
        QTest::newRow("no SHA256SUM") << QByteArray("%NAME%\nn\n%FILENAME%\nf.pkg\n")
            << "p" << false << "" << "" << qint64(0);
        QTest::newRow("blank FILENAME") << desc("n", "   ", "abc", "1")
            << "p" << false << "" << "" << qint64(0);
        QTest::newRow("FILENAME with a folder") << desc("n", "../f.pkg", "abc", "1")
            << "p" << false << "" << "" << qint64(0);
        QTest::newRow("FILENAME ..") << desc("n", "..", "abc", "1")
            << "p" << false << "" << "" << qint64(0);
        QTest::newRow("FILENAME .") << desc("n", ".", "abc", "1")
            << "p" << false << "" << "" << qint64(0);
    }

    void parse_desc()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, folder);
        QFETCH(bool, yields);
        const QString db = cache->path() + QStringLiteral("/list.db");
        QVERIFY(write_file(db, list_bytes({{folder, text}}, QStringLiteral("list"))));

        QHash<QString, Package> table;
        QString error;
        QVERIFY2(builder::parse_package_db(cmake, db, QStringLiteral("https://host/p/"), table, error),
                 qPrintable(error));
        QVERIFY(!QFileInfo::exists(db + QStringLiteral(".d")));
        if (!yields) {
            QCOMPARE(table.size(), 0);
            return;
        }
        QCOMPARE(table.size(), 1);
        QFETCH(QString, name);
        QVERIFY(table.contains(name));
        const Package p = table.value(name);
        QTEST(p.filename, "filename");
        QTEST(p.size, "size");
        QCOMPARE(p.url, QStringLiteral("https://host/p/") + p.filename);
        QVERIFY(!p.sha256.isEmpty());
    }

    void parse_failures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hostile");
        QTest::newRow("not an archive") << QByteArray("<html>captive portal</html>") << false;
        QTest::newRow("member leaving the folder") << QByteArray() << true;
    }

    void parse_failures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hostile);
        const QString db = cache->path() + QStringLiteral("/dkp-libs.db");
        if (hostile) {
            bytes = archive_bytes(QStringLiteral("hostile.tar.gz"),
                                  QJsonArray{file_member(QStringLiteral("../escaped"))});
        }
        QVERIFY(write_file(db, bytes));
        QHash<QString, Package> table;
        QString error;
        QVERIFY(!builder::parse_package_db(cmake, db, base, table, error));
        QCOMPARE(error, QStringLiteral("Cannot read devkitPro's package list dkp-libs.db"));
        QVERIFY(!QFileInfo::exists(cache->path() + QStringLiteral("/escaped")));
    }

    void install_then_current_then_update()
    {
        const QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        // libnx is in both lists; the processor's list wins, with its prefix.
        TestPackage shadow;
        shadow.name = QStringLiteral("libnx");
        shadow.filename = QStringLiteral("libnx-0.1-1-any.pkg.tar.xz");
        publish(packages, x86_list, {},
                {{QStringLiteral("libnx-0.1-1"), desc(shadow.name, shadow.filename, QString(64, 'a'), "5")}});

        Recorder calls;
        QString error;
        QCOMPARE(fetch(calls, error), root());
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QCOMPARE(read_file(marker()), fingerprint_of(packages).join(QLatin1Char('\n')).toUtf8());
        for (const TestPackage& p : packages) {
            QCOMPARE(read_file(root() + QLatin1Char('/') + p.name + QStringLiteral("/VERSION")),
                     QByteArray("1.0"));
        }
        QCOMPARE(read_file(root() + QStringLiteral("/libnx/current")), QByteArray("1.0"));
        QVERIFY(QFileInfo(root() + QStringLiteral("/libnx/tools")).isSymLink());
        QCOMPARE(requests_below(QStringLiteral("osx/x86_64/libnx-1.0-1-any.pkg.tar.xz")), 1);
        QCOMPARE(requests_below(shadow.filename), 0);
        QCOMPARE(requests_below(QStringLiteral("switch-mesa-1.0-1-any.pkg.tar.xz")), 1);

        // Nothing but the root is left in the cache.
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".tmp")));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".old")));
        QCOMPARE(QDir(cache->path() + QStringLiteral("/downloads"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());

        // Status lines in the order of a full install.
        QStringList expected{QStringLiteral("Downloading ") + base + x86_list,
                             QStringLiteral("Downloading ") + base + QStringLiteral("dkp-libs.db")};
        for (const TestPackage& p : packages) {
            expected.append(QStringLiteral("Downloading ") + base
                            + (p.in_processor_list ? QStringLiteral("osx/x86_64/") : QString()) + p.filename);
            expected.append(QStringLiteral("Unpacking ") + p.filename);
        }
        QCOMPARE(calls.status, expected);

        // Progress runs over the sum of the eight sizes and never backwards.
        qint64 total = 0;
        for (const TestPackage& p : packages)
            total += p.bytes.size();
        qint64 last = -1;
        check_progress(calls, total, last);
        QCOMPARE(last, total);

        // Current: only the lists are fetched again.
        const qsizetype before = package_requests();
        Recorder again;
        QCOMPARE(fetch(again, error), root());
        QCOMPARE(package_requests(), before);
        QCOMPARE(again.status.size(), 2);

        // New file names in the lists: all eight again, the old root replaced.
        const QList<TestPackage> newer = standard_packages(QStringLiteral("2.0"));
        publish(newer);
        QCOMPARE(fetch(again, error), root());
        QCOMPARE(package_requests(), before + 8);
        QCOMPARE(read_file(root() + QStringLiteral("/switch-tools/VERSION")), QByteArray("2.0"));
        QCOMPARE(read_file(marker()), fingerprint_of(newer).join(QLatin1Char('\n')).toUtf8());
    }

    void marker_comparison_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("current");
        QTest::newRow("as written") << "exact" << true;
        QTest::newRow("line end and spaces around") << "padded" << true;
        QTest::newRow("another order") << "reordered" << false;
        QTest::newRow("empty") << "empty" << false;
    }

    void marker_comparison()
    {
        QFETCH(QString, form);
        QFETCH(bool, current);
        const QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        publish(packages);
        QStringList lines = fingerprint_of(packages);
        QByteArray text = lines.join(QLatin1Char('\n')).toUtf8();
        if (form == QStringLiteral("padded")) {
            text = "  \n" + text + "\n \n";
        } else if (form == QStringLiteral("reordered")) {
            lines.swapItemsAt(0, 1);
            text = lines.join(QLatin1Char('\n')).toUtf8();
        } else if (form == QStringLiteral("empty")) {
            text.clear();
        }
        install_old_toolchain(text);

        Recorder calls;
        QString error;
        QCOMPARE(fetch(calls, error), root());
        QCOMPARE(package_requests(), current ? 0 : 8);
        QCOMPARE(QFileInfo::exists(root() + QStringLiteral("/old-file")), current);
    }

    void missing_package_changes_nothing()
    {
        QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        packages.removeAt(6); // switch-mesa
        publish(packages);
        install_old_toolchain("an older toolchain");
        Recorder calls;
        QString error;
        QVERIFY(fetch(calls, error).isEmpty());
        QCOMPARE(error, QStringLiteral("devkitPro's package lists have no switch-mesa."));
        QCOMPARE(package_requests(), 0);
        QCOMPARE(read_file(marker()), QByteArray("an older toolchain"));
        QVERIFY(QFileInfo::exists(root() + QStringLiteral("/old-file")));
    }

    void lists_unavailable_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("installed toolchain used") << true << false;
        QTest::newRow("nothing installed") << false << false;
        QTest::newRow("cancelled, installed") << true << true;
    }

    void lists_unavailable()
    {
        QFETCH(bool, installed);
        QFETCH(bool, cancelled);
        // Nothing published: the lists answer 404.
        if (installed)
            install_old_toolchain("old-1.pkg.tar.xz");
        std::atomic<bool> cancel = cancelled;
        Recorder calls;
        QString error;
        const QString result = fetch(calls, error, &cancel);
        QCOMPARE(requests_below(x86_list), cancelled ? requests_below(x86_list) : 1);
        QCOMPARE(requests_below(QStringLiteral("dkp-libs.db")), 0);
        const QString list_error_prefix = QStringLiteral("Download of devkitPro's package list failed: ");
        if (cancelled) {
            QVERIFY(result.isEmpty());
            QCOMPARE(error, QStringLiteral("Cancelled"));
        } else if (installed) {
            QCOMPARE(result, root());
            QCOMPARE(calls.status.size(), 2);
            QVERIFY2(calls.status[1].startsWith(list_error_prefix), qPrintable(calls.status[1]));
            QVERIFY(calls.status[1].endsWith(
                QStringLiteral("; using the devkitPro packages already downloaded")));
            QVERIFY(QFileInfo::exists(root() + QStringLiteral("/old-file")));
        } else {
            QVERIFY(result.isEmpty());
            QVERIFY2(error.startsWith(list_error_prefix), qPrintable(error));
            QVERIFY(!error.contains(QStringLiteral("already downloaded")));
        }
        QVERIFY(!QFileInfo::exists(cache->path() + QStringLiteral("/downloads/dkp-osx.db")));
    }

    void unreadable_list_falls_back()
    {
        publish(standard_packages(QStringLiteral("1.0")));
        serve(QStringLiteral("dkp-libs.db"), "not a list");
        install_old_toolchain("old-1.pkg.tar.xz");
        Recorder calls;
        QString error;
        QCOMPARE(fetch(calls, error), root());
        QCOMPARE(calls.status.last(), QStringLiteral("Cannot read devkitPro's package list dkp-libs.db; "
                                                     "using the devkitPro packages already downloaded"));
    }

    void arm64_reads_its_own_list()
    {
        const QString arm_list = builder::devkitpro_db_path_for(QStringLiteral("arm64"));
        publish(standard_packages(QStringLiteral("1.0")), arm_list);
        Recorder calls;
        QString error;
        QCOMPARE(fetch(calls, error, nullptr, arm_list), root());
        QCOMPARE(requests_below(QStringLiteral("osx/arm64/libnx-1.0-1-any.pkg.tar.xz")), 1);
        QCOMPARE(requests_below(x86_list), 0);
    }

    void package_failures_keep_the_old_toolchain_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        const QString gcc = QStringLiteral("devkita64-gcc-1.0-1-any.pkg.tar.xz");
        QTest::newRow("digest differs") << "digest"
            << "The download of " + gcc + " is not the expected file (SHA-256 differs). Try again later.";
        QTest::newRow("not an archive") << "junk" << "Cannot unpack " + gcc;
        QTest::newRow("package missing on the server") << "404"
            << "Download of " + gcc + " failed: ";
    }

    void package_failures_keep_the_old_toolchain()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        TestPackage& gcc = packages[1];
        if (kind == QStringLiteral("digest"))
            gcc.listed_sha256 = QString(64, QLatin1Char('0'));
        if (kind == QStringLiteral("junk"))
            gcc.bytes = "no tar at all";
        publish(packages);
        if (kind == QStringLiteral("404"))
            server->set_route(base_path + "osx/x86_64/" + gcc.filename.toUtf8(), Route{404, "gone", true, {}, {}});
        install_old_toolchain("old-1.pkg.tar.xz");
        Recorder calls;
        QString error;
        QVERIFY(fetch(calls, error).isEmpty());
        if (expected.endsWith(QStringLiteral(": ")))
            QVERIFY2(error.startsWith(expected), qPrintable(error));
        else
            QCOMPARE(error, expected);
        QCOMPARE(read_file(marker()), QByteArray("old-1.pkg.tar.xz"));
        QVERIFY(QFileInfo::exists(root() + QStringLiteral("/old-file")));
        QCOMPARE(requests_below(QStringLiteral("osx/x86_64/devkita64-newlib-1.0-1-any.pkg.tar.xz")), 0);
        QVERIFY(!QFileInfo::exists(cache->path() + QStringLiteral("/downloads/") + gcc.filename));
    }

    // CMake's tar mode writes a member wherever its name or a link leads, so
    // these packages must be refused before it sees them.
    void hostile_package_refused_data()
    {
        QTest::addColumn<QJsonArray>("earlier"); // first package's members; empty: the usual ones
        QTest::addColumn<QJsonArray>("members"); // second package's members
        QTest::addColumn<QString>("behind");     // where the others keep their files; empty: opt/devkitpro
        QTest::newRow("climbs out with ..")
            << QJsonArray() << QJsonArray{file_member("opt/devkitpro/x"), file_member("../../escaped")}
            << QString();
        QTest::newRow(".. inside the name")
            << QJsonArray() << QJsonArray{file_member("opt/devkitpro/../../../escaped")} << QString();
        // Somewhere of the test's own, should the refusal ever fail.
        QTest::newRow("absolute name")
            << QJsonArray() << QJsonArray{file_member(work.path() + QStringLiteral("/absolute/escaped"))}
            << QString();
        QTest::newRow("link out of the folder")
            << QJsonArray() << QJsonArray{link_member("opt/devkitpro/l", "../../../escaped")} << QString();
        QTest::newRow("absolute link") << QJsonArray() << QJsonArray{link_member("opt/devkitpro/l", "/tmp")}
            << QString();
        QTest::newRow("link through a link")
            << QJsonArray()
            << QJsonArray{link_member("opt/devkitpro/here", "."), link_member("opt/devkitpro/here/up", "../..")}
            << QString();
        QTest::newRow("file written through a link")
            << QJsonArray()
            << QJsonArray{link_member("opt/devkitpro/up", ".."), file_member("opt/devkitpro/up/escaped")}
            << QString();
        // Each link alone stays inside; b, placed through a, would not.
        QTest::newRow("link placed through an earlier package's link")
            << QJsonArray{file_member("opt/devkitpro/f"), link_member("opt/devkitpro/s/a", "..")}
            << QJsonArray{link_member("opt/devkitpro/s/a/b", ".."), file_member("opt/devkitpro/s/a/b/escaped")}
            << QString();
        QTest::newRow("hard link to a file outside")
            << QJsonArray() << QJsonArray{hardlink_member("opt/devkitpro/h", "../../../escaped")} << QString();
        // A hard link to a link is that link again, at another depth, where
        // the same target climbs higher.
        QTest::newRow("hard link to a link, placed higher")
            << QJsonArray()
            << QJsonArray{link_member("opt/devkitpro/s/l", ".."), hardlink_member("h", "opt/devkitpro/s/l"),
                          file_member("h/escaped")} << QString();
        QTest::newRow("hard link to an earlier package's link")
            << QJsonArray{file_member("opt/devkitpro/f"), link_member("opt/devkitpro/s/top", "..")}
            << QJsonArray{hardlink_member("h", "opt/devkitpro/s/top"), file_member("h/escaped")} << QString();
        // Only opt/devkitpro is kept, and moved into the cache: these stay
        // inside the unpacking folder but, once moved, lead out of the
        // toolchain, to the cache's other tools.
        QTest::newRow("marker's name linked above the kept folder")
            << QJsonArray() << QJsonArray{link_member("opt/devkitpro/.tossvault-packages", "../../escaped")}
            << QString();
        QTest::newRow("marker's name linked to the cached CMake")
            << QJsonArray() << QJsonArray{link_member("opt/devkitpro/.tossvault-packages", "../cmake/bin/cmake")}
            << QString();
        QTest::newRow("link in a sub-folder climbing above the kept folder")
            << QJsonArray() << QJsonArray{link_member("opt/devkitpro/libnx/up", "../../escaped")} << QString();
        QTest::newRow("link to the kept folder's parent")
            << QJsonArray() << QJsonArray{link_member("opt/devkitpro/up", "..")} << QString();
        QTest::newRow("the kept folder itself a link")
            << QJsonArray() << QJsonArray{file_member("opt/elsewhere/f"), link_member("opt/devkitpro", "elsewhere")}
            << QString();
        // A link at a folder above the kept one carries it to where the link
        // leads, and the whole repository puts its files there: no member
        // then lies below a link by name, the compiler's link is judged as
        // outside the kept folder, free to climb to the unpacking folder, and
        // the move would install that folder as the toolchain, its compiler
        // leading to the cached CMake.
        // `link`, named as given, leads to `to`; gcc's files lie behind it,
        // its compiler a link to `climb`.
        const auto behind_link = [](const QString& link, const QString& to, const QString& climb) {
            const QString behind = (to == QStringLiteral(".") ? QString() : to + QLatin1Char('/'))
                + QStringLiteral("devkitpro");
            return QJsonArray{link_member(link, to), file_member(behind + "/devkita64-gcc/VERSION", "1.0"),
                              link_member(behind + "/bin/aarch64-none-elf-gcc", climb)};
        };
        const QString to_cmake = QStringLiteral("../../cmake/bin/cmake");
        QTest::newRow("opt a link to a folder beside it")
            << QJsonArray() << behind_link("opt", "x", to_cmake) << "x/devkitpro";
        QTest::newRow("opt a link to the unpacking folder")
            << QJsonArray() << behind_link("opt", ".", to_cmake) << "devkitpro";
        // Deeper down, a link may climb further: once moved, this one leads
        // to the root of the file system.
        QTest::newRow("opt a link three folders down")
            << QJsonArray() << behind_link("opt", "a/b/c", "../../../../..") << "a/b/c/devkitpro";
        QTest::newRow("opt a link, named ./opt")
            << QJsonArray() << behind_link("./opt", "x", to_cmake) << "x/devkitpro";
        QTest::newRow("opt a link, named opt/")
            << QJsonArray() << behind_link("opt/", "x", to_cmake) << "x/devkitpro";
        QTest::newRow("opt a link listed after the files it carries")
            << QJsonArray()
            << QJsonArray{file_member("x/devkitpro/devkita64-gcc/VERSION", "1.0"),
                          link_member("x/devkitpro/bin/aarch64-none-elf-gcc", "../../cmake/bin/cmake"),
                          link_member("opt", "x")}
            << "x/devkitpro";
        // A hard link to a link unpacks as that link.
        QTest::newRow("opt a hard link to a link")
            << QJsonArray()
            << QJsonArray{link_member("l", "x"), hardlink_member("opt", "l"),
                          file_member("x/devkitpro/devkita64-gcc/VERSION", "1.0"),
                          link_member("x/devkitpro/bin/aarch64-none-elf-gcc", "../../cmake/bin/cmake")}
            << "x/devkitpro";
    }

    void hostile_package_refused()
    {
        QFETCH(QJsonArray, earlier);
        QFETCH(QJsonArray, members);
        QFETCH(QString, behind);
        // A tool of the cache's own beside the toolchain, which a link out of
        // it could reach.
        const QString cached_cmake = cache->path() + QStringLiteral("/tools/cmake/bin/cmake");
        QVERIFY(write_file(cached_cmake, "cached cmake"));
        QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        if (!behind.isEmpty()) {
            packages = packages_holding(packages, [&](const TestPackage& p) {
                return QJsonArray{
                    file_member(QStringLiteral(".PKGINFO"), QStringLiteral("pkgname = ") + p.name),
                    file_member(behind + QLatin1Char('/') + p.name + QStringLiteral("/VERSION"),
                                QStringLiteral("1.0")),
                };
            });
            QVERIFY(!packages.isEmpty());
        }
        QList<QPair<QString, QJsonArray>> archives{{made(QStringLiteral("hostile.tar.xz")), members}};
        if (!earlier.isEmpty())
            archives.append({made(QStringLiteral("earlier.tar.xz")), earlier});
        QVERIFY(fixtures::make_archives(archives));
        TestPackage& gcc = packages[1];
        gcc.bytes = read_file(archives[0].first);
        if (!earlier.isEmpty())
            packages[0].bytes = read_file(archives[1].first);
        publish(packages);
        install_old_toolchain("old-1.pkg.tar.xz");
        const QMap<QString, QByteArray> installed = tree_snapshot(root());
        Recorder calls;
        QString error;
        QVERIFY(fetch(calls, error).isEmpty());
        QCOMPARE(error, QStringLiteral("Cannot unpack ") + gcc.filename
                     + QStringLiteral(": it holds paths that lead outside its folder"));
        QCOMPARE(tree_snapshot(root()), installed);
        QCOMPARE(read_file(marker()), QByteArray("old-1.pkg.tar.xz"));
        QCOMPARE(read_file(cached_cmake), QByteArray("cached cmake"));
        QVERIFY(QFileInfo::exists(root() + QStringLiteral("/old-file")));
        QDirIterator it(cache->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QVERIFY2(!path.contains(QStringLiteral("escaped")), qPrintable(path));
        }
        QVERIFY(!QFileInfo::exists(work.path() + QStringLiteral("/absolute")));
        // Nothing of the refused package reached the unpacking area.
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".tmp/opt/devkitpro/x")));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".tmp/opt/devkitpro/l")));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".tmp/opt/devkitpro/here")));
        for (const char* name : {"opt", "opt/devkitpro", "opt/devkitpro/.tossvault-packages", "opt/devkitpro/up",
                                 "opt/devkitpro/libnx/up"}) {
            const QString path = root() + QStringLiteral(".tmp/") + QLatin1String(name);
            QVERIFY2(!QFileInfo(path).isSymLink(), qPrintable(path));
        }
    }

    // Whatever a package puts at the marker's name inside the kept folder is
    // replaced by the marker, not written through.
    void marker_replaces_what_a_package_put_at_its_name_data()
    {
        QTest::addColumn<QJsonArray>("members"); // added to libnx's
        QTest::addColumn<QString>("untouched");  // a file of the toolchain the member leads to
        QTest::newRow("link to a toolchain file")
            << QJsonArray{link_member("opt/devkitpro/.tossvault-packages", "libnx/VERSION")} << "libnx/VERSION";
        QTest::newRow("hard link to a toolchain file")
            << QJsonArray{hardlink_member("opt/devkitpro/.tossvault-packages", "opt/devkitpro/libnx/VERSION")}
            << "libnx/VERSION";
        QTest::newRow("dangling link")
            << QJsonArray{link_member("opt/devkitpro/.tossvault-packages", "libnx/written")} << "libnx/VERSION";
        QTest::newRow("folder")
            << QJsonArray{file_member("opt/devkitpro/.tossvault-packages/inside", "inside")} << "libnx/VERSION";
        QTest::newRow("file")
            << QJsonArray{file_member("opt/devkitpro/.tossvault-packages", "planted")} << "libnx/VERSION";
    }

    void marker_replaces_what_a_package_put_at_its_name()
    {
        QFETCH(QJsonArray, members);
        QFETCH(QString, untouched);
        const QList<TestPackage> packages =
            packages_holding(standard_packages(QStringLiteral("1.0")), [&](const TestPackage& p) {
                QJsonArray all{
                    file_member(QStringLiteral(".PKGINFO"), QStringLiteral("pkgname = ") + p.name),
                    file_member(QStringLiteral("opt/devkitpro/") + p.name + QStringLiteral("/VERSION"),
                                QStringLiteral("1.0")),
                };
                if (p.name == QStringLiteral("libnx")) {
                    for (const QJsonValue& member : std::as_const(members))
                        all.append(member);
                }
                return all;
            });
        QVERIFY(!packages.isEmpty());
        publish(packages);

        Recorder calls;
        QString error;
        QCOMPARE(fetch(calls, error), root());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QFileInfo info(marker());
        QVERIFY(info.isFile() && !info.isSymLink());
        const QByteArray fingerprint = fingerprint_of(packages).join(QLatin1Char('\n')).toUtf8();
        QCOMPARE(read_file(marker()), fingerprint);
        QCOMPARE(read_file(root() + QLatin1Char('/') + untouched), QByteArray("1.0"));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/libnx/written")));

        // The marker written says the toolchain is current.
        const qsizetype before = package_requests();
        Recorder again;
        QCOMPARE(fetch(again, error), root());
        QCOMPARE(package_requests(), before);
    }

    void failed_move_restores_the_old_toolchain()
    {
        // Packages that hold nothing under opt/devkitpro leave nothing to move.
        const QList<TestPackage> packages = packages_holding(
            standard_packages(QStringLiteral("1.0")),
            [](const TestPackage& p) { return QJsonArray{file_member(QStringLiteral("usr/") + p.name)}; });
        QVERIFY(!packages.isEmpty());
        publish(packages);
        install_old_toolchain("old-1.pkg.tar.xz");
        Recorder calls;
        QString error;
        QVERIFY(fetch(calls, error).isEmpty());
        QCOMPARE(error, QStringLiteral("Cannot move devkitPro into ") + root());
        QCOMPARE(read_file(marker()), QByteArray("old-1.pkg.tar.xz"));
        QCOMPARE(read_file(root() + QStringLiteral("/old-file")), QByteArray("old"));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".old")));
    }

    void progress_is_capped_by_the_listed_sizes()
    {
        QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        // The server sends far more than the list says.
        packages[0].bytes = archive_bytes(
            packages[0].filename,
            QJsonArray{QJsonObject{{"name", "opt/devkitpro/big"}, {"repeat", "0123456789abcdef"}, {"count", 200000}},
                       file_member("opt/devkitpro/devkita64-binutils/VERSION", "1.0")});
        packages[0].csize = QStringLiteral("1000");
        packages[3].csize = QStringLiteral("-77"); // counts as 0
        publish(packages);
        qint64 total = 1000;
        for (qsizetype i = 1; i < packages.size(); ++i) {
            if (i != 3)
                total += packages[i].bytes.size();
        }
        Recorder calls;
        QString error;
        QCOMPARE(fetch(calls, error), root());
        qint64 last = -1;
        check_progress(calls, total, last);
        QCOMPARE(last, total);
    }

    // Sizes at the 64-bit limit would overflow the sums of the progress;
    // they count as the largest size instead.
    void listed_sizes_at_the_limit_keep_the_sums_in_range()
    {
        QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        for (TestPackage& p : packages)
            p.csize = QString::number(std::numeric_limits<qint64>::max());
        publish(packages);
        Recorder calls;
        QString error;
        QCOMPARE(fetch(calls, error), root());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        qint64 last = -1;
        check_progress(calls, 8 * (std::numeric_limits<qint64>::max() / 16), last);
        QVERIFY(last > 0);
    }

    // Real packages hold hard links and links that climb within their own
    // folder; the check that refuses hostile members must let them through,
    // whichever tool made the archive.
    void packages_with_inside_links_unpack_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::newRow("GNU tar") << "gnu-tar";
        QTest::newRow("GNU tar, pax format") << "gnu-tar-pax";
        QTest::newRow("GNU tar, names below ./") << "gnu-tar-dot";
        QTest::newRow("Python tarfile") << "tarfile";
    }

    void packages_with_inside_links_unpack()
    {
        QFETCH(QString, writer);
        const QString d = QStringLiteral("opt/devkitpro/");
        const QJsonArray members{
            file_member(QStringLiteral(".PKGINFO"), QStringLiteral("pkgname = libnx")),
            file_member(d + QStringLiteral("libnx/VERSION"), QStringLiteral("1.0")),
            // Second names of one file: in another sub-folder, and beside it.
            file_member(d + QStringLiteral("libnx/lib/libnx.a"), QStringLiteral("libnx archive")),
            hardlink_member(d + QStringLiteral("portlibs/switch/lib/libnx.a"),
                            d + QStringLiteral("libnx/lib/libnx.a")),
            file_member(d + QStringLiteral("tools/bin/elf2nro"), QStringLiteral("elf2nro")),
            hardlink_member(d + QStringLiteral("tools/bin/elf2kip"), d + QStringLiteral("tools/bin/elf2nro")),
            // Links that climb, but no higher than the package's own folder.
            file_member(d + QStringLiteral("libnx/a/c/file"), QStringLiteral("climbed to")),
            link_member(d + QStringLiteral("libnx/a/b/link"), QStringLiteral("../c/file")),
            link_member(d + QStringLiteral("libnx/bin/elf2nro"), QStringLiteral("../../tools/bin/elf2nro")),
            file_member(d + QStringLiteral("libnx/include/switch.h"), QStringLiteral("switch header")),
            link_member(d + QStringLiteral("portlibs/switch/include/nx"),
                        QStringLiteral("../../../libnx/include")),
            link_member(d + QStringLiteral("libnx/lib/libnx.so"), QStringLiteral("./libnx.so.4")),
            file_member(d + QStringLiteral("libnx/lib/libnx.so.4"), QStringLiteral("shared libnx")),
        };
        QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        TestPackage& libnx = packages[3];
        const QString archive = made(writer + QLatin1Char('-') + libnx.filename);
        QVERIFY(make_tree_archive(writer, archive, members));
        libnx.bytes = read_file(archive);
        publish(packages);

        Recorder calls;
        QString error;
        const QString installed = fetch(calls, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(installed, root());
        QCOMPARE(read_file(marker()), fingerprint_of(packages).join(QLatin1Char('\n')).toUtf8());
        for (const TestPackage& p : std::as_const(packages)) {
            QCOMPARE(read_file(root() + QLatin1Char('/') + p.name + QStringLiteral("/VERSION")),
                     QByteArray("1.0"));
        }

        const QString r = root() + QLatin1Char('/');
        // Each hard link is a second name of the one file it names.
        const QList<QPair<QString, QString>> hard_links{
            {QStringLiteral("portlibs/switch/lib/libnx.a"), QStringLiteral("libnx/lib/libnx.a")},
            {QStringLiteral("tools/bin/elf2kip"), QStringLiteral("tools/bin/elf2nro")},
        };
        for (const auto& [name, target] : hard_links) {
            QVERIFY2(same_file(r + name, r + target), qPrintable(name));
            QCOMPARE(read_file(r + name), read_file(r + target));
            QVERIFY(!read_file(r + name).isEmpty());
        }
        // Each link is still a link, and what is read through it is the file
        // it names inside the root.
        struct Through {
            QString link;
            QString path; // read through the link
            QByteArray content;
        };
        const QList<Through> links{
            {QStringLiteral("libnx/a/b/link"), QStringLiteral("libnx/a/b/link"), "climbed to"},
            {QStringLiteral("libnx/bin/elf2nro"), QStringLiteral("libnx/bin/elf2nro"), "elf2nro"},
            {QStringLiteral("libnx/lib/libnx.so"), QStringLiteral("libnx/lib/libnx.so"), "shared libnx"},
            {QStringLiteral("portlibs/switch/include/nx"), QStringLiteral("portlibs/switch/include/nx/switch.h"),
             "switch header"},
        };
        const QString canonical_root = QFileInfo(root()).canonicalFilePath() + QLatin1Char('/');
        for (const Through& t : links) {
            QVERIFY2(QFileInfo(r + t.link).isSymLink(), qPrintable(t.link));
            QVERIFY2(QFileInfo(r + t.path).canonicalFilePath().startsWith(canonical_root), qPrintable(t.path));
            QCOMPARE(read_file(r + t.path), t.content);
        }
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".tmp")));
    }
    // A cancel while a package arrives ends the call before the old
    // toolchain is touched: the old root and its marker stay as they were,
    // and the partial download goes.
    void cancel_during_a_package_download_data()
    {
        QTest::addColumn<bool>("as_bytes_arrive"); // else from the test's thread, as the window does
        QTest::newRow("flag set as the bytes arrive") << true;
        QTest::newRow("flag set from another thread while the server stalls") << false;
    }

    void cancel_during_a_package_download()
    {
        QFETCH(bool, as_bytes_arrive);
        const QList<TestPackage> packages = standard_packages(QStringLiteral("1.0"));
        publish(packages);
        // The fourth package's server sends its bytes and then holds the
        // connection open, so the download is under way but never ends.
        const TestPackage& stalled = packages[3];
        const QByteArray stalled_path = base_path + "osx/x86_64/" + stalled.filename.toUtf8();
        Route stalling;
        stalling.body = stalled.bytes;
        stalling.stall = Route::Stall::after_body;
        server->set_route(stalled_path, stalling);
        const QString stalled_url = server->url(QString::fromUtf8(stalled_path));

        QVERIFY(write_file(root() + QStringLiteral("/devkitA64/bin/aarch64-none-elf-gcc"), "old compiler"));
        QVERIFY(write_file(root() + QStringLiteral("/libnx/include/switch.h"), "old header"));
        install_old_toolchain("old-1.pkg.tar.xz");
        const QMap<QString, QByteArray> before = tree_snapshot(root());
        QVERIFY(before.contains(QStringLiteral(".tossvault-packages")));

        std::atomic<bool> cancel = false;
        std::atomic<bool> stalled_started = false;
        std::atomic<int> stalled_progress = 0;
        std::atomic<bool> finished = false;
        Recorder calls; // touched by the worker only until it has ended
        builder::FetchContext ctx = calls.context(&cancel);
        const auto record_status = ctx.status;
        ctx.status = [&](const QString& line) {
            record_status(line);
            if (line == QStringLiteral("Downloading ") + stalled_url)
                stalled_started = true;
        };
        const auto record_progress = ctx.progress;
        ctx.progress = [&](qint64 received, qint64 total) {
            record_progress(received, total);
            if (!stalled_started)
                return;
            ++stalled_progress;
            if (as_bytes_arrive)
                cancel = true;
        };
        QString result;
        QString error;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            result = builder::fetch_devkitpro_from(base, x86_list, cmake, ctx, error);
            finished = true;
        }));
        // Should the cancel go unnoticed, the stalled package is answered
        // after all, so the worker ends and the test fails instead of hanging.
        const auto release = qScopeGuard([&] {
            if (!finished) {
                Route answer;
                answer.body = stalled.bytes;
                server->set_route(stalled_path, answer);
                server->drop_connections();
            }
            // A thread destroyed while it runs would take the whole test
            // program down without a word.
            QElapsedTimer waited;
            waited.start();
            if (!worker->wait(QDeadlineTimer(60'000)))
                qFatal("the devkitPro worker had not ended after %lld ms", qint64(waited.elapsed()));
        });
        worker->start();

        QTRY_VERIFY_WITH_TIMEOUT(stalled_progress > 0 || finished, 60'000);
        QVERIFY2(stalled_progress > 0, qPrintable(error));
        if (!as_bytes_arrive)
            cancel = true;
        QElapsedTimer cancelled;
        cancelled.start();
        QVERIFY2(worker->wait(QDeadlineTimer(60'000)),
                 qPrintable(QStringLiteral("the cancel was not noticed after %1 ms").arg(cancelled.elapsed())));

        QVERIFY(result.isEmpty());
        QCOMPARE(error, QStringLiteral("Cancelled"));
        QVERIFY(!calls.status.contains(QStringLiteral("Unpacking ") + stalled.filename));
        for (const TestPackage& p : packages.mid(4)) {
            QCOMPARE(requests_below((p.in_processor_list ? QStringLiteral("osx/x86_64/") : QString())
                                    + p.filename),
                     0);
        }
        QCOMPARE(tree_snapshot(root()), before);
        QCOMPARE(read_file(marker()), QByteArray("old-1.pkg.tar.xz"));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".old")));
        // Neither the partial package nor a list stays in the downloads.
        QCOMPARE(QDir(cache->path() + QStringLiteral("/downloads"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList());

        // What the cancel left behind does not stand in the way of the next call.
        serve(QStringLiteral("osx/x86_64/") + stalled.filename, stalled.bytes);
        Recorder again;
        QString again_error;
        const QString installed = fetch(again, again_error);
        QVERIFY2(again_error.isEmpty(), qPrintable(again_error));
        QCOMPARE(installed, root());
        QCOMPARE(read_file(marker()), fingerprint_of(packages).join(QLatin1Char('\n')).toUtf8());
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/old-file")));
        QVERIFY(!QFileInfo::exists(root() + QStringLiteral(".tmp")));
    }
};

QTEST_GUILESS_MAIN(TestDevkitpro)
#include "test_devkitpro.moc"
