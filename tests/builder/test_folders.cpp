/*
 * Checks the builder's folder helpers: the default cache, log and data folders taken from the XDG
 * variables, the cache override and the data root that replace them, size formatting, and tree
 * size and removal that never follow links. Lookups that depend on where the executable sits, and
 * mirroring a source tree into the cache, go through a separate probe program. The probe is copied
 * into a temporary layout and run with "source", "sdl3" or "sync". Its first output line is the
 * path it found; for sync, the second line is a status or an error. QtTest runs the slots in
 * declaration order, and standard_locations relies on that.
 */
#include "builder/folders.h"
#include "builder/remove_tree.h"

#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

// A fixed UTC time written onto mirror files, so a file the mirror rewrites shows a later time
// while an untouched one keeps exactly this one.
const QDateTime old_time(QDate(2001, 2, 3), QTime(4, 5, 6), QTimeZone::UTC);

// Gives every file below `folder` an old modification time, so a rewrite
// shows as a newer one.
void age_files(const QString& folder)
{
    // setFileTime works on an open file, hence the ReadWrite open of each file.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old_time, QFileDevice::FileModificationTime));
    }
}

// Read in UTC, so the comparison with old_time does not depend on the local time zone.
QDateTime modified(const QString& path)
{
    return QFileInfo(path).lastModified(QTimeZone::UTC);
}

// Every entry below `folder`, links not followed: a file gives its bytes, a
// folder "/" and a link "-> " and where it points.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    // QMap keeps its entries sorted by path, so two snapshots compare equal whatever order the
    // walk visited them in.
    QMap<QString, QByteArray> entries;
    const QDir base(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        const QString rel = base.relativeFilePath(info.filePath());
        // The link test comes first because isDir follows links, so a link to a folder would
        // otherwise be recorded as "/".
        if (info.isSymLink())
            entries[rel] = "-> " + info.symLinkTarget().toUtf8();
        else if (info.isDir())
            entries[rel] = "/";
        else
            entries[rel] = read_file(info.filePath());
    }
    return entries;
}

} // namespace

// The slots share process-wide state: the XDG variables, and the builder's data root and cache
// override that one slot sets, stay for the slots after it.
class TestFolders : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    // Named but never created; standard_locations checks that asking for the builder's folders
    // does not create them.
    QString xdg_cache;
    QString xdg_data;

    // A copy of the probe program at `bin`/folders_probe.
    static QString install_probe(const QString& bin)
    {
        QDir().mkpath(bin);
        const QString probe = bin + QStringLiteral("/folders_probe");
        if (!QFile::copy(QStringLiteral(FOLDERS_PROBE), probe))
            return {};
        return probe;
    }

    // A temporary folder with the probe in "bin", so that the source tree it
    // looks for first is "bin/source", and its cache folder beside "bin".
    struct ProbeLayout {
        QTemporaryDir dir;
        const QString root = QDir(dir.path()).canonicalPath();
        const QString probe = dir.isValid() ? install_probe(root + QStringLiteral("/bin")) : QString();
        const QString src = root + QStringLiteral("/bin/source");
        const QString cache = root + QStringLiteral("/cache");
        const QString dst = cache + QStringLiteral("/source");
        bool valid() const { return dir.isValid() && !probe.isEmpty(); }
    };

    struct ProbeResult {
        int exit_code = -1;
        QStringList lines;
    };

    // Splits standard output on newlines; value(0) and value(1) on the result give an empty string
    // when the probe printed fewer lines.
    static ProbeResult run_probe(const QString& probe, const QStringList& args)
    {
        const Run result = run(probe, args);
        return {result.exit_code, QString::fromUtf8(result.out).split(u'\n')};
    }

private Q_SLOTS:
    // Sets the XDG variables before any builder call, so the defaults checked next are derived
    // from folders inside `home`.
    void initTestCase()
    {
        QVERIFY(home.isValid());
        xdg_cache = home.filePath(QStringLiteral("xdg-cache"));
        xdg_data = home.filePath(QStringLiteral("xdg-data"));
        qputenv("XDG_CACHE_HOME", xdg_cache.toUtf8());
        qputenv("XDG_DATA_HOME", xdg_data.toUtf8());
    }

    // Runs first: the data root cannot be unset once set_data_root ran.
    void standard_locations()
    {
        // Without a data root, the cache and the logs share one folder and the data lives under
        // the XDG data home, each in a tossvault-builder subfolder.
        QCOMPARE(builder::data_root(), QString());
        QCOMPARE(builder::cache_dir(), xdg_cache + QStringLiteral("/tossvault-builder"));
        QCOMPARE(builder::log_dir(), builder::cache_dir());
        QCOMPARE(builder::data_dir(), xdg_data + QStringLiteral("/tossvault-builder"));
        // Naming a folder creates nothing.
        QVERIFY(!QFileInfo::exists(xdg_cache));
        QVERIFY(!QFileInfo::exists(xdg_data));
    }

    // The override is returned exactly as given, relative path and doubled slashes included. The
    // log folder follows it while the data folder does not, and an empty string brings back the
    // default.
    void cache_override()
    {
        builder::set_cache_dir(QStringLiteral("relative//cache/"));
        QCOMPARE(builder::cache_dir(), QStringLiteral("relative//cache/"));
        QCOMPARE(builder::log_dir(), QStringLiteral("relative//cache/"));
        QCOMPARE(builder::data_dir(), xdg_data + QStringLiteral("/tossvault-builder"));
        builder::set_cache_dir(QString());
        QCOMPARE(builder::cache_dir(), xdg_cache + QStringLiteral("/tossvault-builder"));
    }

    // The data root is resolved against the current folder at the moment set_data_root is called.
    // With "data/../root//" set inside `work`, restoring the old current folder still leaves
    // work/root, and cache, logs and data become its cache, logs and builder subfolders.
    void data_root()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work.path()));
        builder::set_data_root(QStringLiteral("data/../root//"));
        QVERIFY(QDir::setCurrent(before));

        const QString root = QDir(work.path()).canonicalPath() + QStringLiteral("/root");
        // QDir::absolutePath drops ".", ".." and repeated separators, so this holds only if the
        // stored root is already clean and absolute.
        QCOMPARE(QDir(builder::data_root()).absolutePath(), builder::data_root());
        QCOMPARE(builder::data_root(), root);
        QCOMPARE(builder::cache_dir(), root + QStringLiteral("/cache"));
        QCOMPARE(builder::log_dir(), root + QStringLiteral("/logs"));
        QCOMPARE(builder::data_dir(), root + QStringLiteral("/builder"));

        // The override still names the cache itself; the logs stay put.
        builder::set_cache_dir(QStringLiteral("/elsewhere"));
        QCOMPARE(builder::cache_dir(), QStringLiteral("/elsewhere"));
        QCOMPARE(builder::log_dir(), root + QStringLiteral("/logs"));
        builder::set_cache_dir(QString());
    }

    // With nothing unpacked, both removal calls leave the unpacked app folder empty.
    void unpacked_app_hooks()
    {
        QCOMPARE(builder::unpacked_app_dir(), QString());
        builder::remove_unpacked_app();
        builder::finish_unpacked_app_removal();
        QCOMPARE(builder::unpacked_app_dir(), QString());
    }

    // Below 0.1 GiB, sizes are whole MiB rounded half up: 524288 bytes is exactly 0.5 MiB and
    // gives "1 MiB", one byte less gives "0 MiB", and 107374182 bytes is about 102.4 MiB. From
    // 107374183 bytes, the first whole count not below 0.1 GiB, sizes are GiB with one decimal,
    // and 1.25 GiB rounds up to "1.3". GiB stays the largest unit, so 1 TiB is "1024.0 GiB".
    void format_size_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("0 MiB");
        QTest::newRow("half a MiB rounds up") << qint64(524288) << QStringLiteral("1 MiB");
        QTest::newRow("just under half a MiB") << qint64(524287) << QStringLiteral("0 MiB");
        QTest::newRow("100 MiB") << qint64(104857600) << QStringLiteral("100 MiB");
        QTest::newRow("just below 0.1 GiB") << qint64(107374182) << QStringLiteral("102 MiB");
        QTest::newRow("0.1 GiB") << qint64(107374183) << QStringLiteral("0.1 GiB");
        QTest::newRow("2 GiB") << qint64(2147483648) << QStringLiteral("2.0 GiB");
        QTest::newRow("1.25 GiB") << qint64(1342177280) << QStringLiteral("1.3 GiB");
        QTest::newRow("1 TiB") << (qint64(1) << 40) << QStringLiteral("1024.0 GiB");
    }

    void format_size()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(builder::format_size(bytes), text);
    }

    // A German default locale would use a comma and digit grouping, yet 3 << 29 bytes (1.5 GiB)
    // must still read "1.5 GiB" and 5000 GiB has no group separator. The default is restored
    // before comparing, since a failed QCOMPARE returns at once and would leave the German locale
    // to later slots.
    void format_size_ignores_locale()
    {
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString text = builder::format_size(qint64(3) << 29);
        QLocale::setDefault(before);
        QCOMPARE(text, QStringLiteral("1.5 GiB"));
        QCOMPARE(builder::format_size(qint64(5000) << 30), QStringLiteral("5000.0 GiB"));
    }

    // Only regular files count, hidden ones included: 1000 + 20 + 3 + 400 bytes, with the empty
    // file adding nothing, and a missing path gives 0. Following links would add the 1 MiB behind
    // link-to-big, and link-to-outside points at the folder that holds the tree itself.
    void tree_size()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(builder::tree_size(dir.filePath(QStringLiteral("missing"))), qint64(0));

        const QString tree = dir.filePath(QStringLiteral("tree"));
        QVERIFY(write_file(tree + QStringLiteral("/a"), QByteArray(1000, 'a')));
        QVERIFY(write_file(tree + QStringLiteral("/sub/b"), QByteArray(20, 'b')));
        QVERIFY(write_file(tree + QStringLiteral("/.hidden/c"), QByteArray(3, 'c')));
        QVERIFY(write_file(tree + QStringLiteral("/.d"), QByteArray(400, 'd')));
        QVERIFY(write_file(tree + QStringLiteral("/empty"), QByteArray()));
        // Links are neither counted nor followed.
        const QString big = dir.filePath(QStringLiteral("big"));
        QVERIFY(write_file(big, QByteArray(1 << 20, 'x')));
        QVERIFY(QFile::link(big, tree + QStringLiteral("/link-to-big")));
        QVERIFY(QFile::link(dir.path(), tree + QStringLiteral("/link-to-outside")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), tree + QStringLiteral("/broken")));

        QCOMPARE(builder::tree_size(tree), qint64(1000 + 20 + 3 + 400));
    }

    // remove_tree deletes links themselves, never what they point to; kept and kept-file are read
    // back at the end to show that. It returns true for a plain file and for a path that does not
    // exist.
    void remove_tree()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString kept = dir.filePath(QStringLiteral("kept"));
        QVERIFY(write_file(kept + QStringLiteral("/precious"), "precious"));
        QVERIFY(write_file(dir.filePath(QStringLiteral("kept-file")), "precious too"));

        const QString tree = dir.filePath(QStringLiteral("tree"));
        QVERIFY(write_file(tree + QStringLiteral("/a/.hidden/deep"), "x"));
        QVERIFY(write_file(tree + QStringLiteral("/.b"), "x"));
        QVERIFY(QFile::link(kept, tree + QStringLiteral("/a/link-to-folder")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("kept-file")), tree + QStringLiteral("/link-to-file")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), tree + QStringLiteral("/broken")));
        QVERIFY(builder::remove_tree(tree));
        QVERIFY(!QFileInfo::exists(tree));

        // A link where a folder was expected goes itself; what it names stays.
        const QString link = dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(kept, link));
        QVERIFY(builder::remove_tree(link));
        // QFileInfo::exists follows links, so a broken link already counts as missing; isSymLink
        // looks at the entry itself.
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), link));
        QVERIFY(builder::remove_tree(link));
        QVERIFY(!QFileInfo(link).isSymLink());

        const QString file = dir.filePath(QStringLiteral("file"));
        QVERIFY(write_file(file, "x"));
        QVERIFY(builder::remove_tree(file));
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(builder::remove_tree(dir.filePath(QStringLiteral("missing"))));

        QCOMPARE(read_file(kept + QStringLiteral("/precious")), QByteArray("precious"));
        QCOMPARE(read_file(dir.filePath(QStringLiteral("kept-file"))), QByteArray("precious too"));
    }

    // Entries ending in "/" become folders, the others files. A candidate counts when it has both
    // a games entry and a CMakeLists.txt entry, of either kind. Candidates are tried in order:
    // bin/source beside the probe, then Resources/source, then share/tossvault-builder/source
    // beside bin. With none complete, the probe prints the built-in path.
    void source_dir_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("expected");  // relative to the layout; "@fallback" for the built-in path
        const QString fallback = QStringLiteral("@fallback");
        QTest::newRow("beside the executable")
            << QStringList{"bin/source/games/", "bin/source/CMakeLists.txt",
                           "Resources/source/games/", "Resources/source/CMakeLists.txt"}
            << QStringLiteral("bin/source");
        QTest::newRow("bundle resources when the folder beside lacks CMakeLists.txt")
            << QStringList{"bin/source/games/", "Resources/source/games/",
                           "Resources/source/CMakeLists.txt",
                           "share/tossvault-builder/source/games/",
                           "share/tossvault-builder/source/CMakeLists.txt"}
            << QStringLiteral("Resources/source");
        QTest::newRow("share folder of a Unix installation")
            << QStringList{"bin/source/CMakeLists.txt",
                           "share/tossvault-builder/source/games/",
                           "share/tossvault-builder/source/CMakeLists.txt"}
            << QStringLiteral("share/tossvault-builder/source");
        QTest::newRow("games may be a file, CMakeLists.txt a folder")
            << QStringList{"bin/source/games", "bin/source/CMakeLists.txt/"}
            << QStringLiteral("bin/source");
        QTest::newRow("nothing valid") << QStringList{"bin/source/games/"} << fallback;
    }

    void source_dir()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        QTemporaryDir layout;
        QVERIFY(layout.isValid());
        const QString root = QDir(layout.path()).canonicalPath();
        for (const QString& file : std::as_const(files)) {
            const QString path = root + u'/' + file;
            if (file.endsWith(u'/'))
                QVERIFY(QDir().mkpath(path));
            else
                QVERIFY(write_file(path, "x"));
        }
        const QString probe = install_probe(root + QStringLiteral("/bin"));
        QVERIFY(!probe.isEmpty());

        const ProbeResult result = run_probe(probe, {QStringLiteral("source")});
        QCOMPARE(result.exit_code, 0);
        // The built-in path is the game-source folder below TOSSVAULT_REPO_DIR, fixed when the
        // test is compiled.
        if (expected == QLatin1StringView("@fallback"))
            QCOMPARE(result.lines.value(0), QStringLiteral(TOSSVAULT_REPO_DIR "/game-source"));
        else
            QCOMPARE(result.lines.value(0), root + u'/' + expected);
    }

    // A kit counts only when it holds lib/cmake/SDL3/SDL3Config.cmake. A bare bin/sdl3 gives an
    // empty line, the share kit is found next, and once bin/sdl3 is complete it is preferred over
    // share.
    void sdl3_kit_dir()
    {
        const ProbeLayout layout;
        QVERIFY(layout.valid());
        const QString& root = layout.root;
        const QString& probe = layout.probe;
        const QString config = QStringLiteral("/lib/cmake/SDL3/SDL3Config.cmake");

        QVERIFY(QDir().mkpath(root + QStringLiteral("/bin/sdl3/lib")));
        QCOMPARE(run_probe(probe, {QStringLiteral("sdl3")}).lines.value(0), QString());

        QVERIFY(write_file(root + QStringLiteral("/share/tossvault-builder/sdl3") + config, "x"));
        QCOMPARE(run_probe(probe, {QStringLiteral("sdl3")}).lines.value(0),
                 root + QStringLiteral("/share/tossvault-builder/sdl3"));

        QVERIFY(write_file(root + QStringLiteral("/bin/sdl3") + config, "x"));
        QCOMPARE(run_probe(probe, {QStringLiteral("sdl3")}).lines.value(0),
                 root + QStringLiteral("/bin/sdl3"));
    }

    // The mirror takes CMakeLists.txt and the games, runtime and tools folders, hidden entries
    // included, and leaves README.md out. A link to a file becomes a real file with the target's
    // bytes, while links to folders and broken links are dropped. The read-only source header
    // arrives with owner write added and read for others kept, without write for others.
    void mirroring()
    {
        const ProbeLayout layout;
        QVERIFY(layout.valid());
        const QString& root = layout.root;
        const QString& probe = layout.probe;
        const QString& src = layout.src;
        const QString& cache = layout.cache;
        const QString& dst = layout.dst;

        // The 3 MiB file gets varied bytes rather than one repeated value, so the byte changed
        // later in its second MiB makes it differ at that one spot only.
        QByteArray big(3 << 20, 'b');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 % 251);
        QVERIFY(write_file(src + QStringLiteral("/CMakeLists.txt"), "project(x)\n"));
        QVERIFY(write_file(src + QStringLiteral("/README.md"), "not mirrored\n"));
        QVERIFY(write_file(src + QStringLiteral("/games/g/game.json"), "{}"));
        QVERIFY(write_file(src + QStringLiteral("/games/g/.hidden"), "hidden"));
        QVERIFY(write_file(src + QStringLiteral("/games/.secret/data"), "in a hidden folder"));
        QVERIFY(write_file(src + QStringLiteral("/runtime/big.bin"), big));
        QVERIFY(write_file(src + QStringLiteral("/runtime/sub/gone.cpp"), "int gone;\n"));
        QVERIFY(write_file(src + QStringLiteral("/runtime/read-only.h"), "#pragma once\n"));
        QVERIFY(QFile::setPermissions(src + QStringLiteral("/runtime/read-only.h"),
                                      QFileDevice::ReadOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther));
        QVERIFY(write_file(root + QStringLiteral("/outside/file.txt"), "outside"));
        QVERIFY(QFile::link(root + QStringLiteral("/outside"), src + QStringLiteral("/runtime/linked-folder")));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/tools")));
        QVERIFY(QFile::link(root + QStringLiteral("/outside/file.txt"), src + QStringLiteral("/tools/linked-file")));
        QVERIFY(QFile::link(root + QStringLiteral("/nowhere"), src + QStringLiteral("/tools/broken")));
        // LICENSE, cmake, mods and platform are missing: they give nothing.

        ProbeResult result = run_probe(probe, {QStringLiteral("sync"), cache});
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.lines.value(0), dst);
        QCOMPARE(result.lines.value(1), QStringLiteral("untouched"));

        QCOMPARE(read_file(dst + QStringLiteral("/CMakeLists.txt")), QByteArray("project(x)\n"));
        QCOMPARE(read_file(dst + QStringLiteral("/games/g/.hidden")), QByteArray("hidden"));
        QCOMPARE(read_file(dst + QStringLiteral("/games/.secret/data")), QByteArray("in a hidden folder"));
        QCOMPARE(read_file(dst + QStringLiteral("/runtime/big.bin")), big);
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/README.md")));
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/runtime/linked-folder")));
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/tools/broken")));
        QVERIFY(!QFileInfo(dst + QStringLiteral("/tools/broken")).isSymLink());
        const QFileInfo linked_file(dst + QStringLiteral("/tools/linked-file"));
        QVERIFY(linked_file.isFile());
        QVERIFY(!linked_file.isSymLink());
        QCOMPARE(read_file(linked_file.filePath()), QByteArray("outside"));
        const QFile::Permissions read_only = QFile::permissions(dst + QStringLiteral("/runtime/read-only.h"));
        QVERIFY(read_only & QFileDevice::WriteOwner);
        QVERIFY(read_only & QFileDevice::ReadOther);
        QVERIFY(!(read_only & QFileDevice::WriteOther));

        // An unchanged tree rewrites nothing.
        age_files(dst);
        result = run_probe(probe, {QStringLiteral("sync"), cache});
        QCOMPARE(result.exit_code, 0);
        QDirIterator unchanged(dst, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        int files = 0;
        while (unchanged.hasNext()) {
            const QString path = unchanged.next();
            QCOMPARE(modified(path), old_time);
            ++files;
        }
        // Eight files: CMakeLists.txt, game.json, .hidden, .secret/data, big.bin, gone.cpp,
        // read-only.h and the copied linked-file.
        QCOMPARE(files, 8);

        // One byte in the second MiB, same size; a deleted file; strays in
        // the mirror.
        big[(1 << 20) + 12345] = char(big[(1 << 20) + 12345] ^ 0x55);
        QVERIFY(write_file(src + QStringLiteral("/runtime/big.bin"), big));
        QVERIFY(QFile::remove(src + QStringLiteral("/runtime/sub/gone.cpp")));
        QVERIFY(write_file(dst + QStringLiteral("/mods/stray.cpp"), "stray"));
        QVERIFY(write_file(dst + QStringLiteral("/README.md"), "stray"));
        QVERIFY(write_file(dst + QStringLiteral("/games/g/.stray"), "stray"));

        result = run_probe(probe, {QStringLiteral("sync"), cache});
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(read_file(dst + QStringLiteral("/runtime/big.bin")), big);
        // Only the changed file is rewritten: big.bin gets a newer time while game.json keeps
        // old_time.
        QVERIFY(modified(dst + QStringLiteral("/runtime/big.bin")) > old_time);
        QCOMPARE(modified(dst + QStringLiteral("/games/g/game.json")), old_time);
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/runtime/sub/gone.cpp")));
        // Folders left empty stay: runtime/sub after gone.cpp went, and mods after its stray was
        // removed.
        QVERIFY(QFileInfo(dst + QStringLiteral("/runtime/sub")).isDir());
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/mods/stray.cpp")));
        QVERIFY(QFileInfo(dst + QStringLiteral("/mods")).isDir());
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/README.md")));
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/games/g/.stray")));
        QCOMPARE(read_file(dst + QStringLiteral("/games/g/.hidden")), QByteArray("hidden"));

        // A mirror copy that differs only in content is caught too.
        QVERIFY(write_file(dst + QStringLiteral("/games/g/game.json"), "[]"));
        result = run_probe(probe, {QStringLiteral("sync"), cache});
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(read_file(dst + QStringLiteral("/games/g/game.json")), QByteArray("{}"));
    }

    // What an older source tree left in the mirror must not block this one.
    void mirroring_after_files_and_folders_swapped()
    {
        // The mirror holds a file where the source has a folder and a folder where it has a file,
        // plus a link named cmake to an outside folder holding a file of the same name. Sync gives
        // each entry the source's kind and leaves the outside file alone.
        const ProbeLayout layout;
        QVERIFY(layout.valid());
        const QString& src = layout.src;
        const QString& dst = layout.dst;
        QVERIFY(write_file(src + QStringLiteral("/CMakeLists.txt"), "project(x)\n"));
        QVERIFY(write_file(src + QStringLiteral("/games/g/game.json"), "{}"));
        QVERIFY(write_file(src + QStringLiteral("/runtime/part/part.h"), "now a folder"));
        QVERIFY(write_file(src + QStringLiteral("/tools/helper"), "now a file"));
        QVERIFY(write_file(src + QStringLiteral("/cmake/rules.cmake"), "set(x 1)\n"));
        QVERIFY(write_file(dst + QStringLiteral("/runtime/part"), "was a file"));
        QVERIFY(write_file(dst + QStringLiteral("/tools/helper/old.txt"), "was a folder"));
        // A link in the mirror is replaced, never written through.
        QVERIFY(write_file(layout.root + QStringLiteral("/elsewhere/rules.cmake"), "outside"));
        QVERIFY(QFile::link(layout.root + QStringLiteral("/elsewhere"), dst + QStringLiteral("/cmake")));

        const ProbeResult result = run_probe(layout.probe, {QStringLiteral("sync"), layout.cache});
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.lines.value(1), QStringLiteral("untouched"));
        QCOMPARE(read_file(dst + QStringLiteral("/runtime/part/part.h")), QByteArray("now a folder"));
        QVERIFY(QFileInfo(dst + QStringLiteral("/tools/helper")).isFile());
        QCOMPARE(read_file(dst + QStringLiteral("/tools/helper")), QByteArray("now a file"));
        QVERIFY(!QFileInfo(dst + QStringLiteral("/cmake")).isSymLink());
        QCOMPARE(read_file(dst + QStringLiteral("/cmake/rules.cmake")), QByteArray("set(x 1)\n"));
        QCOMPARE(read_file(layout.root + QStringLiteral("/elsewhere/rules.cmake")), QByteArray("outside"));
    }

    // A link in the mirror where the source has a folder or a file: what
    // lies behind it must never pass for the mirror's own copies, even when
    // its bytes equal the source's. The walk's order is not fixed, so the
    // differing file varies over the rows: in most of them an equal file
    // behind the link comes first.
    void mirroring_replaces_links_data()
    {
        QTest::addColumn<QString>("link");      // in the mirror, where the source has an entry
        QTest::addColumn<QString>("differing"); // a source file that differs behind the link; empty for none

        QTest::newRow("folder, all equal") << "runtime" << "";
        QTest::newRow("folder, a.c differs") << "runtime" << "runtime/a.c";
        QTest::newRow("folder, b.c differs") << "runtime" << "runtime/b.c";
        QTest::newRow("folder, sub/c.c differs") << "runtime" << "runtime/sub/c.c";
        QTest::newRow("nested folder") << "runtime/sub" << "";
        QTest::newRow("file, equal") << "runtime/a.c" << "";
        QTest::newRow("file, differs") << "runtime/a.c" << "runtime/a.c";
        QTest::newRow("top-level file, equal") << "LICENSE" << "";
    }

    // For a folder link the target is elsewhere itself; for a file link it is elsewhere/file, with
    // mine.txt beside it. rel.mid keeps the leading slash, so with link "runtime",
    // "runtime/sub/c.c" becomes elsewhere/sub/c.c. The snapshot of elsewhere taken before sync
    // must equal the one after, so nothing behind the link was written, deleted or taken over.
    void mirroring_replaces_links()
    {
        QFETCH(QString, link);
        QFETCH(QString, differing);
        const ProbeLayout layout;
        QVERIFY(layout.valid());
        const QString& src = layout.src;
        const QString& dst = layout.dst;
        const QMap<QString, QByteArray> source{
            {"CMakeLists.txt", "project(x)\n"},
            {"LICENSE", "license\n"},
            {"games/g/game.json", "{}"},
            {"runtime/a.c", "int a;\n"},
            {"runtime/b.c", "int b;\n"},
            {"runtime/sub/c.c", "int c;\n"},
        };
        for (auto it = source.begin(); it != source.end(); ++it)
            QVERIFY(write_file(src + u'/' + it.key(), it.value()));

        // The link's target holds what the source has below the link, one
        // file changed when the row says so, and a file of its own.
        const QString elsewhere = layout.root + QStringLiteral("/elsewhere");
        const bool to_folder = QFileInfo(src + u'/' + link).isDir();
        const QString target = to_folder ? elsewhere : elsewhere + QStringLiteral("/file");
        for (auto it = source.begin(); it != source.end(); ++it) {
            const QString& rel = it.key();
            const QByteArray bytes = rel == differing ? QByteArray("changed") : it.value();
            if (rel == link)
                QVERIFY(write_file(target, bytes));
            else if (rel.startsWith(link + u'/'))
                QVERIFY(write_file(target + rel.mid(link.size()), bytes));
        }
        QVERIFY(write_file(elsewhere + QStringLiteral("/mine.txt"), "mine"));
        const QMap<QString, QByteArray> outside = snapshot(elsewhere);
        // The link's parent folder must exist in the mirror first, as for "runtime/sub" or
        // "runtime/a.c", whose parent is dst/runtime.
        QVERIFY(QDir().mkpath(QFileInfo(dst + u'/' + link).absolutePath()));
        QVERIFY(QFile::link(target, dst + u'/' + link));

        const ProbeResult result = run_probe(layout.probe, {QStringLiteral("sync"), layout.cache});
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.lines.value(0), dst);

        // Every source file, as a real file in real folders, and no link.
        QMap<QString, QByteArray> expected = source;
        for (const QString& folder : QStringList{"games", "games/g", "runtime", "runtime/sub"})
            expected[folder] = "/";
        QCOMPARE(snapshot(dst), expected);
        QCOMPARE(snapshot(elsewhere), outside);
    }

    void mirroring_failure()
    {
        const ProbeLayout layout;
        QVERIFY(layout.valid());
        const QString& src = layout.src;
        const QString& cache = layout.cache;
        QVERIFY(write_file(src + QStringLiteral("/CMakeLists.txt"), "project(x)\n"));
        QVERIFY(write_file(src + QStringLiteral("/games/g/game.json"), "{}"));
        QVERIFY(write_file(src + QStringLiteral("/mods/m/m.cpp"), "int m;\n"));
        // A file where the mirror folder belongs: nothing can be written,
        // whatever the permissions (the tests may run as root).
        QVERIFY(write_file(cache + QStringLiteral("/source"), "in the way"));

        const ProbeResult result = run_probe(layout.probe, {QStringLiteral("sync"), cache});
        // On failure the exit code is 1, the path line is empty and the second line names the
        // mirror folder; the file in the way keeps its content.
        QCOMPARE(result.exit_code, 1);
        QCOMPARE(result.lines.value(0), QString());
        QCOMPARE(result.lines.value(1), QStringLiteral("Cannot copy the sources to ") + cache
                                            + QStringLiteral("/source"));
        QCOMPARE(read_file(cache + QStringLiteral("/source")), QByteArray("in the way"));
    }

    // One game's game.json is compared byte for byte with the built-in tree; LICENSE must be
    // mirrored and README.md must not.
    void mirroring_the_built_in_tree()
    {
        const ProbeLayout layout;
        QVERIFY(layout.valid());
        // Without a tree beside it the probe falls back to the built-in one.
        ProbeResult result = run_probe(layout.probe, {QStringLiteral("sync"), layout.cache});
        QCOMPARE(result.exit_code, 0);
        const QString& dst = layout.dst;
        QCOMPARE(result.lines.value(0), dst);
        const QString fallback = QStringLiteral(TOSSVAULT_REPO_DIR "/game-source");
        QCOMPARE(read_file(dst + QStringLiteral("/games/driftway2/game.json")),
                 read_file(fallback + QStringLiteral("/games/driftway2/game.json")));
        QVERIFY(QFileInfo::exists(dst + QStringLiteral("/LICENSE")));
        QVERIFY(!QFileInfo::exists(dst + QStringLiteral("/README.md")));
    }
};

QTEST_GUILESS_MAIN(TestFolders)
#include "test_folders.moc"
