// Installation and export of a built game: the bundle, its Info.plist and
// icon, the plain folder, and what a failure must leave alone. The built
// game is a small hand-made one (a shell script and a data folder), the icon
// is drawn by PIL and the icon file is read back by icnsutils.
#include "builder/bundle.h"
#include "builder/platform/user_folders.h"

#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

using builder::BuiltGame;

namespace {

// Install and export are expected to name the bundle after the game title plus ".app".
const QString bundle_name = QStringLiteral("Driftway 2.app");
// The executable's name inside the bundle; the expected Info.plist names it too.
const QString exe_name = QStringLiteral("tossvault-driftway2");

// A script that prints one known line, so a test can run the copied executable and check what it
// prints.
const QByteArray script = "#!/bin/sh\necho \"driftway2 runs\"\n";

// Four quarters: plain red, noise, half-transparent blue and plain yellow,
// so that the icon holds both long runs and bytes that never repeat.
const char* const draw_icon = R"(
import random, sys
from PIL import Image
random.seed(7)
img = Image.new('RGBA', (256, 256))
px = img.load()
for y in range(256):
    for x in range(256):
        if x < 128 and y < 128:
            px[x, y] = (220, 30, 40, 255)
        elif y < 128:
            px[x, y] = (random.randrange(256), random.randrange(256), random.randrange(256), 255)
        elif x < 128:
            px[x, y] = (20, 60, 230, 128)
        else:
            px[x, y] = (250, 220, 0, 255)
img.save(sys.argv[1])
)";

// Unlike read_file, a file that is missing never passes for an empty one.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Every entry below `folder`, links not followed, folders marked with "/".
QStringList entries(const QString& folder)
{
    QStringList out;
    const QDir base(folder);
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo info(walk.next());
        // Folders get a trailing "/", so an empty folder still shows up. A link to a folder is
        // listed without the "/", and QDirIterator does not descend into it because it does not
        // follow links by default.
        out << base.relativeFilePath(info.filePath()) + (info.isDir() && !info.isSymLink() ? "/" : "");
    }
    // Sorting makes the comparisons independent of the order in which entries are found.
    out.sort();
    return out;
}

QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

QStringList prefixed(const QString& prefix, const QStringList& names)
{
    QStringList out;
    for (const QString& name : names)
        out << prefix + name;
    return out;
}

// A bundle and everything in it, as entries() lists a folder holding it.
QStringList with_bundle(const QStringList& inside)
{
    // For example, inside {"Contents/"} gives the bundle name with "/" and the bundle name with
    // "/Contents/".
    return sorted(prefixed(bundle_name + "/", inside) << bundle_name + "/");
}

// The game data as the copies must give it: hidden and nested files and the
// file behind a link, but no empty folder and nothing behind a folder link.
const QStringList game_entries{
    "assets/",        "assets/.hidden", "assets/levels/", "assets/levels/1.txt", "assets/linked.txt",
    "icon.png",       "lib/",           "lib/arm64/",     "lib/arm64/deep/",     "lib/arm64/deep/libextra.so",
    "lib/libdriftway.so",
};

// The expected listing of a bundle. Without an icon, only icon.icns is missing; the game's own
// icon.png is still copied.
QStringList bundle_entries(bool with_icon)
{
    QStringList out{"Contents/", "Contents/Info.plist", "Contents/MacOS/", "Contents/MacOS/" + exe_name,
                    "Contents/Resources/", "Contents/Resources/game/"};
    if (with_icon)
        out << "Contents/Resources/icon.icns";
    out << prefixed("Contents/Resources/game/", game_entries);
    out.sort();
    return out;
}

QStringList plist_lines(const QString& title, const QString& version, bool with_icon)
{
    // The exact text the writer is expected to produce, one element per line. Title and version
    // are inserted as given, so callers pass them already escaped.
    QStringList lines{
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
        R"(<plist version="1.0"><dict>)",
        "<key>CFBundleName</key><string>" + title + "</string>",
        "<key>CFBundleDisplayName</key><string>" + title + "</string>",
        "<key>CFBundleIdentifier</key><string>org.tossvault.tossvault-driftway2</string>",
        "<key>CFBundleExecutable</key><string>tossvault-driftway2</string>",
    };
    // The CFBundleIconFile key is expected only when an icon file was made.
    if (with_icon)
        lines << "<key>CFBundleIconFile</key><string>icon</string>";
    lines << "<key>CFBundlePackageType</key><string>APPL</string>"
          << "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
          << "<key>CFBundleVersion</key><string>" + version + "</string>"
          << "<key>LSApplicationCategoryType</key><string>public.app-category.arcade-games</string>"
          << "<key>LSMinimumSystemVersion</key><string>11.0</string>"
          << "<key>NSHighResolutionCapable</key><true/>"
          << "</dict></plist>";
    return lines;
}

bool executable_by_all(const QString& path)
{
    const auto all = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // All three execute bits have to be set, not just one of them.
    return (QFile::permissions(path) & all) == all;
}

} // namespace

// Each test gets a fresh temporary root that holds home, tmp and build, with HOME and TMPDIR
// pointed into it. cleanup restores both variables and removes the root.
class TestBundle : public QObject {
    Q_OBJECT

    QTemporaryDir fixtures_;
    QString icon_;
    // The environment values are saved when the object is built, so cleanup can put them back
    // after each test.
    QByteArray original_home_ = qgetenv("HOME");
    QByteArray original_tmpdir_ = qgetenv("TMPDIR");
    std::unique_ptr<QTemporaryDir> root_;
    QString home_;
    QString tmp_;
    QString build_;
    BuiltGame game_;

    QString applications() const { return home_ + "/Applications"; }
    QString installed() const { return applications() + "/" + bundle_name; }
    // The built game's data folder, which every copy is compared against.
    QString data() const { return game_.data_dir; }

private Q_SLOTS:
    // Draws the icon once for all the tests. The run fails here unless python3 with PIL and
    // icns2png are on PATH.
    void initTestCase()
    {
        QVERIFY(fixtures_.isValid());
        QVERIFY2(!QStandardPaths::findExecutable("icns2png").isEmpty(), "icns2png (icnsutils) is missing");
        icon_ = fixtures_.filePath("icon.png");
        const Run drawn = run("python3", {"-c", draw_icon, icon_});
        QVERIFY2(drawn.exit_code == 0, drawn.err.constData());
    }

    // A fresh home, temporary folder and build output for every test.
    void init()
    {
        // The previous root was removed in cleanup, so nothing from an earlier test remains.
        root_ = std::make_unique<QTemporaryDir>();
        QVERIFY(root_->isValid());
        home_ = root_->filePath("home");
        tmp_ = root_->filePath("tmp");
        build_ = root_->filePath("build");
        QVERIFY(QDir().mkpath(home_) && QDir().mkpath(tmp_));
        qputenv("HOME", QFile::encodeName(home_));
        qputenv("TMPDIR", QFile::encodeName(tmp_));
        // With this unset, downloads_dir reads the default config folder under the new HOME.
        qunsetenv("XDG_CONFIG_HOME");

        // The version "1.4.0 (Android)" is expected to be cut down to "1.4.0" in Info.plist.
        game_ = {{"driftway2", "Driftway 2", "1.4.0 (Android)", "com.featherfling.driftway2", "driftway",
                  QString(64, QLatin1Char('a'))},
                 build_ + "/bin/" + exe_name,
                 build_ + "/games/driftway2"};
        QVERIFY(write_file(game_.executable, script));
        // The build output's executable is executable by no one, so a copy that ends up executable
        // by all proves that the install sets the bits itself.
        QVERIFY(QFile::setPermissions(game_.executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                            | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        QVERIFY(write_file(data() + "/lib/libdriftway.so", "library"));
        QVERIFY(write_file(data() + "/lib/arm64/deep/libextra.so", "extra"));
        QVERIFY(write_file(data() + "/assets/.hidden", "hidden"));
        QVERIFY(write_file(data() + "/assets/levels/1.txt", "level one"));
        // An empty folder, which the copies must leave out; game_entries has no "assets/empty".
        QVERIFY(QDir().mkpath(data() + "/assets/empty"));
        QVERIFY(write_file(build_ + "/outside.txt", "behind a link"));
        // A link to a file, whose contents must arrive in the copy as a regular file.
        QVERIFY(QFile::link(build_ + "/outside.txt", data() + "/assets/linked.txt"));
        QVERIFY(write_file(build_ + "/outside_dir/secret.txt", "not followed"));
        // A link to a folder, whose contents must not be copied at all.
        QVERIFY(QFile::link(build_ + "/outside_dir", data() + "/assets/linked_dir"));
        QVERIFY(QFile::copy(icon_, data() + "/icon.png"));
    }

    void cleanup()
    {
        // Several tests set a rename hook, and clearing it here keeps it from reaching the next
        // test.
        builder::rename_allowed = nullptr;
        root_.reset();
        qputenv("HOME", original_home_);
        // An empty saved TMPDIR is treated as unset, so the variable is removed rather than set to
        // an empty value.
        if (original_tmpdir_.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", original_tmpdir_);
    }

    void install_writes_the_bundle()
    {
        QString error;
        const QString path = builder::install(game_, error);
        QCOMPARE(error, QString());
        QCOMPARE(path, installed());
        // The Applications folder holds only the bundle, with no scratch folder or leftover entry
        // beside it.
        QCOMPARE(entries(applications()), with_bundle(bundle_entries(true)));

        const QString contents = path + "/Contents";
        const QString game = contents + "/Resources/game";
        QCOMPARE(read(contents + "/MacOS/" + exe_name), script);
        QVERIFY(executable_by_all(contents + "/MacOS/" + exe_name));
        QCOMPARE(read(game + "/lib/arm64/deep/libextra.so"), QByteArray("extra"));
        QCOMPARE(read(game + "/assets/.hidden"), QByteArray("hidden"));
        QCOMPARE(read(game + "/assets/levels/1.txt"), QByteArray("level one"));
        // The linked file arrives as a regular file that holds the bytes of the link's target.
        QVERIFY(!QFileInfo(game + "/assets/linked.txt").isSymLink());
        QCOMPARE(read(game + "/assets/linked.txt"), QByteArray("behind a link"));
        QCOMPARE(read(game + "/icon.png"), read(icon_));
        // Info.plist is compared as exact text, with one line feed after the last line.
        QCOMPARE(QString::fromUtf8(read(contents + "/Info.plist")),
                 plist_lines("Driftway 2", "1.4.0", true).join('\n') + '\n');

        // Running the copied script shows that it kept both its content and its execute bits.
        const Run game_run = run(contents + "/MacOS/" + exe_name, {});
        QCOMPARE(game_run.exit_code, 0);
        QCOMPARE(game_run.out, QByteArray("driftway2 runs\n"));

        QCOMPARE(entries(tmp_), QStringList()); // the icon's working folder is gone
    }

    void info_plist_lines_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("escaped_title");
        QTest::addColumn<QString>("short_version");

        // In the expected results, "&" and "<" are escaped but ">" and quotes are not, and an
        // already escaped "&lt;" is escaped again. The short version is the version up to its
        // first blank, so " 1.0" gives an empty one.
        QTest::newRow("plain") << "Driftway 2" << "1.4.0 (Android)" << "Driftway 2" << "1.4.0";
        QTest::newRow("markup in the title")
            << R"(Fish & Chips <Deluxe> "Q" 'A')" << "2.0 with a note"
            << R"(Fish &amp; Chips &lt;Deluxe> "Q" 'A')" << "2.0";
        QTest::newRow("escaped text stays escaped once") << "A &lt; B" << "3" << "A &amp;lt; B" << "3";
        QTest::newRow("version markup") << "Pebble" << "1&2<3 beta" << "Pebble" << "1&amp;2&lt;3";
        QTest::newRow("version begins with a blank") << "Pebble" << " 1.0" << "Pebble" << "";
    }

    void info_plist_lines()
    {
        QFETCH(QString, title);
        QFETCH(QString, version);
        QFETCH(QString, escaped_title);
        QFETCH(QString, short_version);
        game_.game.title = title;
        game_.game.version = version;

        QString error;
        const QString folder = root_->filePath("chosen");
        const QString path = builder::export_portable(game_, folder, error);
        QCOMPARE(error, QString());
        QCOMPARE(path, folder + "/" + title + ".app"); // the folder name keeps the characters
        const QString plist = path + "/Contents/Info.plist";
        // The file ends with a line feed, so the split gives one extra empty element at the end.
        QCOMPARE(QString::fromUtf8(read(plist)).split('\n'),
                 plist_lines(escaped_title, short_version, true) << QString());

        // An independent reader gets the texts back as they were.
        const Run parsed = run("python3", {"-c",
                                           "import plistlib, sys\n"
                                           "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                           "sys.stdout.buffer.write((d['CFBundleName'] + '\\n' + "
                                           "d['CFBundleVersion']).encode())",
                                           plist});
        QVERIFY2(parsed.exit_code == 0, parsed.err.constData());
        // plistlib undoes the escaping, so the name must equal the raw title. The version must be
        // the first blank-separated word; for example, "2.0 with a note" gives "2.0".
        QCOMPARE(QString::fromUtf8(parsed.out), title + "\n" + version.section(' ', 0, 0));
    }

    void icon_file_is_read_by_icnsutils()
    {
        QString error;
        const QString path = builder::install(game_, error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        const QString icns = path + "/Contents/Resources/icon.icns";

        const QByteArray bytes = read(icns);
        // An icns file starts with "icns" and a big-endian 32-bit total length, which must equal
        // the file's size.
        QCOMPARE(bytes.left(4), QByteArray("icns"));
        QCOMPARE(qFromBigEndian<quint32>(bytes.constData() + 4), quint32(bytes.size()));

        const Run listed = run("icns2png", {"-l", icns});
        QCOMPARE(listed.exit_code, 0);
        QCOMPARE(listed.err, QByteArray()); // no element it cannot parse
        // The listing must name each of these twelve element types, quoted; the total line below
        // rules out any other element.
        for (const char* type : {"is32", "s8mk", "ic11", "il32", "l8mk", "ic12", "ic07", "ic13", "ic08", "ic14",
                                 "ic09", "ic10"})
            QVERIFY2(listed.out.contains(QByteArray("'") + type + "'"), type);
        QVERIFY2(listed.out.contains("12 elements total"), listed.out.constData());

        // Every size comes back with the pixels of the icon scaled to it,
        // the 16 and 32 pixel ones through the run-length and mask elements.
        const QString out = root_->filePath("extracted");
        QVERIFY(QDir().mkpath(out));
        const Run extracted = run("icns2png", {"-x", "-o", out, icns});
        QCOMPARE(extracted.exit_code, 0);
        const QImage source = QImage(icon_).convertToFormat(QImage::Format_ARGB32);
        // Each extracted size must match the source scaled with Qt's smooth scaling exactly, pixel
        // for pixel.
        for (int pixels : {16, 32, 64, 128, 256, 512, 1024}) {
            // For example, 32 gives icon_32x32x32.png in the output folder.
            const QString file = QStringLiteral("%1/icon_%2x%2x32.png").arg(out).arg(pixels);
            const QImage got = QImage(file).convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(got.size(), QSize(pixels, pixels));
            const QImage expected = source.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                        .convertToFormat(QImage::Format_ARGB32);
            QVERIFY2(got == expected, qPrintable(file));
            // The plain quarters keep their colours whatever the scaling.
            QCOMPARE(got.pixel(pixels / 8, pixels / 8), qRgba(220, 30, 40, 255));
            // pixels / 8 lies well inside each quarter. At 16 pixels, (2,2) is red, (13,13) is
            // yellow, and (2,13) is in the lower-left quarter with alpha 128.
            QCOMPARE(got.pixel(pixels - 1 - pixels / 8, pixels - 1 - pixels / 8), qRgba(250, 220, 0, 255));
            QCOMPARE(qAlpha(got.pixel(pixels / 8, pixels - 1 - pixels / 8)), 128);
        }
    }

    void unreadable_icon_gives_no_icon_file()
    {
        // Text in place of a PNG: the install must still succeed, only without icon.icns and
        // without the icon key.
        QVERIFY(write_file(data() + "/icon.png", "not a picture"));
        QString error;
        const QString path = builder::install(game_, error);
        QCOMPARE(error, QString());
        QCOMPARE(path, installed());
        QCOMPARE(entries(path), bundle_entries(false));
        const QStringList lines = QString::fromUtf8(read(path + "/Contents/Info.plist")).split('\n');
        // 14 plist lines without the icon key, plus the empty element after the final line feed.
        QCOMPARE(lines.size(), 14 + 1);
        QCOMPARE(lines, plist_lines("Driftway 2", "1.4.0", false) << QString());
        QCOMPARE(entries(tmp_), QStringList());
    }

    // A fixed name in the shared temporary folder could be planted with a
    // link that sends the scaled images, and their removal, elsewhere.
    void icon_working_folder_is_private()
    {
        const QString victim = root_->filePath("victim");
        QVERIFY(write_file(victim + "/keep.txt", "precious"));
        // A link planted under the name that a predictable working folder would take in the shared
        // temporary folder.
        QVERIFY(QFile::link(victim, tmp_ + "/tossvault-driftway2.iconset"));

        QString error;
        const QString path = builder::install(game_, error);
        QVERIFY2(!path.isEmpty(), qPrintable(error));
        QVERIFY(QFileInfo(path + "/Contents/Resources/icon.icns").size() > 0);
        // The link's target keeps its file and its contents.
        QCOMPARE(entries(victim), QStringList{"keep.txt"});
        QCOMPARE(read(victim + "/keep.txt"), QByteArray("precious"));
        // Only the planted link remains in the temporary folder; the install's own working folder
        // has gone.
        QCOMPARE(entries(tmp_), QStringList{"tossvault-driftway2.iconset"});
    }

    void install_replaces_an_existing_bundle()
    {
        // old-only.txt must disappear, because the bundle is replaced whole rather than merged.
        QVERIFY(write_file(installed() + "/Contents/Resources/old-only.txt", "old"));
        QVERIFY(write_file(installed() + "/Contents/MacOS/" + exe_name, "old executable"));

        QString error;
        QCOMPARE(builder::install(game_, error), installed());
        QCOMPARE(error, QString());
        QCOMPARE(entries(installed()), bundle_entries(true));
        QCOMPARE(read(installed() + "/Contents/MacOS/" + exe_name), script);
        QCOMPARE(entries(applications()), with_bundle(bundle_entries(true)));
    }

    // A bundle path that is a link is replaced, not written or emptied through.
    void install_replaces_a_link_not_its_target()
    {
        const QString elsewhere = root_->filePath("elsewhere");
        QVERIFY(write_file(elsewhere + "/mine.txt", "mine"));
        QVERIFY(QDir().mkpath(applications()));
        QVERIFY(QFile::link(elsewhere, installed()));

        QString error;
        QCOMPARE(builder::install(game_, error), installed());
        QVERIFY(!QFileInfo(installed()).isSymLink());
        QCOMPARE(entries(installed()), bundle_entries(true));
        // The link's former target still holds only its own file.
        QCOMPARE(entries(elsewhere), QStringList{"mine.txt"});
    }

    void failed_install_keeps_the_old_bundle()
    {
        QVERIFY(write_file(installed() + "/Contents/MacOS/" + exe_name, "old executable"));
        // Without assets the build output is incomplete, so the install fails and must keep the
        // bundle already there.
        QVERIFY(QDir(data() + "/assets").removeRecursively());

        QString error;
        QCOMPARE(builder::install(game_, error), QString());
        QCOMPARE(error, "Cannot copy the game into " + installed());
        QCOMPARE(read(installed() + "/Contents/MacOS/" + exe_name), QByteArray("old executable"));
        // The old bundle is untouched, and nothing else has been added next to it.
        QCOMPARE(entries(applications()), with_bundle({"Contents/", "Contents/MacOS/", "Contents/MacOS/" + exe_name}));
    }

    // A build that left out a part must never pass for a complete game.
    void missing_build_output_fails_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<bool>("as_folder");
        QTest::newRow("executable") << "bin/tossvault-driftway2" << false;
        // A folder at the executable's path must not pass for the file.
        QTest::newRow("executable is a folder") << "bin/tossvault-driftway2" << true;
        QTest::newRow("game data") << "games/driftway2" << false;
        QTest::newRow("lib") << "games/driftway2/lib" << false;
        QTest::newRow("assets") << "games/driftway2/assets" << false;
        QTest::newRow("icon") << "games/driftway2/icon.png" << false;
    }

    void missing_build_output_fails()
    {
        QFETCH(QString, part);
        QFETCH(bool, as_folder);
        const QString path = build_ + "/" + part;
        // Removes the part, whether it is a folder or a file.
        QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
        if (as_folder)
            QVERIFY(write_file(path + "/inside", "x"));

        QString error;
        QCOMPARE(builder::install(game_, error), QString());
        QCOMPARE(error, "Cannot copy the game into " + installed());
        // No partial bundle and no scratch entry is left in Applications.
        QCOMPARE(entries(applications()), QStringList());

        error.clear();
        const QString chosen = root_->filePath("chosen");
        QCOMPARE(builder::export_portable(game_, chosen, error), QString());
        QCOMPARE(error, "Cannot copy the game into " + chosen + "/" + bundle_name);
        QCOMPARE(entries(chosen), QStringList());

        error.clear();
        const QString folder = root_->filePath("launcher/driftway2");
        QVERIFY(!builder::export_folder(game_, folder, error));
        // export_folder reports the path with native separators, whereas install and
        // export_portable report it as built.
        QCOMPARE(error, "Cannot copy the game into " + QDir::toNativeSeparators(folder));
        QCOMPARE(entries(folder), QStringList());
    }

    void export_portable_writes_into_a_new_folder()
    {
        // Neither chosen nor deeper exists yet, so export_portable has to create both.
        const QString chosen = root_->filePath("chosen/deeper");
        QString error;
        QCOMPARE(builder::export_portable(game_, chosen, error), chosen + "/" + bundle_name);
        QCOMPARE(error, QString());
        QCOMPARE(entries(chosen), with_bundle(bundle_entries(true)));
        QVERIFY(executable_by_all(chosen + "/" + bundle_name + "/Contents/MacOS/" + exe_name));
        // Exporting never creates the Applications folder.
        QVERIFY(!QFileInfo::exists(applications()));
    }

    void export_folder_replaces_the_game_and_keeps_other_files()
    {
        const QString folder = root_->filePath("launcher/driftway2");
        // Only the executable and the game folder are replaced: build.txt and saves stay, and
        // game/stale.txt goes with the old game folder.
        QVERIFY(write_file(folder + "/build.txt", "stamp"));
        QVERIFY(write_file(folder + "/saves/slot1", "save"));
        QVERIFY(write_file(folder + "/game/stale.txt", "stale"));
        QVERIFY(write_file(folder + "/" + exe_name, "old executable"));

        QString error;
        QVERIFY(builder::export_folder(game_, folder, error));
        QCOMPARE(error, QString());
        QStringList expected{"build.txt", "game/", "saves/", "saves/slot1", exe_name};
        expected << prefixed("game/", game_entries);
        expected.sort();
        QCOMPARE(entries(folder), expected);
        QCOMPARE(read(folder + "/" + exe_name), script);
        QVERIFY(executable_by_all(folder + "/" + exe_name));
        QCOMPARE(read(folder + "/game/icon.png"), read(icon_));
        QCOMPARE(read(folder + "/build.txt"), QByteArray("stamp"));

        const Run game_run = run(folder + "/" + exe_name, {});
        QCOMPARE(game_run.out, QByteArray("driftway2 runs\n"));
    }

    void failed_export_folder_keeps_the_old_game()
    {
        const QString folder = root_->filePath("launcher/driftway2");
        QVERIFY(write_file(folder + "/game/lib/old.so", "old"));
        QVERIFY(write_file(folder + "/" + exe_name, "old executable"));
        // Without icon.png the output is incomplete, so the export must fail and keep the old pair
        // in place.
        QVERIFY(QFile::remove(data() + "/icon.png"));

        QString error;
        QVERIFY(!builder::export_folder(game_, folder, error));
        QCOMPARE(error, "Cannot copy the game into " + QDir::toNativeSeparators(folder));
        QCOMPARE(entries(folder), (QStringList{"game/", "game/lib/", "game/lib/old.so", exe_name}));
        QCOMPARE(read(folder + "/" + exe_name), QByteArray("old executable"));
    }

    // The executable and the game data are replaced as a pair, so a rename
    // that fails at any step leaves the folder as it was.
    void export_folder_failing_rename_keeps_the_old_pair_data()
    {
        QTest::addColumn<bool>("had_game");
        QTest::addColumn<bool>("failing_source"); // else the rename onto `name` fails
        QTest::addColumn<QString>("name");
        // With failing_source, the first rename away from the named entry fails, which is the step
        // that moves the old entry aside. Otherwise the first rename onto that name fails.
        QTest::newRow("old executable moved aside") << true << true << exe_name;
        QTest::newRow("old game moved aside") << true << true << "game";
        QTest::newRow("new executable moved in") << true << false << exe_name;
        QTest::newRow("new game moved in") << true << false << "game";
        QTest::newRow("new game moved in, no game before") << false << false << "game";
    }

    void export_folder_failing_rename_keeps_the_old_pair()
    {
        QFETCH(bool, had_game);
        QFETCH(bool, failing_source);
        QFETCH(QString, name);
        const QString folder = root_->filePath("launcher/driftway2");
        QVERIFY(write_file(folder + "/build.txt", "stamp"));
        QStringList before{"build.txt"};
        if (had_game) {
            QVERIFY(write_file(folder + "/game/lib/old.so", "old"));
            QVERIFY(write_file(folder + "/" + exe_name, "old executable"));
            before << "game/" << "game/lib/" << "game/lib/old.so" << exe_name;
        }
        before.sort();

        // Only the first matching rename fails: the ones that put things
        // back must go through.
        const QString failing = folder + "/" + name;
        int refused = 0;
        // The hook is asked before each rename with its source and target, and returning false
        // makes that rename fail.
        builder::rename_allowed = [&](const QString& from, const QString& to) {
            // Depending on the row, from or to is compared. For example, "old game moved aside"
            // refuses the first rename whose source is the folder's game entry.
            if ((failing_source ? from : to) != failing || refused > 0)
                return true;
            ++refused;
            return false;
        };
        QString error;
        QVERIFY(!builder::export_folder(game_, folder, error));
        // Exactly one rename was refused, which proves the failing step was actually reached.
        QCOMPARE(refused, 1);
        QCOMPARE(error, "Cannot copy the game into " + QDir::toNativeSeparators(folder));
        // The listing matches the one from before the export exactly, so no hidden scratch folder
        // is left either.
        QCOMPARE(entries(folder), before);
        if (had_game) {
            QCOMPARE(read(folder + "/" + exe_name), QByteArray("old executable"));
            QCOMPARE(read(folder + "/game/lib/old.so"), QByteArray("old"));
        }

        // Nothing left behind stands in the way of the next export.
        builder::rename_allowed = nullptr;
        // The same folder must now export cleanly and end with only build.txt, the new executable
        // and the new game.
        QVERIFY(builder::export_folder(game_, folder, error));
        QStringList after{"build.txt", "game/", exe_name};
        after << prefixed("game/", game_entries);
        after.sort();
        QCOMPARE(entries(folder), after);
        QCOMPARE(read(folder + "/" + exe_name), script);
    }

    // While an old entry is moved aside, another process may create
    // something at its name; the old entry then cannot return. It must not
    // go with the scratch folder: it stays where it was moved, and the
    // error says where that is.
    void export_folder_failed_rollback_keeps_the_old_entries_data()
    {
        QTest::addColumn<bool>("intruder");           // something appears in "game" while it is aside
        QTest::addColumn<bool>("executable_refused"); // the old executable's way back fails
        QTest::addColumn<QStringList>("stranded");    // old entries kept aside, by their names
        // In each row, the old entries that cannot return are expected to stay in the scratch
        // folder under their positions.
        QTest::newRow("a file appears in the game folder") << true << false << QStringList{"game"};
        QTest::newRow("the old executable cannot return") << false << true << QStringList{exe_name};
        QTest::newRow("neither can return") << true << true << QStringList{exe_name, "game"};
    }

    void export_folder_failed_rollback_keeps_the_old_entries()
    {
        QFETCH(bool, intruder);
        QFETCH(bool, executable_refused);
        QFETCH(QStringList, stranded);
        const QString folder = root_->filePath("launcher/driftway2");
        QVERIFY(write_file(folder + "/build.txt", "stamp"));
        QVERIFY(write_file(folder + "/game/lib/old.so", "old"));
        QVERIFY(write_file(folder + "/" + exe_name, "old executable"));

        const QString data_dest = folder + "/game";
        const QString exe_dest = folder + "/" + exe_name;
        bool intruded = false;
        bool data_refused = false;
        builder::rename_allowed = [&](const QString& from, const QString& to) {
            // Targets the first rename of the new data onto "game", not the one bringing the old
            // game back from an "old-" entry in scratch.
            if (to == data_dest && !from.contains("/old-") && !intruded) {
                if (intruder) {
                    // The rename itself then fails, as a non-empty folder is in the way.
                    intruded = write_file(data_dest + "/other.txt", "another process");
                    // The rename is allowed, but the file now inside "game" makes it fail.
                    return true;
                }
                data_refused = true;
                return false;
            }
            // Refuses the old executable's way back when the row asks for that; every other rename
            // goes through.
            return !(executable_refused && to == exe_dest && from.contains("/old-"));
        };
        QString error;
        QVERIFY(!builder::export_folder(game_, folder, error));
        // Confirms that the chosen failure really happened.
        QVERIFY(intruder ? intruded : data_refused);

        // One hidden scratch folder is left, holding the old entries that
        // could not return and nothing else.
        const QStringList hidden = QDir(folder).entryList({".tossvault-*"}, QDir::AllEntries | QDir::Hidden);
        QCOMPARE(hidden.size(), 1);
        const QString kept = folder + "/" + hidden.first();
        QString expected_error = "Cannot copy the game into " + QDir::toNativeSeparators(folder);
        QStringList kept_entries;
        QStringList expected_entries{"build.txt"};
        for (const QString& name : {exe_name, QStringLiteral("game")}) {
            // In the scratch folder the old executable is expected as old-0 and the old game as
            // old-1.
            const QString old_copy = kept + (name == exe_name ? "/old-0" : "/old-1");
            if (stranded.contains(name)) {
                // Each stranded entry adds one sentence to the error, the executable first. For
                // example: ". The old game could not be put back and is kept in" followed by the
                // path of old-1.
                expected_error += ". The old " + name + " could not be put back and is kept in "
                                  + QDir::toNativeSeparators(old_copy);
                kept_entries << QFileInfo(old_copy).fileName();
                if (name == exe_name)
                    QCOMPARE(read(old_copy), QByteArray("old executable"));
                else
                    QCOMPARE(read(old_copy + "/lib/old.so"), QByteArray("old"));
            } else if (name == exe_name) {
                QCOMPARE(read(exe_dest), QByteArray("old executable"));
                expected_entries << exe_name;
            } else {
                QCOMPARE(read(data_dest + "/lib/old.so"), QByteArray("old"));
                expected_entries << "game/" << "game/lib/" << "game/lib/old.so";
            }
        }
        QCOMPARE(error, expected_error);
        // The scratch folder holds exactly the stranded entries and nothing else.
        QCOMPARE(QDir(kept).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), kept_entries);
        // The intruder's file sits in a new game folder outside the scratch folder.
        if (intruder)
            expected_entries << "game/" << "game/other.txt";
        QStringList outside_scratch;
        for (const QString& entry : entries(folder)) {
            // Everything inside the scratch folder is left out by its name prefix.
            if (!entry.startsWith(hidden.first()))
                outside_scratch << entry;
        }
        QCOMPARE(outside_scratch, sorted(expected_entries));

        // The next export goes through and leaves the kept entries alone.
        builder::rename_allowed = nullptr;
        error.clear();
        // The next export succeeds without removing or reusing the kept entries.
        QVERIFY(builder::export_folder(game_, folder, error));
        QCOMPARE(read(exe_dest), script);
        QCOMPARE(QDir(kept).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), kept_entries);
    }

    void install_failed_rollback_keeps_the_old_bundle()
    {
        // The install version of the same case: an intruding file at the bundle path blocks both
        // the new bundle and the old one's return.
        QVERIFY(write_file(installed() + "/Contents/MacOS/old", "old bundle"));
        bool intruded = false;
        builder::rename_allowed = [&](const QString& from, const QString& to) {
            // The rename is allowed after the file is written, so it fails on the folder that is
            // no longer empty.
            if (to == installed() && !from.contains("/old-") && !intruded)
                intruded = write_file(installed() + "/other.txt", "another process");
            return true;
        };
        QString error;
        QCOMPARE(builder::install(game_, error), QString());
        QVERIFY(intruded);

        const QStringList hidden = QDir(applications()).entryList({".tossvault-*"}, QDir::AllEntries | QDir::Hidden);
        QCOMPARE(hidden.size(), 1);
        const QString old_copy = applications() + "/" + hidden.first() + "/old-0";
        QCOMPARE(error, "Cannot copy the game into " + installed() + ". The old " + bundle_name
                            + " could not be put back and is kept in " + QDir::toNativeSeparators(old_copy));
        QCOMPARE(entries(old_copy), (QStringList{"Contents/", "Contents/MacOS/", "Contents/MacOS/old"}));
        const QDir kept(applications() + "/" + hidden.first());
        QCOMPARE(kept.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"old-0"});
        // Only the intruder's file remains at the bundle path, while the old bundle stays in
        // scratch as old-0.
        QCOMPARE(entries(installed()), QStringList{"other.txt"});
    }

    void replace_file_swaps_only_a_complete_copy()
    {
        const QString source = root_->filePath("source.bin");
        const QString target = root_->filePath("out/target.bin");
        // 3 << 20 is 3 MiB of a single byte.
        QVERIFY(write_file(source, QByteArray(3 << 20, 'n'))); // larger than one read
        QVERIFY(QFile::setPermissions(source, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                  | QFileDevice::ExeOwner | QFileDevice::ReadOther));
        QVERIFY(write_file(target, "old"));

        QVERIFY(builder::replace_file(source, target));
        QCOMPARE(read(target), QByteArray(3 << 20, 'n'));
        // The permissions are copied from the source, its owner execute bit included.
        QCOMPARE(int(QFile::permissions(target)), int(QFile::permissions(source)));

        QVERIFY(write_file(target, "old"));
        // A missing source fails and leaves the target as it was, with no temporary file beside
        // it.
        QVERIFY(!builder::replace_file(root_->filePath("missing.bin"), target));
        QCOMPARE(read(target), QByteArray("old"));
        QCOMPARE(entries(root_->filePath("out")), QStringList{"target.bin"});

        // A link at the destination is replaced, its target left alone.
        const QString other = root_->filePath("other.bin");
        QVERIFY(write_file(other, "other"));
        QVERIFY(QFile::remove(target) && QFile::link(other, target));
        QVERIFY(builder::replace_file(source, target));
        QVERIFY(!QFileInfo(target).isSymLink());
        QCOMPARE(read(other), QByteArray("other"));

        // A folder in the way is not a file to replace.
        const QString folder_target = root_->filePath("out/folder");
        QVERIFY(write_file(folder_target + "/inside", "kept"));
        // replace_file refuses a folder at the target and leaves its contents alone.
        QVERIFY(!builder::replace_file(source, folder_target));
        QCOMPARE(read(folder_target + "/inside"), QByteArray("kept"));
        QCOMPARE(entries(root_->filePath("out")), (QStringList{"folder/", "folder/inside", "target.bin"}));
    }

    void user_folders()
    {
        // Without a user-dirs file, both folders are the plain names under HOME.
        QCOMPARE(builder::applications_dir(), home_ + "/Applications");
        QCOMPARE(builder::downloads_dir(), home_ + "/Downloads");

        const QString config = root_->filePath("config");
        QVERIFY(write_file(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        // Set after the first call, the file is still picked up, with $HOME expanded in its value.
        QCOMPARE(builder::downloads_dir(), home_ + "/Fetched");
    }
};

// Runs the tests with a QCoreApplication; loading images with QImage needs no GUI application.
QTEST_GUILESS_MAIN(TestBundle)
#include "test_bundle.moc"
