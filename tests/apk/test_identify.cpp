/*
 * Tests apk::library_path and apk::identify against APKs and libraries written by a fixture
 * script. initTestCase must run first: it hashes the two .so files and fills a table from short
 * tokens to SHA-256 hex text. Each identify row lists "library:token" specs, which are turned into
 * GameSpec values with ids taken from their position. The row then opens an APK with ZipReader and
 * runs identify. It checks which spec matched, by address in the list, and whether a library was
 * found. It also checks the digest reported and the error the reader is left with.
 */
#include "apk/identify.h"
#include "apk/zip_reader.h"

#include "support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestIdentify : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Lower-case library names map to lower-case hex and upper-case names to upper-case hex,
    // alongside the "other" and "none" entries.
    QHash<QString, QString> digests; // token -> digest text

    // A token missing from the table is used as the digest text itself.
    std::string digest_of(const QString &token) const { return digests.value(token, token).toStdString(); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The script writes the APKs and the libraries it packs into dir.
        const test_support::Run made = test_support::run_fixture_script("make_identify_apks.py", {dir.path()});
        QVERIFY2(made.code == 0, made.output.constData());

        for (const QString &library : {QStringLiteral("driftway"), QStringLiteral("pebble")}) {
            QFile file(dir.filePath("lib" + library + ".so"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString digest =
                QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
            digests.insert(library, digest);
            digests.insert(library.toUpper(), digest.toUpper());
        }
        digests.insert(QStringLiteral("other"), QString(64, QLatin1Char('0')));
        digests.insert(QStringLiteral("none"), QString());
    }

    void library_path()
    {
        // From these names the result names "driftway", and an empty list still yields a path with
        // an empty library name.
        QCOMPARE(apk::library_path({"driftway2", "driftway", ""}), std::string("lib/armeabi-v7a/libdriftway.so"));
        QCOMPARE(apk::library_path({}), std::string("lib/armeabi-v7a/lib.so"));
    }

    void identify_data()
    {
        QTest::addColumn<QString>("apk");
        QTest::addColumn<QStringList>("specs"); // "library:digest token", ids are the row index
        QTest::addColumn<int>("match");         // index into specs, -1 for none
        QTest::addColumn<bool>("library_found");
        QTest::addColumn<QString>("sha256");    // digest token
        QTest::addColumn<QString>("error");     // the reader's error afterwards

        // Two identical specs match the same library, and the earlier one is returned.
        QTest::newRow("first match wins")
            << "both.apk" << QStringList{"driftway:driftway", "driftway:driftway"} << 0 << true << "driftway" << "";
        QTest::newRow("other library listed first")
            << "both.apk" << QStringList{"pebble:pebble", "driftway:driftway"} << 0 << true << "pebble" << "";
        QTest::newRow("same library, second digest matches")
            << "both.apk" << QStringList{"driftway:other", "driftway:driftway"} << 1 << true << "driftway" << "";
        // The same digest in upper case is rejected, so digests are compared as exact text.
        QTest::newRow("uppercase digest never matches")
            << "both.apk" << QStringList{"driftway:DRIFTWAY"} << -1 << true << "driftway" << "";
        // When nothing matches, the reported digest is that of the last library read.
        QTest::newRow("another version: digest of the last library read")
            << "both.apk" << QStringList{"driftway:other", "pebble:other"} << -1 << true << "pebble" << "";
        QTest::newRow("missing library skipped")
            << "both.apk" << QStringList{"missing:other", "pebble:pebble"} << 1 << true << "pebble" << "";
        // The APK holds only an arm64 library, so no library counts as found.
        QTest::newRow("only an arm64 library")
            << "arm64.apk" << QStringList{"driftway:driftway"} << -1 << false << "none" << "";
        QTest::newRow("no library at all")
            << "none.apk" << QStringList{"driftway:driftway", "pebble:pebble"} << -1 << false << "none" << "";
        QTest::newRow("empty list") << "both.apk" << QStringList{} << -1 << false << "none" << "";
        // The reader's checksum error stays set after identify returns, and no digest is reported.
        QTest::newRow("unreadable library passed over")
            << "broken.apk" << QStringList{"driftway:driftway"} << -1 << false << "none"
            << "checksum mismatch in lib/armeabi-v7a/libdriftway.so";
        // Reading continues past the damaged library to the next spec's library.
        QTest::newRow("unreadable library, then a readable one")
            << "broken.apk" << QStringList{"driftway:driftway", "pebble:other"} << -1 << true << "pebble"
            << "checksum mismatch in lib/armeabi-v7a/libdriftway.so";
        QTest::newRow("readable one after an unreadable one matches")
            << "broken.apk" << QStringList{"driftway:driftway", "pebble:pebble"} << 1 << true << "pebble"
            << "checksum mismatch in lib/armeabi-v7a/libdriftway.so";
    }

    void identify()
    {
        QFETCH(QString, apk);
        QFETCH(QStringList, specs);
        QFETCH(int, match);
        QFETCH(bool, library_found);
        QFETCH(QString, sha256);
        QFETCH(QString, error);

        std::vector<apk::GameSpec> list;
        for (qsizetype i = 0; i < specs.size(); ++i) {
            const QStringList parts = specs[i].split(QLatin1Char(':'));
            // A GameSpec is built from its id ("game0", "game1", …), the library name and the
            // digest text.
            list.push_back({"game" + std::to_string(i), parts[0].toStdString(), digest_of(parts[1])});
        }
        apk::ZipReader reader;
        QVERIFY2(reader.open(dir.filePath(apk).toStdString()), reader.error.c_str());
        const apk::Identification answer = apk::identify(reader, list);
        // The expected match is an address inside list, so identify must point into the vector it
        // was given.
        QCOMPARE(answer.game, match < 0 ? nullptr : &list[std::size_t(match)]);
        QCOMPARE(answer.library_found, library_found);
        QCOMPARE(answer.sha256, digest_of(sha256));
        // The error left on the reader after identify has run.
        QCOMPARE(QString::fromStdString(reader.error), error);
    }
};

QTEST_GUILESS_MAIN(TestIdentify)
#include "test_identify.moc"
