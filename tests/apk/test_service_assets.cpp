// Extraction of the service assets from a folder or a ZIP archive, and the
// destinations it must never delete.
#include "apk/service_assets.h"

#include "support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <string>

namespace {

using test_support::file_bytes;
using test_support::fs_path;
using test_support::tree;

// Parent folders are created first. It returns true only if the file opens and every byte is
// written.
bool write_bytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The result of one extraction: whether it succeeded and the error text it produced.
struct Outcome {
    bool ok = false;
    QString error;
};

Outcome extract(const QString &src, const QString &dest)
{
    // The error starts as "untouched" so a test can tell whether the call wrote to it; successful
    // runs expect it unchanged.
    std::string error = "untouched";
    const bool ok = apk::extract_assets_service(fs_path(src), fs_path(dest), error);
    return {ok, QString::fromStdString(error)};
}

} // namespace

class TestServiceAssets : public QObject {
    Q_OBJECT

    QTemporaryDir fixtures;
    // HOME as it was before the tests. Several tests change it, and cleanup restores it after each
    // test function.
    QByteArray saved_home;

    QString fixture(const QString &name) const { return fixtures.filePath(name); }

    // What extracting tree/x gives: everything from the level of the service
    // folders down, except the ".7z" files at that level.
    QMap<QString, QByteArray> expected_service_files() const
    {
        // Keys are paths relative to the destination. A nested inner.7z and a file whose whole
        // name is ".7z" are both expected to be kept.
        QMap<QString, QByteArray> files;
        for (const QString &name : QStringList{"16000hz-16bit-mono/a.wav", "16000hz-16bit-mono/inner.7z",
                                    "images/android/b.png", "images/android/sub/c.png", "readme.txt",
                                    ".7z", "notes/n.txt"})
            files.insert(name, file_bytes(fixture("tree/x/assets/" + name)));
        return files;
    }

private slots:
    void initTestCase();
    void cleanup();
    void from_an_info_zip_archive();
    void from_a_folder_data();
    void from_a_folder();
    void prefix_rules_data();
    void prefix_rules();
    void failures_data();
    void failures();
    void unreadable_file_in_a_folder();
    void unwritable_destination();
    void protected_destinations_are_kept_data();
    void protected_destinations_are_kept();
    void a_link_as_destination_is_replaced();
    void protected_destination_rule_data();
    void protected_destination_rule();
};

void TestServiceAssets::initTestCase()
{
    QVERIFY(fixtures.isValid());
    const test_support::Run made = test_support::run_fixture_script("make_service_assets.py", {fixtures.path()});
    QVERIFY2(made.code == 0, made.output.constData());
    saved_home = qgetenv("HOME");
}

void TestServiceAssets::cleanup()
{
    qputenv("HOME", saved_home);
}

void TestServiceAssets::from_an_info_zip_archive()
{
    QTemporaryDir work;
    const QString dest = work.filePath("service");
    // A leftover file from an earlier run, which must be gone afterwards because the expected tree
    // lacks it.
    QVERIFY(write_bytes(dest + "/old/stale.txt", "from an earlier run"));

    const Outcome outcome = extract(fixture("assets.zip"), dest);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    // A successful run leaves the error text as it was set.
    QCOMPARE(outcome.error, QString("untouched"));
    QCOMPARE(tree(dest), expected_service_files());
}

void TestServiceAssets::from_a_folder_data()
{
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("prefix"); // of the expected files kept, empty for all

    // Every spelling of the same source, with or without a trailing separator or . and .. parts,
    // must give the same files.
    QTest::newRow("the folder above") << "tree/x" << QString();
    QTest::newRow("trailing separator") << "tree/x/" << QString();
    QTest::newRow("the level itself") << "tree/x/assets" << QString();
    QTest::newRow("dot and dot-dot") << "tree/./x/assets/../assets" << QString();
    // The service folder itself: its name begins every item, prefix empty.
    QTest::newRow("a service folder") << "tree/x/assets/16000hz-16bit-mono" << "16000hz-16bit-mono/";
}

void TestServiceAssets::from_a_folder()
{
    QFETCH(QString, src);
    QFETCH(QString, prefix);

    QTemporaryDir work;
    const QString dest = work.filePath("service");
    const Outcome outcome = extract(fixture(src), dest);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));

    QMap<QString, QByteArray> expected = expected_service_files();
    // Only expected files whose path starts with prefix stay; an empty prefix keeps them all.
    expected.removeIf([&](auto it) { return !it.key().startsWith(prefix); });
    QCOMPARE(tree(dest), expected);
    // The source is untouched.
    QCOMPARE(tree(fixture("tree")).size(), 9);
}

void TestServiceAssets::prefix_rules_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QStringList>("files"); // NAME=CONTENT

    // When several prefixes could match, the first match decides, so later ones are skipped.
    QTest::newRow("first match decides, later prefixes are skipped")
        << "order.zip" << QStringList{"images/android/p.png=p\n", "readme.txt=readme\n"};
    // Service folders at the top of the archive. A.7z inside one of them and a file named just
    // ".7z" are kept.
    QTest::newRow("service folders at the top")
        << "top-level.zip"
        << QStringList{"16000hz-16bit-mono/a.wav=a\n", "16000hz-16bit-mono/a.7z=inside\n", ".7z=named .7z\n",
                       "top.txt=top\n"};
}

void TestServiceAssets::prefix_rules()
{
    QFETCH(QString, archive);
    QFETCH(QStringList, files);

    QTemporaryDir work;
    const QString dest = work.filePath("service");
    const Outcome outcome = extract(fixture(archive), dest);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QMap<QString, QByteArray> expected;
    for (const QString &file : files)
        expected.insert(file.section('=', 0, 0), file.section('=', 1).toUtf8());
    QCOMPARE(tree(dest), expected);
}

void TestServiceAssets::failures_data()
{
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("error"); // %1 stands for src as passed in
    QTest::addColumn<QStringList>("written");

    // The archive has names close to the service folders but none that match.
    QTest::newRow("no service folder") << "near-miss.zip" << "no 16000hz-16bit-mono/ or images/android/ in %1"
                                       << QStringList();
    QTest::newRow("folder without them") << "tree/x/assets/notes"
                                         << "no 16000hz-16bit-mono/ or images/android/ in %1" << QStringList();
    QTest::newRow("missing source") << "no-such-file.zip" << "cannot open %1" << QStringList();
    QTest::newRow("not an archive") << "not-a-zip.bin" << "%1 is not a zip archive" << QStringList();
    // p.png is written before the unsafe name is reached, so earlier entries stay while the
    // traversal target is never created.
    QTest::newRow("unsafe name") << "hostile.zip" << "unsafe file name: data/../evil.txt"
                                 << QStringList{"images/android/p.png"};
    // The outer message names the entry, and the reader's own message follows it.
    QTest::newRow("damaged entry")
        << "damaged.zip"
        << "cannot read data/images/android/p.png: checksum mismatch in data/images/android/p.png"
        << QStringList();
}

void TestServiceAssets::failures()
{
    QFETCH(QString, src);
    QFETCH(QString, error);
    QFETCH(QStringList, written);

    QTemporaryDir work;
    const QString dest = work.filePath("service");
    // stale.txt appears in no row's list, so it must be absent after every failure.
    QVERIFY(write_bytes(dest + "/stale.txt", "removed first, whatever follows"));

    const Outcome outcome = extract(fixture(src), dest);
    QVERIFY(!outcome.ok);
    // The expected text gets the full fixture path in place of %1.
    QCOMPARE(outcome.error, error.contains("%1") ? error.arg(fixture(src)) : error);
    QCOMPARE(tree(dest).keys(), written);
    // The target that the ".." in the hostile name points at, outside the destination.
    QVERIFY(!QFileInfo::exists(work.filePath("evil.txt")));
}

void TestServiceAssets::unreadable_file_in_a_folder()
{
    // Running as root, no permission keeps a file from being read; a kernel
    // file that fails every read does.
    QTemporaryDir work;
    QVERIFY(write_bytes(work.filePath("src/data/images/android/a.png"), "a"));
    QVERIFY(QFile::link("/proc/self/mem", work.filePath("src/data/images/android/mem.png")));
    const Outcome outcome = extract(work.filePath("src"), work.filePath("service"));
    QVERIFY(!outcome.ok);
    // The message names the file starting from the source folder's own name, not by its full path.
    QCOMPARE(outcome.error, QString("cannot read src/data/images/android/mem.png"));
}

void TestServiceAssets::unwritable_destination()
{
    QTemporaryDir work;
    // A plain file stands where a parent folder of the destination must go, so no folder can be
    // created there.
    QVERIFY(write_bytes(work.filePath("file"), "a file, not a folder"));
    const QString dest = work.filePath("file/service");
    const Outcome outcome = extract(fixture("order.zip"), dest);
    QVERIFY(!outcome.ok);
    // The error names the first file that the extraction tried to write.
    QCOMPARE(outcome.error, "cannot write " + dest + "/images/android/p.png");
    // The file that was in the way keeps its contents.
    QCOMPARE(file_bytes(work.filePath("file")), QByteArray("a file, not a folder"));
}

void TestServiceAssets::protected_destinations_are_kept_data()
{
    QTest::addColumn<QString>("src");  // relative to the work folder
    QTest::addColumn<QString>("dest"); // relative to the work folder

    // Each row names home, the source or a folder above either, reached directly, through a link
    // or through dot-dot. Every row must be refused.
    QTest::newRow("the home folder") << "source" << "home/user";
    QTest::newRow("above the home folder") << "source" << "home";
    QTest::newRow("home through a link") << "source" << "link-to-home-parent/user";
    QTest::newRow("home with dot-dot") << "source" << "home/user/games/..";
    QTest::newRow("the source folder") << "source" << "source";
    QTest::newRow("above the source folder") << "source/x/assets" << "source";
    QTest::newRow("the source folder, trailing separator") << "source" << "source/";
    QTest::newRow("a link to the source folder, trailing separator") << "source" << "link-to-source/";
    QTest::newRow("the source archive") << "source.zip" << "source.zip";
    QTest::newRow("the folder of the source archive") << "archives/source.zip" << "archives";
}

void TestServiceAssets::protected_destinations_are_kept()
{
    QFETCH(QString, src);
    QFETCH(QString, dest);

    QTemporaryDir work;
    QDir root(work.path());
    QVERIFY(write_bytes(root.filePath("home/user/.profile"), "precious"));
    QVERIFY(QFile::link(root.filePath("home"), root.filePath("link-to-home-parent")));
    // HOME points into the work folder; cleanup restores the real value.
    qputenv("HOME", QFile::encodeName(root.filePath("home/user")));
    QVERIFY(QDir().mkpath(root.filePath("source")));
    QVERIFY(QFile::copy(fixture("assets.zip"), root.filePath("source.zip")));
    QVERIFY(QDir().mkpath(root.filePath("archives")));
    QVERIFY(QFile::copy(fixture("assets.zip"), root.filePath("archives/source.zip")));
    const test_support::Run copy = test_support::run("cp", {"-r", fixture("tree/x"), root.filePath("source/x")});
    QVERIFY2(copy.code == 0, copy.output.constData());
    QVERIFY(QFile::link(root.filePath("source"), root.filePath("link-to-source")));
    const QMap<QString, QByteArray> before = tree(work.path());
    // The count is the .profile, the two archive copies and the nine files of the copied tree.
    QCOMPARE(before.size(), 1 + 2 + 9);

    const Outcome outcome = extract(root.filePath(src), root.filePath(dest));
    QVERIFY(!outcome.ok);
    // The message gives the destination as it was passed in, not resolved.
    QCOMPARE(outcome.error, "refusing to delete " + root.filePath(dest));
    // A refusal must leave every file in the work folder as it was.
    QCOMPARE(tree(work.path()), before);
}

void TestServiceAssets::a_link_as_destination_is_replaced()
{
    // Deleting a link leaves its target alone, so a link to the source is
    // an ordinary destination: it becomes a folder of its own.
    QTemporaryDir work;
    const QString source = work.filePath("source.zip");
    const QString link = work.filePath("link");
    QVERIFY(QFile::copy(fixture("order.zip"), source));
    QVERIFY(QFile::link(source, link));
    // The destination is a link to the source archive itself.
    const Outcome outcome = extract(source, link);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QVERIFY(QFileInfo(link).isDir() && !QFileInfo(link).isSymLink());
    QCOMPARE(tree(link).keys(), QStringList({"images/android/p.png", "readme.txt"}));
    // The archive the link pointed at is unchanged.
    QCOMPARE(file_bytes(source), file_bytes(fixture("order.zip")));
}

void TestServiceAssets::protected_destination_rule_data()
{
    QTest::addColumn<QString>("dest");
    QTest::addColumn<bool>("protect");

    // Only the rule is asked here: a broken rule must not get to run the
    // extraction on these.
    QTest::newRow("root") << "/" << true;
    QTest::newRow("root twice") << "//" << true;
    QTest::newRow("root through dot-dot") << "/.." << true;
    // Resolves to a folder above the work folder.
    QTest::newRow("a folder's parent's parent") << "%1/../.." << true;
    QTest::newRow("empty path") << "" << true;
    QTest::newRow("home") << "%1/home" << true;
    QTest::newRow("a fresh folder") << "%1/service" << false;
    QTest::newRow("a folder in home") << "%1/home/games" << false;
    // A folder inside the source is not protected, although the source itself and the folders
    // above it are.
    QTest::newRow("a folder in the source") << "%1/source/out" << false;
    // The name starts with the source's name but is not inside it, so paths must be compared by
    // component.
    QTest::newRow("a sibling named like the source") << "%1/source2" << false;
}

void TestServiceAssets::protected_destination_rule()
{
    QFETCH(QString, dest);
    QFETCH(bool, protect);

    QTemporaryDir work;
    QVERIFY(QDir().mkpath(work.filePath("home")));
    QVERIFY(QDir().mkpath(work.filePath("source")));
    qputenv("HOME", QFile::encodeName(work.filePath("home")));
    // %1 stands for the work folder's path.
    const QString path = dest.contains("%1") ? dest.arg(work.path()) : dest;
    QCOMPARE(apk::is_protected_destination(fs_path(path), fs_path(work.filePath("source"))), protect);
}

QTEST_GUILESS_MAIN(TestServiceAssets)
#include "test_service_assets.moc"
