/*
 * Tests the builder catalogue functions. load_games reads one game.json per folder under a tree's
 * games directory. identify_apk matches an APK's native library against catalogue digests and sets
 * a message when it refuses. apk_icon extracts the largest launcher icon. Fixtures come from
 * external Python: the repository's make-sample-apk tool builds realistic APKs, and inline scripts
 * write plain ZIPs from JSON, corrupt one stored entry, or ask aapt for the reference icon. Every
 * generated file lives in the one QTemporaryDir checked in initTestCase, named after the data
 * row's tag so rows never overwrite each other.
 */
#include "builder/catalogue.h"

#include "test_support.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using builder::Game;

namespace {

// Taken from a compile-time macro; the sample game tree and the make-sample-apk tool are both
// located relative to it.
const QString repo = QStringLiteral(TOSSVAULT_REPO_DIR);
const QString sample_tree = repo + QStringLiteral("/game-source");

const QString not_an_apk = QStringLiteral("This file is not an APK, or it is damaged.");
const QString rename_it =
    QStringLiteral("Please rename the file or its folder: the path must not contain \u201C;\u201D.");
// Only the prefix of the refusal: the tests append the catalogue's bullet list, and with an empty
// catalogue this prefix alone is the whole message.
const QString not_supported = QStringLiteral("This APK is not a supported game. Supported are:\n");

// Runs the tool with the given arguments plus "-o output" and reports success by exit code; on
// failure the tool's stderr is logged so a failing QVERIFY has a visible cause.
bool make_sample_apk(const QStringList& args, const QString& output)
{
    const Run result = run(QStringLiteral("python3"),
                           QStringList{repo + QStringLiteral("/tools/make-sample-apk")} + args
                               + QStringList{QStringLiteral("-o"), output});
    if (result.exit_code != 0)
        qWarning() << "make-sample-apk failed:" << result.err;
    return result.exit_code == 0;
}

// A ZIP archive written by Python's zipfile: entries as [name, bytes].
const char* const zip_script = R"py(
import json, sys, zipfile
spec = json.load(sys.stdin)
with zipfile.ZipFile(spec["path"], "w", zipfile.ZIP_STORED) as archive:
    for name, data in spec["entries"]:
        archive.writestr(name, bytes.fromhex(data))
)py";

// Flips one byte in the middle of an entry's data, which leaves the archive
// readable but the entry failing its check.
const char* const damage_script = R"py(
import sys, zipfile
path, name = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(path) as archive:
    info = archive.getinfo(name)
with open(path, "r+b") as f:
    f.seek(info.header_offset + 26)
    name_size = int.from_bytes(f.read(2), "little")
    extra_size = int.from_bytes(f.read(2), "little")
    where = info.header_offset + 30 + name_size + extra_size + info.compress_size // 2
    f.seek(where)
    byte = f.read(1)[0]
    f.seek(where)
    f.write(bytes([byte ^ 0x5A]))
)py";

// The bytes of the largest launcher icon as aapt lists them.
const char* const largest_icon_script = R"py(
import re, struct, subprocess, sys, zipfile
badging = subprocess.run(["aapt", "dump", "badging", sys.argv[1]], capture_output=True,
                         text=True, check=True).stdout
paths = set(re.findall(r"^application-icon-\d+:'([^']+)'", badging, re.M))
with zipfile.ZipFile(sys.argv[1]) as archive:
    icons = [archive.read(p) for p in paths]
def area(png):
    width, height = struct.unpack(">II", png[16:24])
    return width * height
sys.stdout.buffer.write(max(icons, key=area))
)py";

// Builds an archive whose entries are stored uncompressed, in the given order, so damage_entry's
// middle byte lies in the entry's raw data.
bool make_zip(const QString& path, const QList<std::pair<QString, QByteArray>>& entries)
{
    QJsonArray list;
    for (const auto& [name, data] : entries)
        list.append(QJsonArray{name, QString::fromLatin1(data.toHex())});
    const QJsonObject spec{{"path", path}, {"entries", list}};
    // The script reads its spec from standard input, so the JSON document is passed as the third
    // argument to run.
    return run(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(zip_script)},
               QJsonDocument(spec).toJson())
               .exit_code
        == 0;
}

// Uses the ZIP local header layout: 30 fixed bytes, with the name length at offset 26 and the
// extra length at 28, so the data starts after both. For a 12000-byte stored entry the byte at
// data offset 6000 is XORed with a nonzero mask, so it always changes and the entry's checksum no
// longer matches.
bool damage_entry(const QString& path, const QString& entry)
{
    return run(QStringLiteral("python3"),
               {QStringLiteral("-c"), QString::fromLatin1(damage_script), path, entry})
               .exit_code
        == 0;
}

// toHex yields lower-case hex, which is the form the catalogue digests are compared in; see
// upper_case_digest_never_matches.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// For example "one" gives "lib/armeabi-v7a/libone.so"; the "other ABI" row shows that a library in
// another ABI folder is not found.
QString library_entry(const char* library)
{
    return QStringLiteral("lib/armeabi-v7a/lib") + QLatin1StringView(library) + QStringLiteral(".so");
}

// Library contents of the test catalogue below.
const QByteArray bytes_one = QByteArray("one\n").repeated(3000);
const QByteArray bytes_two = QByteArray("two\n").repeated(3000);
const QByteArray bytes_three = QByteArray("three\n").repeated(3000);
// Each is the line repeated 3000 times, so bytes_one is 12000 bytes. bytes_other matches no
// catalogue digest, so an entry holding it names a known library with the wrong content.
const QByteArray bytes_other = QByteArray("other\n").repeated(3000);

// "second" and "third" share a library; "third"'s version starts with a space.
QList<Game> test_catalogue()
{
    // Fields in order are id, title, version, package, library and sha256, the same order fields()
    // returns them in.
    return {
        {"first", "First Game", "1.2.3 (Android)", "com.example.first", "one", sha256(bytes_one)},
        {"second", "Second Game", "2.0", "com.example.second", "two", sha256(bytes_two)},
        {"third", "Third", " 3.0", "com.example.third", "two", sha256(bytes_three)},
    };
}

// Compares a whole Game as one list so a failing QCOMPARE shows every field side by side.
QStringList fields(const Game& game)
{
    return {game.id, game.title, game.version, game.package, game.library, game.sha256};
}

// With an `id`, the APK must give that catalogue entry whole and leave an
// earlier message alone; without one it must be refused with `error`.
void check_identification(const QString& apk, const QList<Game>& games, const QString& id,
                          const QString& error)
{
    // Preset so that a successful identification can be shown to leave the message untouched.
    QString message = QStringLiteral("earlier text");
    const std::optional<Game> game = builder::identify_apk(apk, games, message);
    // An empty id in a data row means the APK must be refused.
    if (id.isEmpty()) {
        QVERIFY(!game);
        QCOMPARE(message, error);
        return;
    }
    QVERIFY(game);
    const auto expected = std::find_if(games.cbegin(), games.cend(),
                                       [&id](const Game& entry) { return entry.id == id; });
    // Guards against a data row naming an id the catalogue lacks, which would otherwise
    // dereference the end iterator.
    QVERIFY(expected != games.cend());
    QCOMPARE(fields(*game), fields(*expected));
    QCOMPARE(message, QStringLiteral("earlier text"));
}

} // namespace

using Entries = QList<std::pair<QString, QByteArray>>;
// Lets QTest data columns hold an Entries value.
Q_DECLARE_METATYPE(Entries)

class TestCatalogue : public QObject {
    Q_OBJECT

    QTemporaryDir temp;

    QString temp_path(const QString& name) const { return temp.filePath(name); }

private Q_SLOTS:
    // Every test writes into this directory, so a failure here stops the run early.
    void initTestCase() { QVERIFY(temp.isValid()); }

    void games_order_and_filtering()
    {
        QTemporaryDir tree;
        QTemporaryDir elsewhere;
        QVERIFY(tree.isValid() && elsewhere.isValid());
        const QString games = tree.filePath(QStringLiteral("games"));
        // Only the folders that end up in the list below count as games. ".hidden" is dropped,
        // while "_under" and the non-ASCII name are kept.
        for (const char* name : {"beta", "Gamma", "alpha", ".hidden", "_under", "\xc3\xa9t\xc3\xa9"})
            QVERIFY(write_file(games + u'/' + QString::fromUtf8(name) + QStringLiteral("/game.json"), "{}"));
        // These fixtures are all excluded: a folder without game.json, a game.json that is a
        // folder, a game.json that is a dangling link, and a plain file standing in place of a
        // folder.
        QVERIFY(QDir().mkpath(games + QStringLiteral("/no-json")));
        QVERIFY(QDir().mkpath(games + QStringLiteral("/json-is-a-folder/game.json")));
        QVERIFY(QDir().mkpath(games + QStringLiteral("/broken-link")));
        QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("gone.json")),
                            games + QStringLiteral("/broken-link/game.json")));
        QVERIFY(write_file(games + QStringLiteral("/file-not-folder"), "{}"));
        QVERIFY(write_file(elsewhere.filePath(QStringLiteral("linked/game.json")), R"({"title": "Linked"})"));
        // A symlinked folder is followed and listed under the link's name, not its target's.
        QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("linked")), games + QStringLiteral("/linked")));

        const QList<Game> list = builder::load_games(tree.path());
        QStringList ids;
        for (const Game& game : list)
            ids.append(game.id);
        // Ordered by code point, not case-insensitively: "G" (0x47) sorts before "_" (0x5F), which
        // sorts before lower-case letters, and "é" sorts last.
        QCOMPARE(ids, (QStringList{"Gamma", "_under", "alpha", "beta", "linked", QString::fromUtf8("\xc3\xa9t\xc3\xa9")}));
        // Index 4 is the "linked" entry; its title shows that the file is read through the link.
        QCOMPARE(list.at(4).title, QStringLiteral("Linked"));
    }

    // A missing tree, a tree without games, and a games entry that is a file all give an empty
    // list rather than an error.
    void games_without_a_games_folder()
    {
        QTemporaryDir tree;
        QVERIFY(tree.isValid());
        QVERIFY(builder::load_games(tree.path()).isEmpty());
        QVERIFY(builder::load_games(tree.filePath(QStringLiteral("missing"))).isEmpty());
        QVERIFY(write_file(tree.filePath(QStringLiteral("games")), "a file"));
        QVERIFY(builder::load_games(tree.path()).isEmpty());
    }

    // A game.json that is not a JSON object still yields a game, with empty fields. Values that
    // are not strings become empty, and unknown keys are ignored.
    void game_json_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("fields");  // title, version, package, library, sha256
        const QStringList empty{"", "", "", "", ""};
        QTest::newRow("complete")
            << QByteArray(R"json({"title": "T", "version": "1.2 (Android)", "package": "p.q",
                                  "library": "lib", "sha256": "ab", "extra": [1, 2]})json")
            << QStringList{"T", "1.2 (Android)", "p.q", "lib", "ab"};
        QTest::newRow("empty object") << QByteArray("{}") << empty;
        // Truncated JSON: the object is never closed.
        QTest::newRow("not JSON") << QByteArray("{\"title\": \"T\",") << empty;
        QTest::newRow("empty file") << QByteArray() << empty;
        QTest::newRow("top level is an array") << QByteArray(R"([{"title": "T"}])") << empty;
        QTest::newRow("values that are not strings")
            << QByteArray(R"({"title": null, "version": 2, "package": {"a": "b"}, "library": ["x"], "sha256": true})")
            << empty;
        QTest::newRow("UTF-8 and escapes")
            << QByteArray("{\"title\": \"Caf\xc3\xa9 \\u2022\", \"version\": \"1\"}")
            << QStringList{QString::fromUtf8("Caf\xc3\xa9 \xe2\x80\xa2"), "1", "", "", ""};
    }

    // The id comes from the folder name "g", not from anything inside the JSON.
    void game_json()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, fields);
        QTemporaryDir tree;
        QVERIFY(tree.isValid());
        QVERIFY(write_file(tree.filePath(QStringLiteral("games/g/game.json")), json));
        const QList<Game> list = builder::load_games(tree.path());
        QCOMPARE(list.size(), 1);
        const Game& game = list.first();
        QCOMPARE(game.id, QStringLiteral("g"));
        QCOMPARE((QStringList{game.title, game.version, game.package, game.library, game.sha256}), fields);
    }

    // Expected digests are those of the sample libraries, whose content is a package and version
    // line repeated 2048 times; the games come back sorted by folder name.
    void sample_tree_games()
    {
        const QList<Game> games = builder::load_games(sample_tree);
        QCOMPARE(games.size(), 2);
        QCOMPARE(fields(games.at(0)),
                 (QStringList{"driftway2", "Driftway 2", "1.4.0 (Android)", "com.featherfling.driftway2",
                              "driftway", sha256(QByteArray("com.featherfling.driftway2 1.4.0\n").repeated(2048))}));
        QCOMPARE(fields(games.at(1)),
                 (QStringList{"pebblecourt", "Pebble Court", "2.1.3 (Android)", "com.featherfling.pebblecourt",
                              "pebble", sha256(QByteArray("com.featherfling.pebblecourt 2.1.3\n").repeated(2048))}));
    }

    void sample_apks_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("error");
        // Each bullet shows the title and the version up to its first space, so "1.4.0 (Android)"
        // is listed as "1.4.0".
        const QString list = not_supported + QStringLiteral("\u2022 Driftway 2 1.4.0\n\u2022 Pebble Court 2.1.3");
        QTest::newRow("driftway2") << QStringList{"--game", "driftway2"} << "driftway2" << "";
        QTest::newRow("pebblecourt") << QStringList{"--game", "pebblecourt"} << "pebblecourt" << "";
        // The refusal quotes the catalogue's full version string, including the part after the
        // space.
        QTest::newRow("another version of driftway2")
            << QStringList{"--game", "driftway2", "--version", "1.5.0"} << ""
            << "This is Driftway 2, but another version. Supported is version 1.4.0 (Android).";
        QTest::newRow("another version of pebblecourt")
            << QStringList{"--game", "pebblecourt", "--version", "2.1.2"} << ""
            << "This is Pebble Court, but another version. Supported is version 2.1.3 (Android).";
        QTest::newRow("unsupported game")
            << QStringList{"--package", "com.example.other", "--library", "other"} << "" << list;
        // Without a native library there is nothing to compare, so the result is the plain
        // unsupported list and not "another version".
        QTest::newRow("no native library") << QStringList{"--game", "driftway2", "--no-library"} << "" << list;
    }

    void sample_apks()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, id);
        QFETCH(QString, error);
        // The file name comes from the data tag so that each row builds its own APK.
        const QString apk = temp_path(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".apk"));
        QVERIFY(make_sample_apk(args, apk));
        check_identification(apk, builder::load_games(sample_tree), id, error);
    }

    void damaged_library()
    {
        const QString apk = temp_path(QStringLiteral("damaged-library.apk"));
        QVERIFY(make_sample_apk({"--game", "driftway2"}, apk));
        // Corrupts the stored library so that reading it fails its check.
        QVERIFY(damage_entry(apk, library_entry("driftway")));
        QString error;
        QVERIFY(!builder::identify_apk(apk, builder::load_games(sample_tree), error));
        // Its library could not be read, so it is not "another version".
        QCOMPARE(error, not_supported + QStringLiteral("\u2022 Driftway 2 1.4.0\n\u2022 Pebble Court 2.1.3"));
    }

    void not_an_archive_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty path") << QString();
        QTest::newRow("missing file") << QStringLiteral("missing.apk");
        QTest::newRow("text file") << QStringLiteral("text.apk");
        QTest::newRow("empty file") << QStringLiteral("empty.apk");
        QTest::newRow("truncated APK") << QStringLiteral("truncated.apk");
        QTest::newRow("folder") << QStringLiteral("folder.apk");
    }

    // Every row rebuilds all the fixtures, then tries one path; an empty path is passed as-is and
    // any other name is resolved inside the temporary directory.
    void not_an_archive()
    {
        QFETCH(QString, path);
        const QString sample = temp_path(QStringLiteral("whole.apk"));
        QVERIFY(make_sample_apk({"--game", "pebblecourt"}, sample));
        // Starts with the two letters that ZIP files begin with, yet is no archive.
        QVERIFY(write_file(temp_path(QStringLiteral("text.apk")), "PK but not really\n"));
        QVERIFY(write_file(temp_path(QStringLiteral("empty.apk")), {}));
        const QByteArray whole = read_file(sample);
        // Cutting the last 100 bytes removes the archive's end record, which ZIP readers locate
        // from the end of the file.
        QVERIFY(write_file(temp_path(QStringLiteral("truncated.apk")), whole.left(whole.size() - 100)));
        QVERIFY(QDir().mkpath(temp_path(QStringLiteral("folder.apk"))));

        // Preset to show that every failure replaces the earlier message.
        QString error = QStringLiteral("earlier text");
        QVERIFY(!builder::identify_apk(path.isEmpty() ? path : temp_path(path),
                                       builder::load_games(sample_tree), error));
        QCOMPARE(error, not_an_apk);
    }

    void semicolon_in_path()
    {
        QString error;
        // The file does not exist, yet the refusal is about the semicolon, so the path check comes
        // before any attempt to open the file.
        QVERIFY(!builder::identify_apk(temp_path(QStringLiteral("a;b/missing.apk")),
                                       builder::load_games(sample_tree), error));
        QCOMPARE(error, rename_it);

        // Refused before it is opened, even when it is a supported game.
        const QString apk = temp_path(QStringLiteral("x;y/driftway2.apk"));
        QVERIFY(QDir().mkpath(QFileInfo(apk).absolutePath()));
        QVERIFY(make_sample_apk({"--game", "driftway2"}, apk));
        error.clear();
        QVERIFY(!builder::identify_apk(apk, builder::load_games(sample_tree), error));
        QCOMPARE(error, rename_it);
        // Even a bare ";" with an empty catalogue gets the rename message, ahead of the
        // unsupported list.
        QVERIFY(!builder::identify_apk(QStringLiteral(";"), {}, error));
        QCOMPARE(error, rename_it);
    }

    void catalogue_rules_data()
    {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("error");
        // The expected list shows each version only up to its first space: "1.2.3 (Android)" gives
        // "1.2.3", and " 3.0" gives nothing, which leaves "Third ".
        const QString list = not_supported
                             + QStringLiteral("\u2022 First Game 1.2.3\n\u2022 Second Game 2.0\n\u2022 Third ");
        const QString one = library_entry("one");
        const QString two = library_entry("two");

        // An unrelated entry beside the library does not disturb the match.
        QTest::newRow("first game") << Entries{{"a.txt", "a"}, {one, bytes_one}} << "first" << "";
        QTest::newRow("second of a shared library") << Entries{{two, bytes_two}} << "second" << "";
        // Both "second" and "third" name library "two". The digest fails for "second", and
        // matching goes on to "third" instead of stopping.
        QTest::newRow("third matches after second fails") << Entries{{two, bytes_three}} << "third" << "";
        // An exact match through a later library wins over a wrong version found through an
        // earlier one.
        QTest::newRow("later library matches")
            << Entries{{one, bytes_other}, {two, bytes_two}} << "second" << "";
        QTest::newRow("another version names its game with the full version")
            << Entries{{one, bytes_other}} << ""
            << "This is First Game, but another version. Supported is version 1.2.3 (Android).";
        QTest::newRow("another version of a later game")
            << Entries{{two, bytes_other}} << ""
            << "This is Second Game, but another version. Supported is version 2.0.";
        // The archive lists "two" first, yet the message names First Game, so the catalogue order
        // decides which game is named.
        QTest::newRow("two other versions name the earlier game")
            << Entries{{two, bytes_other}, {one, bytes_other}} << ""
            << "This is First Game, but another version. Supported is version 1.2.3 (Android).";
        QTest::newRow("no listed library") << Entries{{"lib/armeabi-v7a/libthree.so", bytes_one}} << "" << list;
        QTest::newRow("other ABI") << Entries{{"lib/arm64-v8a/libone.so", bytes_one}} << "" << list;
        QTest::newRow("entry names are case-sensitive")
            << Entries{{"lib/armeabi-v7a/libONE.so", bytes_one}} << "" << list;
        // An archive with no entries at all is refused with the supported list, not as a damaged
        // file.
        QTest::newRow("empty archive") << Entries{} << "" << list;
    }

    void catalogue_rules()
    {
        QFETCH(Entries, entries);
        QFETCH(QString, id);
        QFETCH(QString, error);
        // Given a .zip name, which shows that identification does not depend on the file
        // extension.
        const QString apk = temp_path(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".zip"));
        QVERIFY(make_zip(apk, entries));
        check_identification(apk, test_catalogue(), id, error);
    }

    void upper_case_digest_never_matches()
    {
        const QString apk = temp_path(QStringLiteral("upper.zip"));
        QVERIFY(make_zip(apk, {{library_entry("one"), bytes_one}}));
        QList<Game> games = test_catalogue();
        // The computed digest is lower-case, so an upper-case catalogue value never compares
        // equal. The library is still recognised, which turns the result into "another version".
        games[0].sha256 = games[0].sha256.toUpper();
        QString error;
        QVERIFY(!builder::identify_apk(apk, games, error));
        QVERIFY(error.startsWith(QStringLiteral("This is First Game, but another version.")));
    }

    void empty_catalogue()
    {
        const QString apk = temp_path(QStringLiteral("for-empty.apk"));
        QVERIFY(make_sample_apk({"--game", "driftway2"}, apk));
        QString error;
        // With an empty catalogue the refusal message is just the prefix, with no bullet lines.
        QVERIFY(!builder::identify_apk(apk, {}, error));
        QCOMPARE(error, not_supported);
    }

    void icon_of_sample_apk()
    {
        const QString apk = temp_path(QStringLiteral("icon.apk"));
        QVERIFY(make_sample_apk({"--game", "pebblecourt"}, apk));
        // The reference icon is chosen among aapt's listed launcher icons by the largest width
        // times height read from each PNG header.
        const Run largest = run(QStringLiteral("python3"),
                                {QStringLiteral("-c"), QString::fromLatin1(largest_icon_script), apk});
        QCOMPARE(largest.exit_code, 0);
        // Confirms the reference is a PNG before it is compared with apk_icon's result.
        QVERIFY(largest.out.startsWith("\x89PNG\r\n\x1a\n"));

        const QByteArray icon = builder::apk_icon(apk);
        // Sizes are compared first so a mismatch gives a readable failure before the byte
        // comparison.
        QCOMPARE(icon.size(), largest.out.size());
        QVERIFY(icon == largest.out);
    }

    void icon_failures_data()
    {
        QTest::addColumn<QStringList>("args");
        // An empty value means the APK is used undamaged.
        QTest::addColumn<QString>("damage");  // entry to damage after making the APK
        QTest::newRow("no icon attribute") << QStringList{"--game", "driftway2", "--no-icon"} << QString();
        QTest::newRow("only icon missing from the archive")
            << QStringList{"--game", "driftway2", "--icons", "640:192", "--omit-icon", "640"} << QString();
        QTest::newRow("only icon damaged")
            << QStringList{"--game", "driftway2", "--icons", "640:192"}
            << QStringLiteral("res/mipmap-xxxhdpi-v4/icon.png");
        // The icon is given as XML rather than as a PNG, and this yields no icon.
        QTest::newRow("adaptive icon only") << QStringList{"--game", "driftway2", "--icon-format", "xml"} << QString();
        // With the manifest corrupted, no icon path can be read, so the result is empty even
        // though the icon files are intact.
        QTest::newRow("manifest damaged")
            << QStringList{"--game", "driftway2"} << QStringLiteral("AndroidManifest.xml");
    }

    void icon_failures()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, damage);
        const QString apk = temp_path(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".apk"));
        QVERIFY(make_sample_apk(args, apk));
        if (!damage.isEmpty())
            QVERIFY(damage_entry(apk, damage));
        // Every failure case gives an empty byte array rather than an error.
        QVERIFY(builder::apk_icon(apk).isEmpty());
    }

    void damaged_largest_icon_gives_the_next()
    {
        const QString apk = temp_path(QStringLiteral("next-icon.apk"));
        QVERIFY(make_sample_apk({"--game", "driftway2", "--icons", "160:48,640:192,240:72"}, apk));
        // Damaging the largest icon's entry must make apk_icon fall back to the next-largest
        // readable icon.
        QVERIFY(damage_entry(apk, QStringLiteral("res/mipmap-xxxhdpi-v4/icon.png")));
        const QByteArray icon = builder::apk_icon(apk);
        QVERIFY(icon.startsWith("\x89PNG\r\n\x1a\n"));
        // PNG stores the width as a big-endian value at byte 16. The expected 72 is the second
        // number of the "240:72" entry, which is neither the damaged 192 nor the smaller 48.
        QCOMPARE(qFromBigEndian<quint32>(icon.constData() + 16), 72u);
    }

    void icon_of_no_archive()
    {
        QVERIFY(builder::apk_icon(QString()).isEmpty());
        QVERIFY(builder::apk_icon(temp_path(QStringLiteral("missing.apk"))).isEmpty());
        const QString zip = temp_path(QStringLiteral("plain.zip"));
        // A ZIP with an icon-like entry but no manifest still gives no icon.
        QVERIFY(make_zip(zip, {{"res/mipmap/icon.png", "\x89PNG"}}));
        QVERIFY(builder::apk_icon(zip).isEmpty());
    }
};

// The tests need no GUI. The moc include that follows is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestCatalogue)
#include "test_catalogue.moc"
