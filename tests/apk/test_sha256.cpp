/*
 * Checks apk::sha256_hex and the incremental apk::Sha256 against published vectors, Qt's
 * QCryptographicHash and the sha256sum tool. The one-shot function is checked on fixed messages
 * and on lengths around the 64-byte block boundary. Sha256 is fed through update in pieces of
 * varying size, and its total_size and buffer_size counters are checked. Then hex or finish gives
 * the digest. Pseudo-random data comes from a fixed seed, so every run hashes the same bytes.
 */
#include "apk/sha256.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Qt's own implementation, an independent reference.
QByteArray qt_sha256(const QByteArray &data)
{
    // Lower-case hex, the same form that sha256_hex is expected to return.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray pseudo_random(qsizetype size, quint32 seed)
{
    // Each call to generate() gives 32 bits, and char() keeps the low eight.
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : data)
        c = char(generator.generate());
    return data;
}

} // namespace

class TestSha256 : public QObject {
    Q_OBJECT

private slots:
    // Examples of FIPS 180-4 and its companion test vectors.
    void standard_vectors_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("empty") << QByteArray()
                               << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        QTest::newRow("abc") << QByteArray("abc")
                             << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("448 bits") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                  << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
        QTest::newRow("896 bits") << QByteArray("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                                                "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu")
                                  << QByteArray("cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
        // A million bytes run through many blocks before the final padding.
        QTest::newRow("million a") << QByteArray(1000000, 'a')
                                   << QByteArray("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    }

    void standard_vectors()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, digest);
        QCOMPARE(QByteArray::fromStdString(apk::sha256_hex(message.constData(), std::uint64_t(message.size()))),
                 digest);
    }

    // Lengths whose padding fits the last block or spills into one more.
    void padding_boundaries_data()
    {
        QTest::addColumn<int>("length");
        // Padding adds one 0x80 byte and an 8-byte length. 55 bytes is therefore the longest
        // message that fits one 64-byte block (55 + 1 + 8 = 64), and 56 spills into a second
        // block. 119 and 120 sit at the same edge for two blocks.
        for (int length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128})
            QTest::addRow("%d bytes", length) << length;
    }

    void padding_boundaries()
    {
        QFETCH(int, length);
        // Seeding with the length gives each row different data.
        const QByteArray message = pseudo_random(length, quint32(length));
        QCOMPARE(QByteArray::fromStdString(apk::sha256_hex(message.constData(), std::uint64_t(message.size()))),
                 qt_sha256(message));
    }

    void pieces_data()
    {
        QTest::addColumn<int>("piece");
        // Pieces smaller than a block, exactly one block, just over a block, and 1 MiB.
        for (int piece : {1, 63, 64, 65, 1000, 1 << 20})
            QTest::addRow("%d", piece) << piece;
    }

    void pieces()
    {
        QFETCH(int, piece);
        // 3 MiB is a multiple of 64, so the extra 17 bytes leave a partial final block.
        const QByteArray message = pseudo_random((3 << 20) + 17, 42);
        apk::Sha256 state;
        // Empty updates, at the start and after every piece, must change nothing.
        state.update(message.constData(), 0);
        for (qsizetype at = 0; at < message.size(); at += piece) {
            // The last piece is cut short to what remains.
            state.update(message.constData() + at, std::uint64_t(std::min<qsizetype>(piece, message.size() - at)));
            state.update(nullptr, 0);
        }
        QCOMPARE(state.total_size, std::uint64_t(message.size()));
        // Bytes not yet hashed as a full block: 3 MiB + 17 leaves 17.
        QCOMPARE(state.buffer_size, std::uint64_t(message.size() % 64));
        QCOMPARE(QByteArray::fromStdString(state.hex()), qt_sha256(message));
    }

    void digest_bytes_match_text()
    {
        apk::Sha256 state;
        state.update("abc", 3);
        // finish returns the raw 32 bytes, which hex-encode to the same text as hex().
        const std::array<unsigned char, 32> digest = state.finish();
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(digest.data()), 32).toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    // sha256sum over a file too large to be anything but many blocks.
    void large_file_against_sha256sum()
    {
        const QString sha256sum = QStandardPaths::findExecutable(QStringLiteral("sha256sum"));
        if (sha256sum.isEmpty())
            QSKIP("sha256sum is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("large.bin"));
        const QByteArray chunk = pseudo_random(1 << 20, 7);
        apk::Sha256 state;
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The 48 pieces shrink by one byte each, from 1 MiB down to 1 MiB − 47. Their ends
            // therefore land at a different offset within a block each time.
            for (int i = 0; i < 48; ++i) {
                const QByteArray piece = chunk.left(chunk.size() - i);
                QCOMPARE(file.write(piece), piece.size());
                state.update(piece.constData(), std::uint64_t(piece.size()));
            }
        }
        QProcess process;
        process.start(sha256sum, {path});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        // sha256sum prints the 64 hex digits of the digest first, then the file name, so only the
        // first 64 characters are kept.
        const QByteArray expected = process.readAllStandardOutput().left(64);
        QCOMPARE(QByteArray::fromStdString(state.hex()), expected);
    }
};

QTEST_GUILESS_MAIN(TestSha256)
#include "test_sha256.moc"
