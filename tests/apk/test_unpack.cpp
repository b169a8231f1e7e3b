// Unpacking ZIP archives into a folder: hostile archives made with Python's
// zipfile, real ones made with Info-ZIP zip and compared with what unzip makes.

#include "apk/unpack.h"
#include "apk/zip_reader.h"

#include "support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

using test_support::Run;
using test_support::run;
using test_support::fs_path;
using test_support::from_fs_path;

// Reads the whole file as raw bytes, with no newline translation, so the comparisons below see
// exactly what was written.
std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a symlink's own mode, not its target's. The failure value 0xFFFF can never equal a
// mode masked with 07777, whose largest value is 0xFFF, so a missing path fails every comparison.
unsigned permissions_of(const fs::path &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 07777;
}

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The result of one unpack: whether it succeeded, the error text it left, and every (done, total)
// progress report in the order it arrived.
struct Outcome {
    bool ok = false;
    std::string error;
    Calls calls;
};

// A failed open gives ok false, no progress calls, and the reader's error behind "open failed: ".
// Otherwise apk::unpack runs with a callback that records each progress pair.
Outcome unpack_archive(const QString &archive, const QString &dest)
{
    apk::ZipReader reader;
    Outcome outcome;
    if (!reader.open(fs_path(archive))) {
        outcome.error = "open failed: " + reader.error;
        return outcome;
    }
    outcome.ok = apk::unpack(reader, fs_path(dest), outcome.error,
                             [&](std::uint64_t done, std::uint64_t total) { outcome.calls.emplace_back(done, total); });
    return outcome;
}

// The progress reports expected when unpack finishes `count` entries out of `total`. For example,
// first_calls(2, 3) gives (1,3),(2,3). A count of 0 gives an empty list, which means no entry was
// finished before the failure.
Calls first_calls(std::uint64_t count, std::uint64_t total)
{
    Calls calls;
    for (std::uint64_t i = 1; i <= count; ++i)
        calls.emplace_back(i, total);
    return calls;
}

} // namespace

// All generated archives live in one fixtures folder for the whole run. Each test unpacks into its
// own QTemporaryDir, so tests cannot see each other's output.
class TestUnpack : public QObject {
    Q_OBJECT

    QTemporaryDir fixtures;
    // The folder where the fixture script writes the archives; archive() turns a bare name into
    // the path of its .zip file.
    QString zips;

    QString archive(const QString &name) const { return zips + '/' + name + ".zip"; }

    // Where every link below `dest` really leads, by coreutils' realpath,
    // which follows the links and takes missing parts by name.
    void check_links_stay_inside(const QString &dest)
    {
        // If unpack failed before it created the destination, there is nothing to check.
        if (!QFileInfo::exists(dest))
            return;
        QStringList links;
        for (const auto &item : fs::recursive_directory_iterator(fs_path(dest))) {
            if (item.is_symlink())
                links << from_fs_path(item.path());
        }
        // Called with no paths, realpath would fail the exit code check, so a tree without links
        // stops here.
        if (links.isEmpty())
            return;
        // "--" stops a link name that begins with '-' from being read as an option. realpath
        // prints one line per path, in order, so targets[i] belongs to links[i].
        const Run resolved = run("realpath", QStringList{"-m", "--"} + links);
        QCOMPARE(resolved.code, 0);
        // The root is resolved too, so the prefix test compares resolved paths on both sides even
        // if the temporary folder lies behind a link.
        const QString root = QFileInfo(dest).canonicalFilePath();
        const QStringList targets = QString::fromUtf8(resolved.output).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(targets.size(), links.size());
        for (qsizetype i = 0; i < links.size(); ++i) {
            // Appending '/' keeps a sibling such as "dest2" from passing as a path inside "dest".
            QVERIFY2(targets[i] == root || targets[i].startsWith(root + '/'),
                     qPrintable(links[i] + " leads to " + targets[i]));
        }
    }

private slots:
    // A fixed umask makes the modes of created files predictable; applies_modes changes it only
    // around its own unpack. The script also gets "outside-never-used", a path that archives with
    // absolute names point into; the tests check that it never appears.
    void initTestCase()
    {
        ::umask(022);
        QVERIFY(fixtures.isValid());
        zips = fixtures.filePath("zips");
        const Run made = test_support::run_fixture_script("hostile_zips.py",
                                                          {zips, fixtures.filePath("outside-never-used")});
        QVERIFY2(made.code == 0, made.output.constData());
    }

    void refuses_hostile_archives_data()
    {
        // entries_done is the number of progress reports made before the failure. entries is the
        // total given with them.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("error");   // %1 stands for the destination
        QTest::addColumn<int>("entries_done");
        QTest::addColumn<int>("entries");

        // The first entry is unpacked and reported as (1,2), then "../x" is refused.
        QTest::newRow("parent folder") << "parent" << QByteArray("unsafe name in archive: ../x") << 1 << 2;
        QTest::newRow("climbing out") << "climbing" << QByteArray("unsafe name in archive: a/../../x") << 0 << 1;
        QTest::newRow("empty name") << "empty_name" << QByteArray("unsafe name in archive: ") << 0 << 1;
        // The length is given explicitly because the literal holds a NUL, which would otherwise
        // end the array. The prefix "unsafe name in archive: " is 24 bytes, then "evil", the NUL
        // and ".txt" make 24 + 4 + 1 + 4 = 33.
        QTest::newRow("NUL in name") << "nul" << QByteArray("unsafe name in archive: evil\0.txt", 33) << 1 << 2;
        QTest::newRow("link to parent") << "link_up" << QByteArray("unsafe link in archive: a") << 0 << 1;
        QTest::newRow("link to absolute path") << "link_absolute" << QByteArray("unsafe link in archive: l") << 0 << 1;
        QTest::newRow("chain of links") << "link_chain" << QByteArray("unsafe link in archive: d/a/b") << 2 << 3;
        // Both entries are reported done before the failure, so the check that refuses l runs only
        // after the last entry is out.
        QTest::newRow("link escaping through a later link")
            << "link_later_escape" << QByteArray("unsafe link in archive: l") << 2 << 2;
        QTest::newRow("file through links") << "file_through_link" << QByteArray("unsafe name in archive: l/x") << 2
                                            << 3;
        // The "%1" rows show that write failures give the full destination path in the message.
        QTest::newRow("file where a folder must go")
            << "file_under_file" << QByteArray("cannot write %1/f/x") << 1 << 2;
        QTest::newRow("folder entry where a file is")
            << "folder_under_file" << QByteArray("cannot write %1/f/x") << 2 << 3;
        QTest::newRow("link where a folder must go")
            << "link_under_file" << QByteArray("cannot create %1/f/l: Not a directory") << 1 << 2;
        QTest::newRow("damaged entry") << "bad_checksum" << QByteArray("checksum mismatch in broken") << 1 << 2;
    }

    void refuses_hostile_archives()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, error);
        QFETCH(int, entries_done);
        QFETCH(int, entries);

        QTemporaryDir work;
        const QString dest = work.filePath("dest");
        const Outcome outcome = unpack_archive(archive(name), dest);

        QVERIFY(!outcome.ok);
        // replace changes the fetched copy in place. QFile::encodeName gives the path in the local
        // 8-bit encoding, which matches the bytes of the std::string error.
        QCOMPARE(QByteArray::fromStdString(outcome.error), error.replace("%1", QFile::encodeName(dest)));
        QCOMPARE(outcome.calls, first_calls(entries_done, entries));
        // Nothing beside the destination, nothing in the folder that the
        // absolute names point to.
        QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QFileInfo::exists(dest) ? QStringList{"dest"} : QStringList{});
        // Even a refused archive must not create the folder that its absolute names point into.
        QVERIFY(!QFileInfo::exists(fixtures.filePath("outside-never-used")));
        check_links_stay_inside(dest);
    }

    void refuses_absolute_name()
    {
        QTemporaryDir work;
        const Outcome outcome = unpack_archive(archive("absolute"), work.filePath("dest"));
        QVERIFY(!outcome.ok);
        // An absolute name is quoted unchanged in the error. The archive names a path inside
        // "outside-never-used", which must still not exist afterwards.
        QCOMPARE(outcome.error, "unsafe name in archive: " + fs_path(fixtures.filePath("outside-never-used/abs")).string());
        QVERIFY(!QFileInfo::exists(fixtures.filePath("outside-never-used")));
    }

    void removes_link_made_unsafe_later()
    {
        QTemporaryDir work;
        const QString dest = work.filePath("dest");
        // Unpacking fails on this archive, as in the data row, but a failure must not leave behind
        // the link that was found unsafe.
        const Outcome outcome = unpack_archive(archive("link_later_escape"), dest);
        QVERIFY(!outcome.ok);
        // symlink_status does not follow links, so this passes only if l is no longer a link. The
        // link n, which points to ".", is kept.
        QVERIFY(!fs::is_symlink(fs::symlink_status(fs_path(dest + "/l"))));
        QCOMPARE(fs::read_symlink(fs_path(dest + "/n")), fs::path("."));
    }

    void refuses_writing_through_existing_link_data()
    {
        QTest::addColumn<QString>("folder"); // the destination as passed, below the work folder
        QTest::newRow("plain path") << "dest";
        // The kernel creates "missing" and climbs back out of it; the check
        // must still see the link behind it.
        QTest::newRow("through a missing folder and ..") << "missing/../dest";
    }

    // A link to "elsewhere" already sits inside the destination, and the archive writes l/x. That
    // write must be refused, and "elsewhere" must stay empty.
    void refuses_writing_through_existing_link()
    {
        QFETCH(QString, folder);
        QTemporaryDir work;
        const QString dest = work.filePath("dest");
        const QString elsewhere = work.filePath("elsewhere");
        QVERIFY(QDir().mkpath(dest));
        QVERIFY(QDir().mkpath(elsewhere));
        // The link is made before unpacking, so unpack finds it already on disk rather than making
        // it from the archive.
        fs::create_directory_symlink(fs_path(elsewhere), fs_path(dest + "/l"));

        const Outcome outcome = unpack_archive(archive("into_l"), work.filePath(folder));
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, std::string("unsafe name in archive: l/x"));
        QVERIFY(QDir(elsewhere).isEmpty());
    }

    void unpacks_empty_archive()
    {
        QTemporaryDir work;
        const QString dest = work.filePath("dest");
        // The sentinel shows that a successful unpack leaves the error string as it was.
        std::string error = "untouched";
        apk::ZipReader reader;
        QVERIFY(reader.open(fs_path(archive("empty"))));
        bool called = false;
        // An empty archive succeeds without a single progress call, and the destination is never
        // created.
        QVERIFY(apk::unpack(reader, fs_path(dest), error, [&](std::uint64_t, std::uint64_t) { called = true; }));
        QVERIFY(!called);
        QCOMPARE(error, std::string("untouched"));
        QVERIFY(!QFileInfo::exists(dest));
    }

    void unpacks_safe_archive()
    {
        QTemporaryDir work;
        // Two missing levels show that unpack creates the parents of the destination.
        const QString dest = work.filePath("new/dest");
        const Outcome outcome = unpack_archive(archive("safe"), dest);
        QVERIFY2(outcome.ok, outcome.error.c_str());
        // Nine entries give nine reports, ending with (9,9).
        QCOMPARE(outcome.calls, first_calls(9, 9));

        const fs::path root = fs_path(dest);
        QCOMPARE(read_text(root / "bin/tool"), std::string("#!/bin/sh\n"));
        QCOMPARE(permissions_of(root / "bin/tool"), 0755u);
        // lib/libz.so stays a relative link. read_text follows it, so the 100 'z' bytes come from
        // libz.so.1.
        QCOMPARE(fs::read_symlink(root / "lib/libz.so"), fs::path("libz.so.1"));
        QCOMPARE(read_text(root / "lib/libz.so"), std::string(100, 'z'));
        // A relative target in a subfolder resolves from that subfolder: "../libz.so.1" reaches
        // lib/libz.so.1.
        QCOMPARE(fs::read_symlink(root / "lib/sub/up"), fs::path("../libz.so.1"));
        QCOMPARE(read_text(root / "lib/sub/up"), std::string(100, 'z'));
        QCOMPARE(read_text(root / "b"), std::string("b\n"));
        QCOMPARE(read_text(root / "..x"), std::string("dots\n"));
        QVERIFY(fs::is_directory(root / "empty"));
        QVERIFY(!fs::exists(root / "a"));
        // Only "new" exists in the work folder, so nothing was created beside the destination.
        QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"new"});
    }

    void applies_modes_data()
    {
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 027") << 027;
        QTest::newRow("umask 077") << 077;
    }

    void applies_modes()
    {
        QFETCH(int, mask);
        QTemporaryDir work;
        // The umask is restored before any check, because a failing QVERIFY returns early and
        // would leave the mask set for later tests.
        const mode_t old = ::umask(static_cast<mode_t>(mask));
        const Outcome outcome = unpack_archive(archive("modes"), work.filePath("dest"));
        ::umask(old);
        QVERIFY2(outcome.ok, outcome.error.c_str());

        const fs::path root = fs_path(work.filePath("dest"));
        // With mask 027: created is 0666 & ~027 = 0640; "all" expects 0777 & ~027 = 0750; "setuid"
        // expects 0755 & ~027 = 0750, which means the setuid bit is dropped.
        const unsigned created = 0666u & ~static_cast<unsigned>(mask);
        QCOMPARE(permissions_of(root / "all"), 0777u & ~static_cast<unsigned>(mask));
        QCOMPARE(permissions_of(root / "setuid"), 0755u & ~static_cast<unsigned>(mask));
        // Without an execute bit a file keeps what the system gave it.
        QCOMPARE(permissions_of(root / "plain"), created);
        QCOMPARE(permissions_of(root / "no_mode"), created);
    }

    // Things already at an entry's path are replaced: an empty folder at x becomes a file, and y
    // must end up a regular file.
    void replaces_existing_targets()
    {
        QTemporaryDir work;
        const fs::path root = fs_path(work.filePath("dest"));
        fs::create_directories(root / "x");   // an empty folder where a file goes
        const Outcome outcome = unpack_archive(archive("replace"), work.filePath("dest"));
        QVERIFY2(outcome.ok, outcome.error.c_str());
        QCOMPARE(read_text(root / "x"), std::string("first\n"));
        // symlink_status does not follow links, so a link pointing to a file would not pass here.
        QVERIFY(fs::is_regular_file(fs::symlink_status(root / "y")));
        QCOMPARE(read_text(root / "y"), std::string("second\n"));
    }

    // Builds a tree with an executable, file links, a relative link two levels up and a folder
    // link. Info-ZIP zip archives it with -y, which stores links as links. unzip and apk::unpack
    // then each extract it, and the two results must not differ.
    void matches_info_zip()
    {
        QTemporaryDir work;
        const QString tree = work.filePath("tree");
        const fs::path t = fs_path(tree);
        fs::create_directories(t / "bin");
        fs::create_directories(t / "lib/deep/er");
        fs::create_directories(t / "share/empty");
        std::ofstream(t / "bin/tool") << "#!/bin/sh\necho tool\n";
        fs::permissions(t / "bin/tool", fs::perms(0755));
        std::ofstream(t / "lib/libz.so.1.3") << std::string(70000, 'z');
        std::ofstream(t / "lib/deep/er/data.txt") << "data\n";
        std::ofstream(t / "README") << "read me\n";
        fs::create_symlink("libz.so.1.3", t / "lib/libz.so.1");
        fs::create_symlink("libz.so.1", t / "lib/libz.so");
        fs::create_symlink("../../libz.so.1.3", t / "lib/deep/er/libz.so");
        fs::create_symlink("../bin/tool", t / "lib/tool");
        fs::create_directory_symlink("deep/er", t / "lib/er");

        const QString zip = work.filePath("tree.zip");
        // zip runs inside the tree with ".", so the entry names are relative to the tree.
        const Run zipped = run("zip", {"-q", "-r", "-y", zip, "."}, tree);
        QVERIFY2(zipped.code == 0, zipped.output.constData());
        const Run unzipped = run("unzip", {"-q", zip, "-d", work.filePath("by-unzip")});
        QVERIFY2(unzipped.code == 0, unzipped.output.constData());

        const Outcome outcome = unpack_archive(zip, work.filePath("ours"));
        QVERIFY2(outcome.ok, outcome.error.c_str());

        // --no-dereference makes diff compare links by their targets instead of following them.
        const Run diff = run("diff", {"-r", "--no-dereference", work.filePath("by-unzip"), work.filePath("ours")});
        QVERIFY2(diff.code == 0, diff.output.constData());

        const fs::path theirs = fs_path(work.filePath("by-unzip"));
        const fs::path ours = fs_path(work.filePath("ours"));
        int links = 0;
        // diff does not compare modes, so the walk checks link targets and the modes of regular
        // files itself.
        for (const auto &item : fs::recursive_directory_iterator(theirs)) {
            const fs::path relative = item.path().lexically_relative(theirs);
            if (item.is_symlink()) {
                ++links;
                QVERIFY2(fs::is_symlink(fs::symlink_status(ours / relative)), relative.c_str());
                QCOMPARE(fs::read_symlink(ours / relative), fs::read_symlink(item.path()));
            } else if (item.is_regular_file()) {
                QCOMPARE(permissions_of(ours / relative), permissions_of(item.path()));
            }
        }
        // All five links made above must reach unzip's output as links. This would catch a zip
        // that followed links instead of storing them.
        QCOMPARE(links, 5);
    }

    // write_file leaves a file alone when its content is already the same. The file's time is set
    // a day back first, so a rewrite is visible even within the clock's resolution. Different
    // content rewrites the file, and an empty vector truncates it to zero bytes.
    void write_file_leaves_equal_file_alone()
    {
        QTemporaryDir work;
        const fs::path path = fs_path(work.filePath("f"));
        const std::vector<unsigned char> bytes{'a', 'b', 'c'};
        QVERIFY(apk::write_file(path, bytes));
        const auto past = fs::last_write_time(path) - std::chrono::hours(24);
        fs::last_write_time(path, past);

        QVERIFY(apk::write_file(path, bytes));
        QCOMPARE(fs::last_write_time(path), past);

        QVERIFY(apk::write_file(path, {'a', 'b', 'd'}));
        QCOMPARE(read_text(path), std::string("abd"));
        QVERIFY(fs::last_write_time(path) != past);

        QVERIFY(apk::write_file(path, {}));
        QCOMPARE(fs::file_size(path), std::uintmax_t{0});
    }

    // Missing parent folders, three levels here, are created before the write.
    void write_file_creates_folders()
    {
        QTemporaryDir work;
        const fs::path path = fs_path(work.filePath("a/b/c/f"));
        QVERIFY(apk::write_file(path, {'x'}));
        QCOMPARE(read_text(path), std::string("x"));
    }

    // A path that is a folder, and a path below a regular file, both make write_file fail.
    void write_file_fails_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("a folder") << QString("folder");
        QTest::newRow("below a file") << QString("file/f");
    }

    void write_file_fails()
    {
        QFETCH(QString, path);
        QTemporaryDir work;
        QVERIFY(QDir().mkpath(work.filePath("folder")));
        // The regular file is made with write_file itself, so the "file/f" row has a regular file
        // to write below.
        QVERIFY(apk::write_file(fs_path(work.filePath("file")), {'1'}));
        QVERIFY(!apk::write_file(fs_path(work.filePath(path)), {'x', 'y'}));
    }

    // The bytes fit the stream's buffer, so only flushing or closing shows
    // that the device is full.
    void write_file_reports_full_disk()
    {
        // The test is skipped where /dev/full is missing or cannot be written to.
        if (!QFileInfo(QStringLiteral("/dev/full")).isWritable())
            QSKIP("no /dev/full here");
        QVERIFY(!apk::write_file("/dev/full", {'x', 'y', 'z'}));
    }
};

// Runs the tests without a GUI application object. The moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUnpack)
#include "test_unpack.moc"
