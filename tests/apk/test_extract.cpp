// Extraction of an APK's game data, on sample APKs made by
// tools/make-sample-apk and Python's zipfile, compared with what unzip
// extracts from the same archives.
#include "apk/extract.h"
#include "apk/zip_reader.h"

#include "support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_support::Run;
using test_support::file_bytes;
using test_support::fs_path;
using test_support::run;
using test_support::tree;

// The bytes of one archive entry as Info-ZIP's unzip gives them.
QByteArray unzip_entry(const QString &apk, const QString &name)
{
    const Run r = run("unzip", {"-p", apk, name});
    return r.code == 0 ? r.output : "<unzip failed: " + r.output + ">";
}

QStringList entry_names(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The library that make-sample-apk writes for driftway2 1.4.0.
std::string driftway_digest()
{
    const QByteArray library = QByteArray("com.featherfling.driftway2 1.4.0\n").repeated(2048);
    return QCryptographicHash::hash(library, QCryptographicHash::Sha256).toHex().toStdString();
}

apk::GameSpec driftway()
{
    return {"driftway2", "driftway", driftway_digest()};
}

// Density -> entry of its launcher icon in the sample APKs.
const QMap<int, QString> icon_entries = {
    {160, "res/mipmap-mdpi-v4/icon.png"},   {240, "res/mipmap-hdpi-v4/icon.png"},
    {320, "res/mipmap-xhdpi-v4/icon.png"},  {480, "res/mipmap-xxhdpi-v4/icon.png"},
    {640, "res/mipmap-xxxhdpi-v4/icon.png"},
};

} // namespace

class TestExtract : public QObject {
    Q_OBJECT

    QTemporaryDir fixtures;
    QJsonObject expect;

    QString apk(const QString &name) const { return fixtures.filePath(name); }

    struct Outcome {
        bool ok = false;
        std::string error;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    };

    Outcome extract(const QString &apk_name, const QString &dest, const apk::GameSpec &spec = driftway())
    {
        Outcome outcome;
        outcome.error = "untouched";
        apk::ZipReader reader;
        if (!reader.open(fs_path(apk(apk_name)))) {
            outcome.error = "cannot open the fixture: " + reader.error;
            return outcome;
        }
        outcome.ok = apk::extract(reader, spec, fs_path(dest), outcome.error,
                                  [&outcome](std::uint64_t done, std::uint64_t total) {
                                      outcome.progress.emplace_back(done, total);
                                  });
        return outcome;
    }

private slots:
    void initTestCase();
    void extracts_what_unzip_extracts();
    void progress_counts_asset_bytes();
    void apk_without_assets();
    void density_icons_data();
    void density_icons();
    void second_run_rewrites_nothing();
    void unsafe_asset_names_stop_the_run_data();
    void unsafe_asset_names_stop_the_run();
    void unsafe_library_names_are_refused_data();
    void unsafe_library_names_are_refused();
    void library_failures_leave_no_marker_data();
    void library_failures_leave_no_marker();
    void write_failures_are_failures_data();
    void write_failures_are_failures();
    void is_safe_name_data();
    void is_safe_name();
};

void TestExtract::initTestCase()
{
    QVERIFY(fixtures.isValid());
    const Run made = test_support::run_fixture_script("make_extract_apks.py", {fixtures.path()});
    QVERIFY2(made.code == 0, made.output.constData());
    expect = QJsonDocument::fromJson(file_bytes(fixtures.filePath("expect.json"))).object();
    QVERIFY(expect.contains("full.apk"));
}

void TestExtract::extracts_what_unzip_extracts()
{
    QTemporaryDir work;
    const QString dest = work.filePath("game");
    const QString reference = work.filePath("unzip");
    QVERIFY(QDir().mkpath(dest));
    QFile keep(dest + "/keep.txt");
    QVERIFY(keep.open(QIODevice::WriteOnly) && keep.write("mine") == 4);
    keep.close();

    const Outcome outcome = extract("full.apk", dest);
    QVERIFY2(outcome.ok, outcome.error.c_str());
    QCOMPARE(outcome.error, std::string("untouched"));

    // Only "assets/" entries are copied, and exactly as unzip has them.
    const Run unzipped = run("unzip", {"-q", apk("full.apk"), "assets/*", "-d", reference});
    QVERIFY2(unzipped.code == 0, unzipped.output.constData());
    const QMap<QString, QByteArray> assets = tree(dest + "/assets");
    QCOMPARE(assets.size(), 7);
    QCOMPARE(assets, tree(reference + "/assets"));
    QCOMPARE(entry_names(dest),
             QStringList({".complete", "assets", "icon.ico", "icon.png", "icons", "keep.txt", "lib"}));
    QCOMPARE(file_bytes(dest + "/keep.txt"), QByteArray("mine"));

    // The largest icon, its ICO wrapping, and one file per density.
    const QByteArray largest = unzip_entry(apk("full.apk"), icon_entries[640]);
    QCOMPARE(file_bytes(dest + "/icon.png"), largest);
    const Run listed = run("icotool", {"-l", dest + "/icon.ico"});
    QVERIFY2(listed.code == 0, listed.output.constData());
    QVERIFY2(listed.output.contains("--width=192 --height=192"), listed.output.constData());
    QVERIFY(QDir().mkpath(work.filePath("ico")));
    QCOMPARE(run("icotool", {"-x", "-o", work.filePath("ico"), dest + "/icon.ico"}).code, 0);
    QCOMPARE(tree(work.filePath("ico")).values(), QList<QByteArray>{largest});
    QCOMPARE(entry_names(dest + "/icons"),
             QStringList({"160.png", "240.png", "320.png", "480.png", "640.png"}));
    for (auto it = icon_entries.begin(); it != icon_entries.end(); ++it)
        QCOMPARE(file_bytes(dest + "/icons/" + QString::number(it.key()) + ".png"),
                 unzip_entry(apk("full.apk"), it.value()));

    QCOMPARE(entry_names(dest + "/lib"), QStringList{"libdriftway.so"});
    QCOMPARE(file_bytes(dest + "/lib/libdriftway.so"),
             unzip_entry(apk("full.apk"), "lib/armeabi-v7a/libdriftway.so"));
    QVERIFY(QFileInfo(dest + "/.complete").isFile());
    QCOMPARE(QFileInfo(dest + "/.complete").size(), 0);
}

void TestExtract::progress_counts_asset_bytes()
{
    QTemporaryDir work;
    const Outcome outcome = extract("full.apk", work.filePath("game"));
    QVERIFY2(outcome.ok, outcome.error.c_str());

    // One call per asset file, in directory order; folder entries count in
    // the total but are not written.
    std::uint64_t total = 0;
    std::vector<std::uint64_t> sizes;
    for (const QJsonValue &value : expect["full.apk"].toArray()) {
        const QJsonArray entry = value.toArray();
        total += entry[1].toInteger();
        if (!entry[0].toString().endsWith('/'))
            sizes.push_back(entry[1].toInteger());
    }
    QCOMPARE(outcome.progress.size(), sizes.size());
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        done += sizes[i];
        QCOMPARE(outcome.progress[i].first, done);
        QCOMPARE(outcome.progress[i].second, total);
    }
    QCOMPARE(done, total);
}

void TestExtract::apk_without_assets()
{
    QTemporaryDir work;
    const QString dest = work.filePath("game");
    const Outcome outcome = extract("no-assets.apk", dest);
    QVERIFY2(outcome.ok, outcome.error.c_str());
    QVERIFY(outcome.progress.empty());
    QCOMPARE(entry_names(dest), QStringList({".complete", "icon.ico", "icon.png", "icons", "lib"}));
}

void TestExtract::density_icons_data()
{
    QTest::addColumn<QString>("apk");
    QTest::addColumn<QString>("largest");  // entry that becomes icon.png, or none
    QTest::addColumn<QStringList>("files"); // NAME=ENTRY under icons/

    // Density 0 is written as 160, after the 160 icon of larger area.
    QTest::newRow("densities 0, 160, 480")
        << "densities.apk" << icon_entries[480]
        << QStringList{"160.png=res/mipmap/icon.png", "480.png=" + icon_entries[480]};
    // A density whose file is missing from the archive is passed over.
    QTest::newRow("one icon missing")
        << "missing-icon.apk" << icon_entries[640]
        << QStringList{"160.png=" + icon_entries[160], "320.png=" + icon_entries[320],
                       "480.png=" + icon_entries[480], "640.png=" + icon_entries[640]};
    // Of 200 configurations naming two files in turn, the last of each
    // density decides its file.
    QStringList alternating;
    for (int density = 100; density < 110; ++density) {
        alternating << QString::number(density) + ".png=res/mipmap-mdpi-v4/"
                           + (density % 2 == 0 ? "other.png" : "icon.png");
    }
    QTest::newRow("two files named in turn") << "alternating-icons.apk" << "res/mipmap-mdpi-v4/icon.png"
                                             << alternating;
    // An adaptive icon is no PNG: no icon files at all, and still success.
    QTest::newRow("no PNG icon") << "no-icon.apk" << QString() << QStringList();
}

void TestExtract::density_icons()
{
    QFETCH(QString, apk);
    QFETCH(QString, largest);
    QFETCH(QStringList, files);

    QTemporaryDir work;
    const QString dest = work.filePath("game");
    const Outcome outcome = extract(apk, dest);
    QVERIFY2(outcome.ok, outcome.error.c_str());
    QVERIFY(QFileInfo(dest + "/.complete").isFile());

    if (largest.isEmpty()) {
        QVERIFY(!QFileInfo::exists(dest + "/icon.png"));
        QVERIFY(!QFileInfo::exists(dest + "/icon.ico"));
        QVERIFY(!QFileInfo::exists(dest + "/icons"));
        return;
    }
    QCOMPARE(file_bytes(dest + "/icon.png"), unzip_entry(this->apk(apk), largest));
    QStringList names;
    for (const QString &file : files) {
        const QString name = file.section('=', 0, 0);
        names << name;
        QCOMPARE(file_bytes(dest + "/icons/" + name), unzip_entry(this->apk(apk), file.section('=', 1)));
    }
    QCOMPARE(entry_names(dest + "/icons"), names);
}

void TestExtract::second_run_rewrites_nothing()
{
    QTemporaryDir work;
    const QString dest = work.filePath("game");
    Outcome outcome = extract("full.apk", dest);
    QVERIFY2(outcome.ok, outcome.error.c_str());

    const QDateTime past = QDateTime::fromSecsSinceEpoch(1000000000);
    QDirIterator it(dest, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith("/.complete"))
            continue;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(past, QFileDevice::FileModificationTime));
        files << path;
    }
    QCOMPARE(files.size(), 7 + 2 + 5 + 1);

    outcome = extract("full.apk", dest);
    QVERIFY2(outcome.ok, outcome.error.c_str());
    for (const QString &path : files)
        QVERIFY2(QFileInfo(path).lastModified() == past, qPrintable(path));
    QVERIFY(QFileInfo(dest + "/.complete").isFile());
}

void TestExtract::unsafe_asset_names_stop_the_run_data()
{
    QTest::addColumn<QString>("apk");
    QTest::addColumn<QString>("name");
    QTest::newRow("..") << "hostile-dotdot.apk" << "assets/../evil.txt";
    QTest::newRow("deep ..") << "hostile-deep-dotdot.apk" << "assets/a/../../../evil.txt";
    QTest::newRow("backslash") << "hostile-backslash.apk" << "assets/a\\..\\..\\evil.txt";
    QTest::newRow("colon") << "hostile-colon.apk" << "assets/c:evil.txt";
    QTest::newRow("//") << "hostile-double-slash.apk" << "assets//evil.txt";
    QTest::newRow(".") << "hostile-dot.apk" << "assets/./evil.txt";
}

void TestExtract::unsafe_asset_names_stop_the_run()
{
    QFETCH(QString, apk);
    QFETCH(QString, name);

    QTemporaryDir work;
    const QString dest = work.filePath("a/b/game");
    QVERIFY(QDir().mkpath(dest));
    QFile marker(dest + "/.complete");
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();

    const Outcome outcome = extract(apk, dest);
    QVERIFY(!outcome.ok);
    QCOMPARE(QString::fromStdString(outcome.error), "unsafe file name in the APK: " + name);
    // The asset before it stays, nothing after it is written, and nothing
    // reached a place outside dest.
    QCOMPARE(tree(work.path()), (QMap<QString, QByteArray>{{"a/b/game/assets/first.txt", "first\n"}}));
}

void TestExtract::unsafe_library_names_are_refused_data()
{
    QTest::addColumn<QString>("library");
    QTest::newRow("climbs out") << "../../../../escape";
    QTest::newRow("climbs out later") << "x/../../../../../escape";
    QTest::newRow("backslash") << "..\\..\\escape";
    QTest::newRow("colon") << "c:escape";
}

void TestExtract::unsafe_library_names_are_refused()
{
    QFETCH(QString, library);

    QTemporaryDir work;
    const QString dest = work.filePath("a/b/game");
    // library-escape.apk holds "lib/armeabi-v7a/lib../../../../escape.so"
    // with these bytes, so a run without the check would write it.
    const std::string digest =
        QCryptographicHash::hash("escaped library\n", QCryptographicHash::Sha256).toHex().toStdString();
    const Outcome outcome = extract("library-escape.apk", dest, {"escape", library.toStdString(), digest});
    QVERIFY(!outcome.ok);
    QCOMPARE(QString::fromStdString(outcome.error), "unsafe library name: " + library);
    QCOMPARE(tree(work.path()), (QMap<QString, QByteArray>{}));
}

void TestExtract::library_failures_leave_no_marker_data()
{
    QTest::addColumn<QString>("apk");
    QTest::addColumn<bool>("upper_case_digest");
    QTest::addColumn<QString>("error");
    QTest::newRow("another version") << "other-version.apk" << false << "unsupported build of libdriftway.so";
    QTest::newRow("upper-case digest") << "full.apk" << true << "unsupported build of libdriftway.so";
    QTest::newRow("no library") << "no-library.apk" << false
                                << "no lib/armeabi-v7a/libdriftway.so in the archive";
    QTest::newRow("damaged asset") << "damaged.apk" << false << "checksum mismatch in assets/bad.bin";
    QTest::newRow("assets sharing their stored bytes")
        << "shared-assets.apk" << false << "overlapping entry assets/copy-1.bin";
}

void TestExtract::library_failures_leave_no_marker()
{
    QFETCH(QString, apk);
    QFETCH(bool, upper_case_digest);
    QFETCH(QString, error);

    QTemporaryDir work;
    const QString dest = work.filePath("game");
    QVERIFY(QDir().mkpath(dest));
    QFile marker(dest + "/.complete");
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();

    apk::GameSpec spec = driftway();
    if (upper_case_digest)
        spec.sha256 = QByteArray::fromStdString(spec.sha256).toUpper().toStdString();
    const Outcome outcome = extract(apk, dest, spec);
    QVERIFY(!outcome.ok);
    QCOMPARE(QString::fromStdString(outcome.error), error);
    QVERIFY(!QFileInfo::exists(dest + "/.complete"));
    QVERIFY(!QFileInfo::exists(dest + "/lib"));
    if (apk == "damaged.apk") {
        QCOMPARE(tree(dest), (QMap<QString, QByteArray>{{"assets/good.txt", "good\n"}}));
    } else if (apk == "shared-assets.apk") {
        QCOMPARE(tree(dest), (QMap<QString, QByteArray>{{"assets/big.bin", QByteArray("shared asset\n").repeated(1000)}}));
    } else {
        // Assets and icons were written before the library was looked at.
        QVERIFY(QFileInfo(dest + "/icon.png").isFile());
        QVERIFY(QFileInfo(dest + "/icons").isDir());
    }
}

void TestExtract::write_failures_are_failures_data()
{
    QTest::addColumn<QString>("blocker");  // folder put where a file goes
    QTest::addColumn<QString>("failing");  // path named in the error
    QTest::addColumn<bool>("assets_done");

    QTest::newRow("asset") << "assets/data/game.txt" << "assets/data/game.txt" << false;
    QTest::newRow("icon.png") << "icon.png" << "icon.png" << true;
    QTest::newRow("icon.ico") << "icon.ico" << "icon.png" << true;
    QTest::newRow("density icon") << "icons/160.png" << "icons/160.png" << true;
    QTest::newRow("library") << "lib/libdriftway.so" << "lib/libdriftway.so" << true;
    QTest::newRow("marker") << ".complete/inside" << "lib/libdriftway.so" << true;
}

void TestExtract::write_failures_are_failures()
{
    QFETCH(QString, blocker);
    QFETCH(QString, failing);
    QFETCH(bool, assets_done);

    QTemporaryDir work;
    const QString dest = work.filePath("game");
    QVERIFY(QDir().mkpath(dest + "/" + blocker));

    const Outcome outcome = extract("full.apk", dest);
    QVERIFY(!outcome.ok);
    QCOMPARE(QString::fromStdString(outcome.error), "cannot write " + dest + "/" + failing);
    QVERIFY(!QFileInfo(dest + "/.complete").isFile());
    QCOMPARE(QFileInfo::exists(dest + "/assets/deep/a/b/c.bin"), assets_done);
}

void TestExtract::is_safe_name_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("safe");

    QTest::newRow("two parts") << QByteArray("assets/a.txt") << true;
    QTest::newRow("one part") << QByteArray("a") << true;
    QTest::newRow("three dots") << QByteArray("assets/.../x") << true;
    QTest::newRow("dots inside a part") << QByteArray("a..b/..c/d..") << true;
    QTest::newRow("hidden file") << QByteArray("assets/.hidden") << true;
    QTest::newRow("UTF-8") << QByteArray("assets/\xc3\xa9t\xc3\xa9") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("rooted") << QByteArray("/etc/passwd") << false;
    QTest::newRow("backslash") << QByteArray("assets\\a") << false;
    QTest::newRow("colon") << QByteArray("assets/c:a") << false;
    QTest::newRow("double slash") << QByteArray("assets//a") << false;
    QTest::newRow("trailing slash") << QByteArray("assets/") << false;
    QTest::newRow("dot part") << QByteArray("assets/./a") << false;
    QTest::newRow("dot alone") << QByteArray(".") << false;
    QTest::newRow("dot-dot part") << QByteArray("assets/../a") << false;
    QTest::newRow("dot-dot last") << QByteArray("assets/..") << false;
    QTest::newRow("dot-dot first") << QByteArray("../a") << false;
}

void TestExtract::is_safe_name()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, safe);
    QCOMPARE(apk::is_safe_name(std::string_view(name.constData(), std::size_t(name.size()))), safe);
}

QTEST_GUILESS_MAIN(TestExtract)
#include "test_extract.moc"
