// The launcher icons of APKs made by tools/make-sample-apk and by
// tests/fixtures/icon_apks.py and costly_icon_apks.py, checked against
// expectations from how they were made and against what aapt and androguard
// read from them.

#include "apk/app_icons.h"
#include "apk/zip_reader.h"

#include "support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <filesystem>

namespace {

using test_support::Run;
using test_support::run;

// Formats one icon as "path density WxH", e.g. "res/mipmap-mdpi-v4/icon.png 160 48x48"; the tests
// compare lists of such texts, so order and every field count.
QString describe(const QString &path, int density, quint32 width, quint32 height)
{
    return QStringLiteral("%1 %2 %3x%4").arg(path).arg(density).arg(width).arg(height);
}

// What icons_of found: whether the archive opened, the icons in app_icons's order, and the
// reader's error text afterwards.
struct Lookup {
    bool opened = false;
    QStringList icons;
    std::string error;
};

Lookup icons_of(const QString &apk)
{
    apk::ZipReader reader;
    Lookup lookup;
    // A failed open returns at once with no icons and no error; the tests check `opened` before
    // the icons.
    lookup.opened = reader.open(test_support::fs_path(apk));
    if (!lookup.opened)
        return lookup;
    for (const auto &icon : apk::app_icons(reader))
        lookup.icons << describe(QString::fromStdString(*icon.path), icon.density, icon.width, icon.height);
    // Taken after app_icons, so it holds what reading the icons left, as
    // missing_png_leaves_read_error checks.
    lookup.error = reader.error;
    return lookup;
}

// A square icon at res/<folder>/icon.png: icon("mipmap-hdpi-v4", 240, 72) gives
// "res/mipmap-hdpi-v4/icon.png 240 72x72".
QString icon(const char *folder, int density, int size)
{
    return describe(QStringLiteral("res/%1/icon.png").arg(QLatin1String(folder)), density, size, size);
}

// The five icons expected from sample rows that pass no --icons and from the truncated fixtures,
// largest first; each side is 48 × density / 160, so 160 gives 48 and 640 gives 192.
const QStringList sample_icons{
    icon("mipmap-xxxhdpi-v4", 640, 192), icon("mipmap-xxhdpi-v4", 480, 144), icon("mipmap-xhdpi-v4", 320, 96),
    icon("mipmap-hdpi-v4", 240, 72), icon("mipmap-mdpi-v4", 160, 48),
};

// aapt's names of the density qualifiers.
int density_of(const QString &config)
{
    // Takes the first dash-separated part that is a name here or a number before "dpi":
    // "xxhdpi-v4" gives 480, "130dpi-v4" gives 130, and "v4" or the empty default gives 0.
    static const QHash<QString, int> names{
        {"ldpi", 120}, {"mdpi", 160}, {"tvdpi", 213}, {"hdpi", 240}, {"xhdpi", 320},
        {"xxhdpi", 480}, {"xxxhdpi", 640}, {"anydpi", 0xFFFE}, {"nodpi", 0xFFFF},
    };
    static const QRegularExpression number(QStringLiteral("^(\\d+)dpi$"));
    for (const QString &part : config.split('-')) {
        if (names.contains(part))
            return names[part];
        if (const auto match = number.match(part); match.hasMatch())
            return match.captured(1).toInt();
    }
    return 0;
}

} // namespace

// Checks apk::app_icons on sample APKs made per data row and fixture APKs made once, against fixed
// expectations and against what aapt and androguard read from the same files.
class TestAppIcons : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    // Folder inside `work` where initTestCase has the fixture scripts write their APKs.
    QString fixtures;

    QHash<QString, QString> made_apks;   // by arguments: the rows share their APKs

    QString make_apk(const QStringList &arguments)
    {
        // operator[] inserts an empty path for new arguments, so empty means not made yet; joining
        // with newlines keeps {"a b"} apart from {"a", "b"}.
        QString &apk = made_apks[arguments.join('\n')];
        if (!apk.isEmpty())
            return apk;
        // The map already holds the new key here, so the first APK is sample-1.apk, the next
        // sample-2.apk.
        apk = work.filePath(QStringLiteral("sample-%1.apk").arg(made_apks.size()));
        const Run made = run("python3", QStringList{QStringLiteral(TOSSVAULT_REPO_DIR "/tools/make-sample-apk")}
                                            + arguments + QStringList{"-o", apk});
        // A failure only warns: the path is kept, later calls reuse it without retrying, and the
        // failure shows in whichever check reads the file.
        if (made.code != 0)
            qWarning("make-sample-apk failed: %s", made.output.constData());
        return apk;
    }

    // Rows shared by the checks against the expectations and the other readers.
    void sample_rows(bool with_expectation)
    {
        // Without expectations only the arguments column exists, and the lambda adds nothing more,
        // since a row must hold one value per column.
        QTest::addColumn<QStringList>("arguments");
        if (with_expectation)
            QTest::addColumn<QStringList>("expected");

        auto row = [&](const char *name, const QStringList &arguments, const QStringList &expected) {
            auto &data = QTest::newRow(name) << arguments;
            if (with_expectation)
                data << expected;
        };
        row("driftway2", {"--game", "driftway2"}, sample_icons);
        row("pebblecourt, another version", {"--game", "pebblecourt", "--version", "2.2.0"}, sample_icons);
        // --icons lists density:size pairs; the expectation is ordered by area, largest first, and
        // density 0 lands in the plain drawable folder.
        row("drawable, UTF-8 manifest, UTF-16 table, no density",
            {"--game", "pebblecourt", "--icon-type", "drawable", "--manifest-pool", "utf8", "--table-pool", "utf16",
             "--icons", "0:32,160:48,480:144"},
            {icon("drawable-xxhdpi-v4", 480, 144), icon("drawable-mdpi-v4", 160, 48), icon("drawable", 0, 32)});
        row("UTF-8 manifest and table", {"--game", "driftway2", "--manifest-pool", "utf8", "--icons", "160:48,240:72"},
            {icon("mipmap-hdpi-v4", 240, 72), icon("mipmap-mdpi-v4", 160, 48)});
        row("UTF-16 manifest and table", {"--game", "driftway2", "--table-pool", "utf16", "--icons", "320:96,160:48"},
            {icon("mipmap-xhdpi-v4", 320, 96), icon("mipmap-mdpi-v4", 160, 48)});
        // No icon attribute gives no icons; aapt then finds no reference either, and two empty
        // lists are compared.
        row("no icon attribute", {"--game", "driftway2", "--no-icon"}, {});
        // Omitting the entries of densities 160 and 480 drops exactly those two from the default
        // five.
        row("icon entries missing", {"--game", "driftway2", "--omit-icon", "160", "--omit-icon", "480"},
            {icon("mipmap-xxxhdpi-v4", 640, 192), icon("mipmap-xhdpi-v4", 320, 96), icon("mipmap-hdpi-v4", 240, 72)});
        // Icons that are no PNG, and an XML adaptive icon alone, give no icons; agrees_with_aapt
        // recognises these rows by their arguments.
        row("icons that are no PNG", {"--game", "driftway2", "--icon-format", "not-png"}, {});
        row("adaptive icon only", {"--game", "driftway2", "--icon-format", "xml"}, {});
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase stops the whole run, since no test can work without the folder
        // and the fixtures.
        QVERIFY(work.isValid());
        fixtures = work.filePath("fixtures");
        for (const char *script : {"icon_apks.py", "costly_icon_apks.py"}) {
            // Each script takes the output folder as its one argument; its output shows in the
            // failure message.
            const Run made = test_support::run_fixture_script(script, {fixtures});
            QVERIFY2(made.code == 0, made.output.constData());
        }
    }

    void reads_sample_apks_data() { sample_rows(true); }

    void reads_sample_apks()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        // make_apk caches by arguments, so the aapt and androguard checks read this same file.
        const Lookup lookup = icons_of(make_apk(arguments));
        QVERIFY(lookup.opened);
        // Compared as ordered lists: the order app_icons gives is part of what is checked.
        QCOMPARE(lookup.icons, expected);
    }

    // aapt's view: the icon attribute's resource in the manifest, and every
    // configuration of that resource in the table.
    void agrees_with_aapt_data() { sample_rows(false); }

    void agrees_with_aapt()
    {
        QFETCH(QStringList, arguments);
        const QString apk = make_apk(arguments);

        // The dump's icon attribute line carries the referenced resource id as eight hex digits;
        // no match means the manifest names no icon resource, and by_aapt stays empty.
        const Run tree = run("aapt", {"dump", "xmltree", apk, "AndroidManifest.xml"});
        QVERIFY2(tree.code == 0, tree.output.constData());
        const auto reference = QRegularExpression(QStringLiteral("A: android:icon\\(0x01010002\\)=@0x([0-9a-f]{8})"))
                                   .match(QString::fromUtf8(tree.output));

        QStringList by_aapt;   // "path density", for PNG files present in the archive
        if (reference.hasMatch()) {
            const Run table = run("aapt", {"dump", "--values", "resources", apk});
            QVERIFY2(table.code == 0, table.output.constData());
            // The archive's entry names, used to leave out paths the table names but the archive
            // lacks.
            const Run listing = run("unzip", {"-Z1", apk});
            QVERIFY2(listing.code == 0, listing.output.constData());
            const QStringList entries = QString::fromUtf8(listing.output).split('\n', Qt::SkipEmptyParts);

            const QStringList lines = QString::fromUtf8(table.output).split('\n');
            const QRegularExpression config(QStringLiteral("^\\s+config (\\S+):$"));
            const QRegularExpression value(QStringLiteral("^\\s+\\(string(8|16)\\) \"(.*)\"$"));
            const QString resource = "resource 0x" + reference.captured(1) + ' ';
            // Density of the configuration block being read; each "config" line updates it, and
            // "(default)" counts as density 0.
            int density = -1;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (const auto match = config.match(lines[i]); match.hasMatch())
                    density = density_of(match.captured(1) == "(default)" ? QString() : match.captured(1));
                // A resource line for the icon's id is followed by its string value; the last line
                // cannot start one, as no value follows it.
                if (!lines[i].trimmed().startsWith(resource) || i + 1 >= lines.size())
                    continue;
                const auto path = value.match(lines[i + 1]);
                // Any value other than a string8 or string16 path fails with that line printed.
                QVERIFY2(path.hasMatch(), qPrintable(lines[i + 1]));
                if (entries.contains(path.captured(2)))
                    by_aapt << path.captured(2) + ' ' + QString::number(density);
            }
            // A named icon must yield at least one present file, so a parse that matched nothing
            // fails here instead of passing against an empty list.
            QVERIFY(!by_aapt.isEmpty());
        }

        const Lookup lookup = icons_of(apk);
        QStringList ours;
        // section(' ', 0, 1) keeps "path density" and drops the size, matching by_aapt's form.
        for (const QString &icon : lookup.icons)
            ours << icon.section(' ', 0, 1);
        // For non-PNG and XML icons, whatever aapt lists, app_icons must give none, so the aapt
        // list is not compared.
        const bool pngs = !arguments.contains("not-png") && !arguments.contains("xml");
        if (!pngs) {
            QVERIFY(ours.isEmpty());
            return;
        }
        // Only the set is compared here, not the order, so both lists are sorted.
        std::sort(ours.begin(), ours.end());
        std::sort(by_aapt.begin(), by_aapt.end());
        QCOMPARE(ours, by_aapt);

        // The badging names the file aapt picks for each density.
        const Run badging = run("aapt", {"dump", "badging", apk});
        QVERIFY2(badging.code == 0, badging.output.constData());
        for (const QString &icon : std::as_const(ours)) {
            const QString path = icon.section(' ', 0, 0);
            const QString density = icon.section(' ', 1, 1);
            // Entries of density 0 are left out of the badging check.
            if (density != "0")
                QVERIFY2(badging.output.contains(QStringLiteral("application-icon-%1:'%2'").arg(density, path).toUtf8()),
                         qPrintable(icon));
        }
    }

    void agrees_with_androguard_data() { sample_rows(false); }

    void agrees_with_androguard()
    {
        QFETCH(QStringList, arguments);
        const QString apk = make_apk(arguments);
        const Run read = test_support::run_fixture_script("icons_by_androguard.py", {apk});
        // Exit code 3 from the script means androguard is missing, which skips the test instead of
        // failing it.
        if (read.code == 3)
            QSKIP("androguard is not installed");
        QVERIFY2(read.code == 0, read.output.constData());

        struct Found {
            QString text;
            quint64 area;
        };
        std::vector<Found> found;
        for (const QString &line : QString::fromUtf8(read.output).split('\n', Qt::SkipEmptyParts)) {
            // Each line is "density width height path"; a path with a space would split into more
            // than four fields and fail here.
            const QStringList f = line.split(' ');
            QCOMPARE(f.size(), 4);
            // The area is taken in 64 bits, since 65536 × 65537 would wrap in 32.
            found.push_back({describe(f[3], f[0].toInt(), f[1].toUInt(), f[2].toUInt()),
                             quint64(f[1].toUInt()) * f[2].toUInt()});
        }
        // Largest area first, ties keeping the script's order; the result must equal app_icons's
        // list exactly, order included.
        std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.area > b.area; });
        QStringList theirs;
        for (const auto &f : found)
            theirs << f.text;
        QCOMPARE(icons_of(apk).icons, theirs);
    }

    void edge_cases_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("expected");

        const QString mdpi = icon("mipmap-mdpi-v4", 160, 48);
        const QString hdpi = icon("mipmap-hdpi-v4", 240, 72);
        const QStringList both{hdpi, mdpi};

        // The two 48×48 icons tie on area, so only their table order places them after the 72×72
        // hdpi one; the reversed fixture swaps them in the expectation as well.
        QTest::newRow("equal areas keep table order")
            << "equal_area" << QStringList{hdpi, icon("mipmap", 0, 48), mdpi};
        QTest::newRow("equal areas keep table order, reversed")
            << "equal_area_reversed" << QStringList{hdpi, mdpi, icon("mipmap", 0, 48)};
        QStringList many;
        for (int i = 0; i < 24; ++i) {
            // 7 and 24 share no factor, so i from 0 to 23 gives each density from 130 to 153 once,
            // shuffled: 130, 137, 144, 151, 134 and so on. All are 16×16, so this table order must
            // survive the sort by area.
            const int density = 130 + (7 * i) % 24;
            many << describe(QStringLiteral("res/mipmap-%1dpi-v4/icon.png").arg(density), density, 16, 16);
        }
        QTest::newRow("many equal areas keep table order") << "many_equal_areas" << many;
        // An icon attribute below or before the application element gives no icons.
        QTest::newRow("icon below the application element") << "icon_after_application" << QStringList{};
        QTest::newRow("icon before the application element") << "icon_before_application" << QStringList{};
        // The attribute is found by its name alone or by its resource id alone, but not when both
        // differ.
        QTest::newRow("icon known by name only") << "icon_by_name_only" << both;
        QTest::newRow("icon known by resource id only") << "icon_by_id_only" << both;
        QTest::newRow("other name, other id") << "icon_other_id_other_name" << QStringList{};
        QTest::newRow("string icon, then a reference") << "icon_string_then_reference" << both;
        // A reference to resource 0 names no icon.
        QTest::newRow("reference 0") << "icon_reference_zero" << QStringList{};
        QTest::newRow("accented element name, UTF-16") << "accented_application_utf16" << QStringList{};
        QTest::newRow("accented element name, UTF-8") << "accented_application_utf8" << QStringList{};
        QTest::newRow("UTF-16 pools") << "application_utf16" << both;
        QTest::newRow("UTF-8 pools") << "application_utf8" << both;
        // The folder prefix and "icon.png" take 27 characters, so QString(300 - 27, 'd') makes a
        // path of exactly 300; the UTF-16 one is 0x8000 + 40 units long.
        QTest::newRow("long path, UTF-8")
            << "long_path_utf8"
            << QStringList{hdpi, describe("res/mipmap-mdpi-v4/" + QString(300 - 27, 'd') + "icon.png", 160, 48, 48)};
        QTest::newRow("long path, UTF-16")
            << "long_path_utf16"
            << QStringList{hdpi, describe("res/mipmap-mdpi-v4/" + QString(0x8000 + 40 - 27, 'd') + "icon.png", 160,
                                          48, 48)};
        QTest::newRow("strings start past the end") << "strings_start_past_end" << QStringList{};
        // A string count far beyond what the data holds still finds both icons.
        QTest::newRow("string count far beyond the data") << "huge_string_count" << both;
        QTest::newRow("one long string at every index") << "repeated_long_string" << both;
        QTest::newRow("no entry in one configuration") << "no_entry_in_one_config" << QStringList{hdpi};
        QTest::newRow("sparse configuration") << "sparse_config" << QStringList{hdpi};
        QTest::newRow("complex and integer values") << "complex_and_int_values" << QStringList{hdpi};
        QTest::newRow("icon in another package") << "other_package" << QStringList{};
        QTest::newRow("two packages of the same id") << "two_packages" << both;
        QTest::newRow("upper-case .PNG") << "upper_case_suffix" << QStringList{hdpi};
        // Of the two tiny PNGs only the hdpi one comes back, as 300×200.
        QTest::newRow("PNGs of 23 and 24 bytes")
            << "short_pngs" << QStringList{describe("res/mipmap-hdpi-v4/icon.png", 240, 300, 200)};
        // A path absent from the archive drops only that icon; hdpi still comes back.
        QTest::newRow("PNG missing from the archive") << "missing_png" << QStringList{hdpi};
        // Long strings named over and over: the lookup must neither copy nor
        // decode them for each use. Each begins like the text it is compared
        // with, and a string that the end of the data cuts short counts as
        // what is left of it.
        QTest::newRow("20,000 configurations of a path of a million units")
            << "million_unit_path_20000_times" << QStringList{hdpi};
        QTest::newRow("65,535 attributes named by a long string")
            << "long_attribute_name_65535_times" << QStringList{};
        QTest::newRow("5,000 elements named by a long string") << "long_element_name_5000_times" << both;
        QTest::newRow("path cut short by the end of the table") << "path_cut_by_table_end" << both;
        QTest::newRow("icon name cut short by the end of the manifest") << "icon_name_cut_by_manifest_end" << both;
        // Strings that share their bytes: 300 distinct ones, two units apart,
        // all ending alike, each named by its own configuration (density
        // 1000 + i) between hdpi and mdpi, with hdpi named again at 480.
        // Decoding stops once new paths would take more bytes than the
        // pool's string data holds: after the first two overlapping ones
        // (entries of 30 and 31 pixels), so neither the third, nor the last
        // (32 and 33 pixels), nor mdpi comes back; hdpi, decoded before,
        // still does. A string cut short by the end of the data counts as
        // what is left of it.
        const QString hdpi_again = describe("res/mipmap-hdpi-v4/icon.png", 480, 72, 72);
        // overlapped(0, 30) starts with 598 '?' and overlapped(1, 31) with 596, both followed by
        // this shared end, at densities 1000 and 1001.
        const QString overlap_end = "/res/mipmap-mdpi-v4/" + QString(120, 'd') + "icon.png";
        auto overlapped = [&](int i, int size) {
            return describe(QString(2 * (300 - 1 - i), '?') + overlap_end, 1000 + i, size, size);
        };
        // In UTF-16 the two overlapping paths come back after the two 72×72 icons, the 31-pixel
        // one ahead of the 30-pixel one; in UTF-8 and in the cut table none of them do.
        QTest::newRow("distinct strings sharing their bytes, UTF-16")
            << "overlapping_paths_utf16" << QStringList{hdpi, hdpi_again, overlapped(1, 31), overlapped(0, 30)};
        QTest::newRow("distinct strings sharing their bytes, UTF-8")
            << "overlapping_paths_utf8" << QStringList{hdpi, hdpi_again};
        QTest::newRow("distinct strings sharing their bytes, cut by the end of the table")
            << "overlapping_paths_cut" << QStringList{hdpi, hdpi_again};
        // Real pools never meet that limit, not even a UTF-8 one that holds
        // little but paths, the last of which comes back.
        auto short_path = [](int i, int size) {
            // Zero-padded to five digits: short_path(599, 22) is "res/mipmap-mdpi/i00599.png 599
            // 22x22".
            return describe(QStringLiteral("res/mipmap-mdpi/i%1.png").arg(i, 5, 10, QChar('0')), i, size, size);
        };
        QTest::newRow("600 distinct paths against 50 entries, one name twice")
            << "many_short_paths" << QStringList{short_path(599, 22), short_path(300, 21), short_path(0, 20)};
        // 40 central records of one deflated PNG, each named by its own
        // configuration: only the PNG's first record reads, so one icon
        // comes back for it, not 40 from inflating it 40 times.
        QTest::newRow("40 records of one stored PNG")
            << "shared_png" << QStringList{describe("res/mipmap-mdpi-v4/shared0000.png", 1000, 64, 64), mdpi};
        QStringList shared{icon("mipmap-xxxhdpi-v4", 640, 192)};
        // 141 characters in all, 27 of them prefix and icon.png; its 24 configurations take
        // densities 100 to 123, all 48×48, after the 192-pixel icon.
        const QString long_mdpi = "res/mipmap-mdpi-v4/" + QString(141 - 27, 'd') + "icon.png";
        for (int i = 0; i < 24; ++i)
            shared << describe(long_mdpi, 100 + i, 48, 48);
        QTest::newRow("24 configurations of one path, then the largest icon")
            << "one_path_24_times_then_largest" << shared;
        // 65536 × 65537 is 4,295,032,832 and 65535 × 65537 is 4,294,967,295; cut to 32 bits the
        // first would wrap to 65,536 and sort below the second.
        QTest::newRow("areas beyond 32 bits")
            << "huge_areas"
            << QStringList{describe("res/mipmap-hdpi-v4/icon.png", 240, 65536, 65537),
                           describe("res/mipmap-mdpi-v4/icon.png", 160, 65535, 65537)};
    }

    void edge_cases()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, expected);
        // Each fixture lies in the fixtures folder as <name>.apk.
        const Lookup lookup = icons_of(fixtures + '/' + name + ".apk");
        QVERIFY(lookup.opened);
        QCOMPARE(lookup.icons, expected);
    }

    // A long path that names a real PNG, named by 20,000 configurations
    // ahead of a larger icon: every one of them comes back, all sharing one
    // copy of the path.
    void repeated_long_path_is_kept_once()
    {
        // 60,000 characters in all: 27 for the prefix and icon.png, the rest d's.
        const std::string path = "res/mipmap-mdpi-v4/" + std::string(60000 - 27, 'd') + "icon.png";
        apk::ZipReader reader;
        QVERIFY(reader.open(test_support::fs_path(fixtures + "/png_path_20000_times.apk")));
        const std::vector<apk::AppIcon> icons = apk::app_icons(reader);

        // One hdpi icon plus the 20,000 configurations of the long path.
        QCOMPARE(icons.size(), std::size_t(20001));
        QCOMPARE(describe(QString::fromStdString(*icons.front().path), icons.front().density, icons.front().width,
                          icons.front().height),
                 icon("mipmap-hdpi-v4", 240, 72));
        // Every entry after the first must point at this same string object, so equal pointers
        // show the path is held once.
        const std::string *shared = icons[1].path.get();
        for (std::size_t i = 1; i < icons.size(); ++i) {
            const apk::AppIcon &icon = icons[i];
            QVERIFY2(icon.path.get() == shared, qPrintable(QString::number(i)));
            QVERIFY(icon.density == 160 && icon.width == 48 && icon.height == 48);
        }
        QVERIFY(*shared == path);
    }

    void missing_png_leaves_read_error()
    {
        const Lookup lookup = icons_of(fixtures + "/missing_png.apk");
        // The exact message names the path the archive lacks.
        QCOMPARE(lookup.error, std::string("no res/mipmap-mdpi-v4/icon.png in the archive"));
    }

    void missing_manifest_or_table()
    {
        const QString apk = work.filePath("bare.apk");
        // Uses Python's zipfile to build an archive holding only a four-byte resources.arsc and no
        // manifest; it must open and give no icons.
        const Run made = run("python3", {"-c",
                                         "import sys, zipfile\n"
                                         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                         "    z.writestr('resources.arsc', b'\\x02\\x00\\x0c\\x00')\n",
                                         apk});
        QVERIFY2(made.code == 0, made.output.constData());
        const Lookup lookup = icons_of(apk);
        QVERIFY(lookup.opened);
        QVERIFY(lookup.icons.isEmpty());
    }

    // Every cut of the manifest and of the table: no crash, and exactly the
    // icons whose data lies before the cut.
    void truncated_files()
    {
        QFile index(fixtures + "/truncated.txt");
        QVERIFY(index.open(QIODevice::ReadOnly));
        // The order of the densities in the truncated fixtures' table; an index line's count says
        // how many of them lie before the cut.
        const QList<int> table_order{160, 240, 320, 480, 640};
        int files = 0;
        while (!index.atEnd()) {
            // Each index line is "file count".
            const QList<QByteArray> fields = index.readLine().trimmed().split(' ');
            QCOMPARE(fields.size(), 2);
            const int count = fields[1].toInt();
            QStringList expected;
            // Keeps the sample icons whose density is among the first `count` in table order, in
            // sample order: count 2 keeps 240 and 160, listed hdpi then mdpi.
            for (const QString &icon : sample_icons) {
                if (table_order.indexOf(icon.section(' ', 1, 1).toInt()) < count)
                    expected << icon;
            }
            const Lookup lookup = icons_of(fixtures + "/truncated/" + QString::fromUtf8(fields[0]));
            QVERIFY(lookup.opened);
            // QVERIFY2 so that a failure names the truncated file.
            QVERIFY2(lookup.icons == expected, fields[0].constData());
            ++files;
        }
        // More than 1000 cuts must have been checked, so a short or empty index cannot pass.
        QVERIFY(files > 1000);
    }
};

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(TestAppIcons)
#include "test_app_icons.moc"
