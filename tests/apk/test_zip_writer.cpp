// The ZIP writer, checked by readers that are not ours: Python's zipfile,
// Info-ZIP's unzip and zipinfo, and zipalign.
#include "apk/zip_reader.h"
#include "apk/zip_writer.h"

#include "support.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test_support::Bytes;
using test_support::Run;
using test_support::bytes_of;
using test_support::file_bytes;
using test_support::fs_path;
using test_support::run;

// Python's view of an archive: every entry as zipfile reports it, plus the
// raw local header fields and whether the stored deflate stream is exactly
// what zlib gives at level 9, memory level 8, default strategy.
const char *layout_script = R"(
import hashlib, json, struct, sys, zipfile, zlib
path = sys.argv[1]
raw = open(path, 'rb').read()
out = {'entries': []}
with zipfile.ZipFile(path) as z:
    out['testzip'] = z.testzip()
    out['comment'] = z.comment.hex()
    for i in z.infolist():
        (sig, version, flags, method, time, date, crc, csize, size, nlen,
         xlen) = struct.unpack('<IHHHHHIIIHH', raw[i.header_offset:i.header_offset + 30])
        start = i.header_offset + 30 + nlen + xlen
        payload = raw[start:start + i.compress_size]
        data = z.read(i)
        e = dict(name=i.filename, method=i.compress_type, crc=i.CRC,
                 csize=i.compress_size, size=i.file_size, offset=i.header_offset,
                 data_offset=start,
                 local_extra=raw[i.header_offset + 30 + nlen:start].hex(),
                 central_extra=i.extra.hex(), flags=i.flag_bits, local_flags=flags,
                 local_version=version, local_time=time, local_date=date,
                 local_crc=crc, local_csize=csize, local_size=size,
                 create_version=i.create_version, create_system=i.create_system,
                 extract_version=i.extract_version, date_time=list(i.date_time),
                 external_attr=i.external_attr, internal_attr=i.internal_attr,
                 comment=i.comment.hex(), sha256=hashlib.sha256(data).hexdigest())
        if method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
            e['same_deflate'] = c.compress(data) + c.flush() == payload
        out['entries'].append(e)
print(json.dumps(out))
)";

// Runs the layout script on one archive and returns its JSON. On a non-zero exit it prints
// Python's output as a warning and returns an empty object, so the caller's checks on "entries"
// fail rather than read nothing silently.
QJsonObject python_layout(const QString &archive)
{
    // The script is passed with -c, so the archive path reaches it as sys.argv[1].
    const Run r = run("python3", {"-c", layout_script, archive});
    if (r.code != 0) {
        qWarning().noquote() << r.output;
        return {};
    }
    return QJsonDocument::fromJson(r.output).object();
}

// Deterministic noise that deflate cannot shrink.
Bytes noise(std::size_t size, std::uint32_t seed)
{
    // Every byte comes from the running state below, so the same size and seed always give the
    // same bytes and every archive built from them is reproducible.
    Bytes data(size);
    for (auto &byte : data) {
        // One linear congruential step modulo 2^32, relying on unsigned wrap-around.
        seed = seed * 1664525u + 1013904223u;
        // Only the top byte of the state is kept, as the low bits of such a generator repeat with
        // short periods.
        byte = static_cast<unsigned char>(seed >> 24);
    }
    return data;
}

// Lower-case hex SHA-256, the same form Python's hexdigest prints, so the two compare as plain
// strings.
QString sha256(const Bytes &data)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(data.data(), qsizetype(data.size())),
                                 QCryptographicHash::Sha256)
            .toHex());
}

// One entry to add: its name, its contents, whether to deflate it, and the alignment asked for its
// data.
struct Item {
    std::string name;
    Bytes data;
    bool compress;
    // Acts only on stored entries; deflated ones ignore it, and 0 or 1 mean no alignment (see
    // alignment_data).
    std::uint32_t align;
};

// Covers stored and deflated entries, an empty entry of each kind, a stored library aligned to a
// page, an odd-sized stored entry at 4, a UTF-8 name, incompressible data that is still deflated,
// a deflated entry asking for alignment, and stored data aligned to 65536.
std::vector<Item> mixed_items()
{
    std::string text;
    // 3000 lines drawn from 17 patterns, so the deflated copy is far smaller than the text.
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i % 17) + " of a very compressible text\n";
    return {
        {"hello.txt", bytes_of("Hello, world\n"), false, 0},
        {"docs/readme.md", Bytes(text.begin(), text.end()), true, 0},
        {"empty-stored", {}, false, 0},
        {"empty-deflated", {}, true, 0},
        {"lib/armeabi-v7a/libx.so", noise(5000, 1), false, 4096},
        {"assets/odd", bytes_of("abc"), false, 4},
        {"na\xc3\xafve/\xc3\xbcnicode.txt", bytes_of("UTF-8 name\n"), true, 0},
        {"random.bin", noise(65536, 2), true, 0},
        {"aligned-deflated", bytes_of("deflated entries are never padded"), true, 4},
        {"assets/page", noise(10, 3), false, 65536},
    };
}

// Adds the items in order. Each step runs only while every earlier one succeeded, so the first
// failure ends the sequence; the writer's error text is copied out in either case.
bool write_archive(const QString &path, const std::vector<Item> &items, std::string *error = nullptr)
{
    apk::ZipWriter writer;
    bool ok = writer.open(fs_path(path));
    for (const Item &item : items)
        ok = ok && writer.add(item.name, item.data, item.compress, item.align);
    ok = ok && writer.close();
    if (error)
        *error = writer.error;
    return ok;
}

} // namespace

class TestZipWriter : public QObject {
    Q_OBJECT

private slots:
    void empty_archive_is_the_end_record_alone();
    void independent_readers_agree();
    void our_reader_reads_it_back();
    void same_input_gives_same_bytes();
    void alignment_data();
    void alignment();
    void zipalign_accepts_aligned_archives();
    void oversized_alignment_is_refused_data();
    void oversized_alignment_is_refused();
    void long_names_are_refused();
    void too_many_entries_are_refused();
    void data_beyond_the_format_is_refused();
    void offsets_beyond_the_format_are_refused();
    void call_order_and_write_failures();
};

void TestZipWriter::empty_archive_is_the_end_record_alone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("empty.zip");
    QVERIFY(write_archive(path, {}));
    // No entries leave only the 22-byte end of central directory record: its 4-byte signature,
    // then 18 zero bytes, as every count, size, offset and the comment length are 0.
    const QByteArray expected = QByteArray::fromHex("504b0506") + QByteArray(18, '\0');
    QCOMPARE(file_bytes(path), expected);
    const QJsonObject layout = python_layout(path);
    QVERIFY(layout.contains("entries"));
    QCOMPARE(layout["entries"].toArray().size(), 0);
}

void TestZipWriter::independent_readers_agree()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("mixed.zip");
    const std::vector<Item> items = mixed_items();
    apk::ZipWriter writer;
    QVERIFY(writer.open(fs_path(path)));
    for (const Item &item : items)
        QVERIFY2(writer.add(item.name, item.data, item.compress, item.align), writer.error.c_str());
    // Copied before close, so the offsets, CRCs and compressed sizes the writer recorded while
    // adding can be held against what Python finds in the file.
    const std::vector<apk::ZipEntry> recorded = writer.entries;
    QVERIFY(writer.close());
    QVERIFY(writer.file == nullptr);

    // unzip -t decompresses every entry and checks its CRC.
    const Run test = run("unzip", {"-t", path});
    QVERIFY2(test.code == 0, test.output.constData());
    QVERIFY(test.output.contains("No errors detected"));

    const Run info = run("zipinfo", {path});
    QVERIFY2(info.code == 0, info.output.constData());
    QVERIFY2(info.output.contains("number of entries: " + QByteArray::number(items.size())),
             info.output.constData());
    // Every entry dated 1 January 1980, midnight, on a DOS host.
    QCOMPARE(info.output.count("80-Jan-01 00:00"), qsizetype(items.size()));
    // zipinfo prints each entry's host system; one " fat " per entry means host 0 for every entry.
    QCOMPARE(info.output.count(" fat "), qsizetype(items.size()));

    const QJsonObject layout = python_layout(path);
    // testzip gives the name of the first entry with a bad CRC, or None, which JSON carries as
    // null.
    QVERIFY(layout["testzip"].isNull()); // every CRC checks out
    QCOMPARE(layout["comment"].toString(), QString());
    const QJsonArray entries = layout["entries"].toArray();
    QCOMPARE(entries.size(), qsizetype(items.size()));
    // Python lists entries in central directory order, which must be the order they were added.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        const QJsonObject e = entries[qsizetype(i)].toObject();
        const QByteArray where = QByteArray::fromStdString(item.name);
        QCOMPARE(e["name"].toString().toUtf8(), where);
        QCOMPARE(e["sha256"].toString(), sha256(item.data));
        QCOMPARE(e["size"].toInteger(), qint64(item.data.size()));
        QCOMPARE(e["method"].toInt(), item.compress ? 8 : 0);
        QCOMPARE(e["offset"].toInteger(), qint64(recorded[i].offset));
        QCOMPARE(e["crc"].toInteger(), qint64(recorded[i].crc));
        QCOMPARE(e["csize"].toInteger(), qint64(recorded[i].compressed_size));
        // The local header repeats CRC and sizes, and here they must equal the central ones rather
        // than be left for later.
        QCOMPARE(e["local_crc"].toInteger(), e["crc"].toInteger());
        QCOMPARE(e["local_csize"].toInteger(), e["csize"].toInteger());
        QCOMPARE(e["local_size"].toInteger(), e["size"].toInteger());
        // Stored data is kept as is; deflated data must be byte for byte what zlib gives at level
        // 9, which pins the writer's settings.
        if (!item.compress)
            QCOMPARE(e["csize"].toInteger(), qint64(item.data.size()));
        else
            QVERIFY2(e["same_deflate"].toBool(), where.constData());
        // The CRC-32 of zero bytes is 0.
        if (item.data.empty() && !item.compress)
            QCOMPARE(e["crc"].toInteger(), 0);

        // Only bit 11, the UTF-8 name flag, may be set, in both headers.
        QCOMPARE(e["flags"].toInt(), 0x0800);
        QCOMPARE(e["local_flags"].toInt(), 0x0800);
        QCOMPARE(e["local_time"].toInt(), 0);
        // A DOS date packs year minus 1980 in bits 9-15, month in 5-8 and day in 0-4: 1 January
        // 1980 is (0 << 9) | (1 << 5) | 1 = 0x21; time 0 is midnight.
        QCOMPARE(e["local_date"].toInt(), 0x0021);
        QCOMPARE(e["date_time"].toArray(), QJsonArray({1980, 1, 1, 0, 0, 0}));
        // Version needed to extract: 20 for deflate, 10 for stored.
        QCOMPARE(e["local_version"].toInt(), item.compress ? 20 : 10);
        QCOMPARE(e["extract_version"].toInt(), item.compress ? 20 : 10);
        // Made by version 20 on system 0, with no attributes, comment or central extra field.
        QCOMPARE(e["create_version"].toInt(), 20);
        QCOMPARE(e["create_system"].toInt(), 0);
        QCOMPARE(e["external_attr"].toInt(), 0);
        QCOMPARE(e["internal_attr"].toInt(), 0);
        QCOMPARE(e["comment"].toString(), QString());
        QCOMPARE(e["central_extra"].toString(), QString());

        // Hex of the local extra field. An aligned stored entry may carry only zero bytes there,
        // fewer than align, putting its data on a multiple of align; every other entry has none.
        const QString padding = e["local_extra"].toString();
        if (!item.compress && item.align >= 2) {
            QCOMPARE(e["data_offset"].toInteger() % item.align, 0);
            // Two hex digits per byte, hence the halving.
            QVERIFY(padding.size() / 2 < qsizetype(item.align));
            QCOMPARE(padding, QString(padding.size(), QLatin1Char('0')));
        } else {
            QCOMPARE(padding, QString());
        }
    }
}

void TestZipWriter::our_reader_reads_it_back()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("mixed.zip");
    const std::vector<Item> items = mixed_items();
    QVERIFY(write_archive(path, items));

    apk::ZipReader reader;
    QVERIFY2(reader.open(fs_path(path)), reader.error.c_str());
    QCOMPARE(reader.entries.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Entries come back in the order written, with names and sizes intact, and read must give
        // back exactly the input, the empty entries included.
        QCOMPARE(reader.entries[i].name, items[i].name);
        QCOMPARE(reader.entries[i].size, items[i].data.size());
        const auto data = reader.read(reader.entries[i]);
        QVERIFY2(data.has_value(), reader.error.c_str());
        QVERIFY(*data == items[i].data);
    }
}

// With fixed dates and deterministic deflate, two writes of the same items must match byte for
// byte.
void TestZipWriter::same_input_gives_same_bytes()
{
    QTemporaryDir dir;
    const std::vector<Item> items = mixed_items();
    QVERIFY(write_archive(dir.filePath("one.zip"), items));
    QVERIFY(write_archive(dir.filePath("two.zip"), items));
    const QByteArray one = file_bytes(dir.filePath("one.zip"));
    // Two empty files would compare equal and prove nothing.
    QVERIFY(!one.isEmpty());
    QCOMPARE(one, file_bytes(dir.filePath("two.zip")));
}

void TestZipWriter::alignment_data()
{
    QTest::addColumn<QByteArray>("first");    // name of a stored entry written before, or none
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<uint>("align");
    // The expected count of zero bytes in the local extra field.
    QTest::addColumn<int>("padding");

    // Offset 0 and a five-byte name: the data would start at 35.
    QTest::newRow("offset 0, align 4") << QByteArray() << QByteArray("abcde") << false << 4u << 1;
    // Both 0 and 1 leave the data at 35 with no extra field.
    QTest::newRow("align 0 means none") << QByteArray() << QByteArray("abcde") << false << 0u << 0;
    QTest::newRow("align 1 means none") << QByteArray() << QByteArray("abcde") << false << 1u << 0;
    // A two-byte name puts the data at 30 + 2 = 32, already a multiple of 32.
    QTest::newRow("already aligned") << QByteArray() << QByteArray("ab") << false << 32u << 0;
    // first entry: 30 + 1 + 3 bytes of data ends at 34; 34 + 30 + 5 = 69.
    QTest::newRow("after an entry, align 4") << QByteArray("f") << QByteArray("abcde") << false << 4u << 3;
    // 69 is a multiple of 3, so an alignment that is not a power of two works too, here with no
    // padding.
    QTest::newRow("after an entry, align 3") << QByteArray("f") << QByteArray("abcde") << false << 3u << 0;
    // 69 rounded up to 4096 takes 4027 bytes.
    QTest::newRow("page") << QByteArray("f") << QByteArray("abcde") << false << 4096u << 4096 - 69;
    // Data at 31 rounded up to 65536 takes 65505 bytes, just under the 65535 the 16-bit extra
    // length field can hold.
    QTest::newRow("largest padding") << QByteArray() << QByteArray("a") << false << 65536u << 65536 - 31;
    QTest::newRow("deflated ignores align") << QByteArray() << QByteArray("abcde") << true << 4u << 0;
}

void TestZipWriter::alignment()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, name);
    QFETCH(bool, compress);
    QFETCH(uint, align);
    QFETCH(int, padding);

    QTemporaryDir dir;
    const QString path = dir.filePath("aligned.zip");
    apk::ZipWriter writer;
    QVERIFY(writer.open(fs_path(path)));
    if (!first.isEmpty())
        QVERIFY(writer.add(first.toStdString(), bytes_of("xyz"), false, 0));
    QVERIFY2(writer.add(name.toStdString(), bytes_of("payload"), compress, align), writer.error.c_str());
    // The entry just added; its offset is where its local header starts.
    const std::uint64_t offset = writer.entries.back().offset;
    QVERIFY(writer.close());

    const QJsonArray entries = python_layout(path)["entries"].toArray();
    QCOMPARE(entries.size(), first.isEmpty() ? 1 : 2);
    const QJsonObject e = entries.last().toObject();
    QCOMPARE(e["offset"].toInteger(), qint64(offset));
    // Every padding byte is zero, so its hex is 2 * padding '0' characters.
    QCOMPARE(e["local_extra"].toString(), QString(2 * padding, QLatin1Char('0')));
    // Data follows the 30-byte fixed local header, the name and the padding.
    QCOMPARE(e["data_offset"].toInteger(), qint64(offset) + 30 + name.size() + padding);
    if (!compress && align >= 2)
        QCOMPARE(e["data_offset"].toInteger() % align, 0);
    // Padding goes only into the local header; the central directory copy has no extra field.
    QCOMPARE(e["central_extra"].toString(), QString());
    QVERIFY(e["sha256"].toString() == sha256(bytes_of("payload")));
}

void TestZipWriter::zipalign_accepts_aligned_archives()
{
    QTemporaryDir dir;
    const QString aligned = dir.filePath("aligned.apk");
    const QString plain = dir.filePath("plain.apk");
    // Laid out like an APK: stored entries at 4, native libraries at a page.
    const std::vector<Item> items = {
        {"AndroidManifest.xml", noise(1001, 4), true, 4},
        {"a", bytes_of("odd"), false, 4},
        {"resources.arsc", noise(777, 5), false, 4},
        {"lib/armeabi-v7a/libgame.so", noise(9000, 6), false, 4096},
        {"assets/x/y.bin", noise(3, 7), false, 4},
    };
    QVERIFY(write_archive(aligned, items));
    // -c checks without writing, -p also holds the stored shared library to a page boundary, 4 is
    // the alignment for other stored entries, and -v lists each entry for the failure message.
    const Run check = run("zipalign", {"-c", "-p", "-v", "4", aligned});
    QVERIFY2(check.code == 0, check.output.constData());

    // The same archive without alignment: zipalign must notice, or the
    // check above proves nothing.
    std::vector<Item> unaligned = items;
    for (Item &item : unaligned)
        item.align = 0;
    QVERIFY(write_archive(plain, unaligned));
    // zipalign must fail on the unaligned copy, showing the check above can fail at all.
    QVERIFY(run("zipalign", {"-c", "4", plain}).code != 0);
}

void TestZipWriter::oversized_alignment_is_refused_data()
{
    QTest::addColumn<uint>("align");
    // From offset 0 with a one-byte name the data would start at 31.
    QTest::newRow("65,568") << 65568u;  // padding 65,537
    // From 31, 131072 would take 131041 bytes of padding.
    QTest::newRow("131,072") << 131072u;
    // Both of these would need padding far above 65535.
    QTest::newRow("2^31") << 0x80000000u;
    QTest::newRow("2^32 - 1") << 0xFFFFFFFFu;
}

void TestZipWriter::oversized_alignment_is_refused()
{
    QFETCH(uint, align);
    QTemporaryDir dir;
    const QString path = dir.filePath("align.zip");
    apk::ZipWriter writer;
    QVERIFY(writer.open(fs_path(path)));
    QVERIFY(!writer.add("a", bytes_of("data"), false, align));
    // The error names the entry that was refused.
    QCOMPARE(writer.error, std::string("alignment too large for a"));
    QVERIFY(writer.entries.empty());
    // Nothing was written, and the writer goes on as if the call never was.
    QVERIFY(writer.add("b", bytes_of("data"), false, 4));
    // The refused call left no bytes behind: the next entry starts at offset 0.
    QCOMPARE(writer.entries.front().offset, std::uint64_t(0));
    QVERIFY(writer.close());
    const QJsonArray entries = python_layout(path)["entries"].toArray();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].toObject()["name"].toString(), QString("b"));
}

void TestZipWriter::long_names_are_refused()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("names.zip");
    apk::ZipWriter writer;
    QVERIFY(writer.open(fs_path(path)));
    // 65535 is the largest value of the 16-bit name length field.
    const std::string longest(65535, 'n');
    QVERIFY2(writer.add(longest, bytes_of("fits"), true, 0), writer.error.c_str());
    // One byte more cannot be recorded; the refusal leaves the writer usable.
    QVERIFY(!writer.add(std::string(65536, 'm'), bytes_of("too long"), false, 0));
    QCOMPARE(writer.error, std::string("name too long"));
    QVERIFY(writer.add("after", bytes_of("still usable"), false, 0));
    // Only the two accepted entries are recorded.
    QCOMPARE(writer.entries.size(), std::size_t(2));
    QVERIFY(writer.close());

    // Info-ZIP truncates names this long, so Python has the last word here.
    const QJsonObject layout = python_layout(path);
    QVERIFY(layout["testzip"].isNull());
    const QJsonArray entries = layout["entries"].toArray();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].toObject()["name"].toString(), QString::fromStdString(longest));
    QCOMPARE(entries[1].toObject()["name"].toString(), QString("after"));
}

void TestZipWriter::too_many_entries_are_refused()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("many.zip");
    apk::ZipWriter writer;
    QVERIFY(writer.open(fs_path(path)));
    const Bytes nothing;
    // 65535 fills the 16-bit entry count of the end record. Empty stored entries keep the file
    // small: a 30-byte header plus the name, and a directory record, each.
    for (int i = 0; i < 65535; ++i) {
        if (!writer.add("e" + std::to_string(i), nothing, false, 0))
            QFAIL(writer.error.c_str());
    }
    // The 65536th entry cannot be counted and is refused.
    QVERIFY(!writer.add("one too many", nothing, false, 0));
    QCOMPARE(writer.error, std::string("too many entries"));
    QCOMPARE(writer.entries.size(), std::size_t(65535));
    QVERIFY(writer.close());

    // Prints only the count, the first and last names and testzip's result, so the check reads one
    // short line.
    const Run count = run("python3", {"-c",
                                      "import sys, zipfile\n"
                                      "z = zipfile.ZipFile(sys.argv[1])\n"
                                      "n = z.namelist()\n"
                                      "print(len(n), n[0], n[-1], z.testzip())",
                                      path});
    QVERIFY2(count.code == 0, count.output.constData());
    // The names keep the order they were added in, and every CRC checks out.
    QCOMPARE(count.output.trimmed(), QByteArray("65535 e0 e65534 None"));
}

void TestZipWriter::data_beyond_the_format_is_refused()
{
    // Address space only, never touched: the writer must refuse before it
    // reads a byte (reading would fault) or hands zlib a 32-bit count.
    const std::size_t size = 0x100000000ull + 16;
    // PROT_NONE makes no page readable and MAP_NORESERVE reserves no swap, so the mapping costs
    // only address space; any read would raise SIGSEGV.
    void *region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    QVERIFY(region != MAP_FAILED);
    const std::span<const unsigned char> huge(static_cast<const unsigned char *>(region), size);

    QTemporaryDir dir;
    const QString path = dir.filePath("huge.zip");
    apk::ZipWriter writer;
    QVERIFY(writer.open(fs_path(path)));
    const bool stored = writer.add("huge", huge, false, 0);
    // Saved and cleared so the deflated attempt's error is seen on its own.
    const std::string stored_error = writer.error;
    writer.error.clear();
    const bool deflated = writer.add("huge", huge, true, 0);
    // Unmapped before any check, since a failing QVERIFY returns from the function at once.
    munmap(region, size);

    QVERIFY(!stored);
    QCOMPARE(stored_error, std::string("archive too large"));
    QVERIFY(!deflated);
    QCOMPARE(writer.error, std::string("archive too large"));
    QVERIFY(writer.entries.empty());
    QVERIFY(writer.close());
    // 22 bytes: the end record alone.
    QCOMPARE(QFileInfo(path).size(), qint64(22));
}

void TestZipWriter::offsets_beyond_the_format_are_refused()
{
    QTemporaryDir dir;

    // An entry that would start beyond 0xFFFFFFFE. Seeking past the end
    // leaves a hole, so the test file stays small on disk.
    {
        apk::ZipWriter writer;
        QVERIFY(writer.open(fs_path(dir.filePath("late.zip"))));
        // Seeking the writer's stdio stream moves where the next local header goes; with a 64-bit
        // long, 0xFFFFFFFF fits the argument.
        QCOMPARE(std::fseek(writer.file, 0xFFFFFFFFL, SEEK_SET), 0);
        QVERIFY(!writer.add("late", bytes_of("x"), false, 0));
        QCOMPARE(writer.error, std::string("archive too large"));
        QVERIFY(writer.entries.empty());
        // close refuses as well, keeps the same error, and still releases the file.
        QVERIFY(!writer.close());
        QCOMPARE(writer.error, std::string("archive too large"));
        QVERIFY(writer.file == nullptr);
    }

    // The last entry fits, but the directory after it would start beyond
    // what its 32-bit offset field can hold.
    {
        const QString path = dir.filePath("directory.zip");
        apk::ZipWriter writer;
        QVERIFY(writer.open(fs_path(path)));
        // 0xFFFFFF00 is 256 bytes below 2^32, so the local header offset still fits.
        QCOMPARE(std::fseek(writer.file, 0xFFFFFF00L, SEEK_SET), 0);
        QVERIFY2(writer.add("edge", noise(512, 8), false, 0), writer.error.c_str());
        QCOMPARE(writer.entries.front().offset, std::uint64_t(0xFFFFFF00));
        // The entry ends at 0xFFFFFF00 + 30 + 4 + 512 = 0x100000122, past 2^32 - 1, so the
        // directory's start cannot be stored.
        QVERIFY(!writer.close());
        QCOMPARE(writer.error, std::string("archive too large"));
        // No directory with a truncated offset was written after the entry.
        QCOMPARE(QFileInfo(path).size(), qint64(0xFFFFFF00) + 30 + 4 + 512);
    }
}

void TestZipWriter::call_order_and_write_failures()
{
    QTemporaryDir dir;

    apk::ZipWriter missing;
    const QString nowhere = dir.filePath("no/such/folder/a.zip");
    // The folder does not exist, so open fails and names the path.
    QVERIFY(!missing.open(fs_path(nowhere)));
    QCOMPARE(QString::fromStdString(missing.error), "cannot write " + nowhere);
    QVERIFY(missing.file == nullptr);
    // With no open file, add and close both fail.
    QVERIFY(!missing.add("a", bytes_of("x"), false, 0));
    QVERIFY(!missing.close());

    apk::ZipWriter twice;
    QVERIFY(twice.open(fs_path(dir.filePath("twice.zip"))));
    // A second open fails and leaves the first file open.
    QVERIFY(!twice.open(fs_path(dir.filePath("other.zip"))));
    QVERIFY(twice.file != nullptr);
    QVERIFY(twice.close());
    twice.error = "kept";
    // A second close fails and leaves error as it was.
    QVERIFY(!twice.close());
    QCOMPARE(twice.error, std::string("kept"));

    // A disk that is always full: the payload write comes up short, and so
    // does the directory when stdio finally flushes it.
    apk::ZipWriter full;
    // open succeeds on /dev/full, but every write to it fails with ENOSPC.
    QVERIFY(full.open("/dev/full"));
    QVERIFY(!full.add("big", noise(1 << 20, 9), false, 0));
    QCOMPARE(full.error, std::string("cannot write big"));
    // The failed entry is not recorded.
    QVERIFY(full.entries.empty());
    QVERIFY(!full.close());
    QCOMPARE(full.error, std::string("cannot write the archive directory"));
    // The file is released even when close fails.
    QVERIFY(full.file == nullptr);

    // Destroyed without close: the entries are there but no directory.
    const QString unclosed = dir.filePath("unclosed.zip");
    {
        apk::ZipWriter writer;
        QVERIFY(writer.open(fs_path(unclosed)));
        // The destructor closes the file without a directory.
        QVERIFY(writer.add("a", bytes_of("x"), false, 0));
    }
    // A 30-byte local header, the name "a" and one data byte.
    QCOMPARE(QFileInfo(unclosed).size(), qint64(30 + 1 + 1));
    // Without an end record unzip cannot read the file as an archive.
    QVERIFY(run("unzip", {"-tqq", unclosed}).code != 0);
}

QTEST_GUILESS_MAIN(TestZipWriter)
#include "test_zip_writer.moc"
