// PNG size from the header and the single-image ICO, checked against PNGs
// made by Pillow and read back by Pillow and icotool.
#include "apk/ico.h"

#include "support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace {

using test_support::Run;
using test_support::bytes_of;
using test_support::qbytes;
using test_support::run;
using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The eight-byte PNG signature. png_size_data flips one bit in each of these bytes in turn, and
// every such change must make the input rejected.
const QByteArray signature = QByteArray::fromHex("89504e470d0a1a0a");

// Writes the value most significant byte first, the byte order PNG uses for its numbers. The
// shifts run 24, 16, 8 and 0, and char() keeps only the low eight bits of each, so 256 becomes 00
// 00 01 00.
QByteArray big_endian(std::uint32_t value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char(value >> (24 - 8 * i));
    return out;
}

// The first 24 bytes of a PNG: signature, IHDR length and type, size.
QByteArray png_header(std::uint32_t width, std::uint32_t height)
{
    // 8 signature bytes, 4 for the length, 4 for the type, then width at offset 16 and height at
    // offset 20, for 24 bytes in all. The length field holds 13, IHDR's data length.
    return signature + QByteArray::fromHex("0000000d") + "IHDR" + big_endian(width) + big_endian(height);
}

// Reads width bytes starting at at, least significant first. It walks from the highest byte down,
// shifting the total left each time, so bytes 01 00 read with width 2 give 1. The cast to uint8_t
// keeps bytes above 0x7F from being sign-extended.
std::uint32_t little_endian(const QByteArray &data, int at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | std::uint8_t(data[at + i]);
    return value;
}

// Every fixed field of the one-image ICO; the directory's size bytes are
// compared by the caller.
void check_ico_layout(const QByteArray &ico, const QByteArray &image)
{
    // The file is a 6-byte header plus one 16-byte directory entry, 22 bytes, followed by the
    // image with nothing re-encoded.
    QCOMPARE(ico.size(), 22 + image.size());
    QCOMPARE(little_endian(ico, 0, 2), 0u);  // reserved
    QCOMPARE(little_endian(ico, 2, 2), 1u);  // icon
    QCOMPARE(little_endian(ico, 4, 2), 1u);  // one image
    QCOMPARE(little_endian(ico, 8, 1), 0u);  // colour count
    QCOMPARE(little_endian(ico, 9, 1), 0u);  // reserved
    QCOMPARE(little_endian(ico, 10, 2), 1u); // planes
    // Bits per pixel in the directory entry.
    QCOMPARE(little_endian(ico, 12, 2), 32u);
    // Byte count of the embedded image.
    QCOMPARE(little_endian(ico, 14, 4), std::uint32_t(image.size()));
    // Offset of the image, which starts straight after the single directory entry.
    QCOMPARE(little_endian(ico, 18, 4), 22u);
    // The input must follow the directory byte for byte.
    QCOMPARE(ico.mid(22), image);
}

} // namespace

// Each *_data slot supplies rows to the test slot of the same name, which QTest runs once per row.
class TestIco : public QObject {
    Q_OBJECT

private slots:
    void png_size_data();
    void png_size();
    void directory_sizes_data();
    void directory_sizes();
    void other_bytes_are_wrapped_data();
    void other_bytes_are_wrapped();
    void real_pngs_read_back();
};

void TestIco::png_size_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<uint>("width");
    QTest::addColumn<uint>("height");

    // Exactly the 24 header bytes are enough to yield a size.
    QTest::newRow("24 bytes") << png_header(256, 48) << true << 256u << 48u;
    // Full 32-bit values must come back unchanged with no range check. The top bit of 0x80000001
    // would show any signed reading.
    QTest::newRow("largest values") << png_header(0xFFFFFFFF, 0x80000001) << true << 0xFFFFFFFFu
                                    << 0x80000001u;
    // The chunk type is not looked at, only the fields where IHDR keeps them.
    QByteArray other_chunk = png_header(7, 9);
    // Offset 12 is the chunk type field.
    other_chunk.replace(12, 4, "abcd");
    QTest::newRow("any first chunk") << other_chunk << true << 7u << 9u;
    // Bytes after the header are ignored.
    QTest::newRow("with more data") << png_header(3, 5) + QByteArray(100, 'x') << true << 3u << 5u;
    // One byte short of the end of the height, so it is rejected.
    QTest::newRow("23 bytes") << png_header(256, 48).left(23) << false << 0u << 0u;
    QTest::newRow("empty") << QByteArray() << false << 0u << 0u;
    QTest::newRow("signature alone") << signature << false << 0u << 0u;
    // XOR with 0x20 flips a single bit, making a byte that differs from the signature by the
    // smallest change.
    for (int i = 0; i < 8; ++i) {
        QByteArray damaged = png_header(256, 48);
        damaged[i] = char(damaged[i] ^ 0x20);
        QTest::addRow("signature byte %d changed", i) << damaged << false << 0u << 0u;
    }
}

void TestIco::png_size()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(uint, width);
    QFETCH(uint, height);

    // An empty optional means the bytes were rejected.
    const Size size = apk::png_size(bytes_of(bytes));
    QCOMPARE(size.has_value(), valid);
    // Rows that are not valid carry zeros, and those zeros are never compared.
    if (valid) {
        QCOMPARE(size->first, width);
        QCOMPARE(size->second, height);
    }
}

void TestIco::directory_sizes_data()
{
    QTest::addColumn<uint>("width");
    QTest::addColumn<uint>("height");
    QTest::addColumn<uint>("byte_width");
    QTest::addColumn<uint>("byte_height");

    // Each directory size is a single byte. The rows expect 256 to become 0, 255 and below to stay
    // as they are, and anything larger to become 0 as well.
    QTest::newRow("256 x 48") << 256u << 48u << 0u << 48u;
    QTest::newRow("255 x 255") << 255u << 255u << 255u << 255u;
    QTest::newRow("256 x 256") << 256u << 256u << 0u << 0u;
    QTest::newRow("1 x 1") << 1u << 1u << 1u << 1u;
    QTest::newRow("48 x 300") << 48u << 300u << 48u << 0u;
    // 512 would give 0 when cut to a byte anyway; 257 would give 1.
    QTest::newRow("257 x 4097") << 257u << 4097u << 0u << 0u;
    // Cutting to a byte would give 255 for 0xFFFFFFFF, yet 0 is expected, so sizes above 255 are
    // not simply truncated.
    QTest::newRow("huge") << 0xFFFFFFFFu << 0x10000u << 0u << 0u;
}

void TestIco::directory_sizes()
{
    QFETCH(uint, width);
    QFETCH(uint, height);
    QFETCH(uint, byte_width);
    QFETCH(uint, byte_height);

    // Only the header is a real PNG; the rest is text that must be copied verbatim.
    const QByteArray png = png_header(width, height) + "rest of the image";
    const QByteArray ico = qbytes(apk::png_to_ico(bytes_of(png)));
    check_ico_layout(ico, png);
    // Bytes 6 and 7 are the width and height bytes of the directory entry.
    QCOMPARE(little_endian(ico, 6, 1), byte_width);
    QCOMPARE(little_endian(ico, 7, 1), byte_height);
}

void TestIco::other_bytes_are_wrapped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Input that is not a PNG is still wrapped whole, with both size bytes set to 0.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("23 bytes of a PNG") << png_header(16, 16).left(23);
    QByteArray damaged = png_header(16, 16);
    damaged[1] = 'p';
    QTest::newRow("damaged signature") << damaged;
    // A GIF header holding a 16 x 16 size, which must not be read as one.
    QTest::newRow("GIF") << QByteArray("GIF89a\x10\0\x10\0", 10) + QByteArray(40, '\0');
}

void TestIco::other_bytes_are_wrapped()
{
    QFETCH(QByteArray, bytes);
    const QByteArray ico = qbytes(apk::png_to_ico(bytes_of(bytes)));
    check_ico_layout(ico, bytes);
    QCOMPARE(little_endian(ico, 6, 1), 0u);
    QCOMPARE(little_endian(ico, 7, 1), 0u);
}

void TestIco::real_pngs_read_back()
{
    // The folder and everything written into it are removed when the test returns.
    QTemporaryDir dir;
    const QString pngs = dir.filePath("png");
    // Each spec is a size with an optional mode. The sizes cover one-byte values, the 256 boundary
    // and sizes beyond it.
    const QStringList sizes = {"16x16", "48x32:RGB", "255x255", "256x256", "300x200:RGB", "1x1:L", "17x512:LA"};
    const Run made = test_support::run_fixture_script("make_pngs.py", QStringList{pngs} + sizes);
    QVERIFY2(made.code == 0, made.output.constData());

    const QStringList files = QDir(pngs).entryList({"*.png"}, QDir::Files, QDir::Name);
    // One PNG is expected for each spec.
    QCOMPARE(files.size(), sizes.size());
    for (const QString &name : files) {
        QFile file(QDir(pngs).filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray png = file.readAll();
        // The expected size comes from the file name up to the first '-'; for example, "300x200-…"
        // gives 300 and 200.
        const QStringList dims = name.section('-', 0, 0).split('x');
        const uint width = dims[0].toUInt();
        const uint height = dims[1].toUInt();

        const Size size = apk::png_size(bytes_of(png));
        QVERIFY2(size.has_value(), qPrintable(name));
        QCOMPARE(size->first, width);
        QCOMPARE(size->second, height);

        const QString ico_path = dir.filePath(QString(name).replace(".png", ".ico"));
        QFile ico(ico_path);
        QVERIFY(ico.open(QIODevice::WriteOnly));
        ico.write(qbytes(apk::png_to_ico(bytes_of(png))));
        // Closing flushes the icon to disk before Python and icotool read it.
        ico.close();

        // Pillow decodes the icon to the same pixels as the PNG.
        const Run pillow = run("python3", {"-c",
                                           "import json, sys, warnings\n"
                                           "from PIL import Image\n"
                                           "warnings.simplefilter('ignore')\n"
                                           "ico = Image.open(sys.argv[1]); ico.load()\n"
                                           "png = Image.open(sys.argv[2]); png.load()\n"
                                           "print(json.dumps({'format': ico.format, 'size': list(ico.size),\n"
                                           "  'same': ico.convert('RGBA').tobytes() == png.convert('RGBA').tobytes()}))",
                                           ico_path, file.fileName()});
        QVERIFY2(pillow.code == 0, pillow.output.constData());
        // If the output is not valid JSON the object is empty, and the comparisons below fail.
        const QJsonObject seen = QJsonDocument::fromJson(pillow.output).object();
        QCOMPARE(seen["format"].toString(), QString("ICO"));
        // For 300 x 200 the directory's width byte is 0, so a matching 300 here cannot come from
        // that byte.
        QCOMPARE(seen["size"].toArray().at(0).toInt(), int(width));
        QCOMPARE(seen["size"].toArray().at(1).toInt(), int(height));
        QVERIFY2(seen["same"].toBool(), qPrintable(name));

        // icotool lists one image of the PNG's size and hands back the PNG
        // unchanged.
        const Run list = run("icotool", {"-l", ico_path});
        QVERIFY2(list.code == 0, list.output.constData());
        // Exactly one image must be listed.
        QCOMPARE(list.output.count("--icon"), 1);
        const QByteArray dimensions = QStringLiteral("--width=%1 --height=%2").arg(width).arg(height).toUtf8();
        QVERIFY2(list.output.contains(dimensions), list.output.constData());
        const QString out = dir.filePath("out-" + name);
        // A fresh folder per image, so the extracted file count can be checked as exactly one.
        QDir().mkpath(out);
        const Run extracted = run("icotool", {"-x", "-o", out, ico_path});
        QVERIFY2(extracted.code == 0, extracted.output.constData());
        const QStringList back = QDir(out).entryList(QDir::Files);
        QCOMPARE(back.size(), 1);
        QFile again(QDir(out).filePath(back.first()));
        QVERIFY(again.open(QIODevice::ReadOnly));
        // The extracted file must equal the original PNG byte for byte.
        QCOMPARE(again.readAll(), png);
    }
}

QTEST_GUILESS_MAIN(TestIco)
#include "test_ico.moc"
