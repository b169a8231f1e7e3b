/*
 * Tests apk::ZipReader and apk::crc32 against archives that make_zips.py writes into a temporary
 * folder before any test runs, with the files they were made from under src/. Valid archives from
 * Python, Info-ZIP, stubs, zip64, zipalign padding and an APK signing block must list their
 * entries in directory order and read back byte for byte. Broken archives must fail to open with
 * an exact message and keep the records read before the damage. Failed reads must name the entry,
 * leave the reader usable and keep their message through later reads. Records that share stored
 * bytes may serve those bytes to one entry at most.
 */
#include "apk/zip_reader.h"

#include "support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

// Under the sanitizers a reader that trusts a crafted size or count dies on
// the allocation instead of quietly taking gigabytes.
extern "C" const char *__asan_default_options()
{
    // This hook is read only by AddressSanitizer builds. Any single allocation over 1024 MB aborts
    // the test.
    return "max_allocation_size_mb=1024";
}

using test_support::qbytes;

class TestZipReader : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // The fixtures are addressed by name inside the temporary folder.
    std::string fixture(const QString &name) const { return dir.filePath(name).toStdString(); }

    // A missing source gives a marker text instead of an empty array, so it can never match an
    // empty entry by accident.
    QByteArray source(const QString &name) const
    {
        QFile file(dir.filePath(QStringLiteral("src/") + name));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("<missing source ") + name.toUtf8() + '>';
        return file.readAll();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        const test_support::Run made = test_support::run_fixture_script("make_zips.py", {dir.path()});
        QVERIFY2(made.code == 0, made.output.constData());
    }

    void crc32_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<uint>("crc");
        // The CRC of no bytes is 0. "123456789" gives the standard CRC-32 check value.
        QTest::newRow("empty") << QByteArray() << 0u;
        QTest::newRow("a") << QByteArray("a") << 0xe8b7be43u;
        QTest::newRow("check value") << QByteArray("123456789") << 0xcbf43926u;
        QTest::newRow("fox") << QByteArray("The quick brown fox jumps over the lazy dog") << 0x414fa339u;
    }

    void crc32()
    {
        QFETCH(QByteArray, data);
        QFETCH(uint, crc);
        // The length is passed as a 64-bit count, the same type the large-range test below needs.
        QCOMPARE(apk::crc32(reinterpret_cast<const unsigned char *>(data.constData()), std::uint64_t(data.size())),
                 crc);
    }

    // Past 4 GiB zlib's 32-bit length would wrap; the range goes in pieces.
    // The range is one small block mapped over and over, so it costs address
    // space, not memory, and its CRC follows from the block's.
    void crc32_beyond_4_gib()
    {
        // 4 MiB × 1025 = 4,299,161,600 bytes. That is 4,194,304 bytes past 2^32, so a length cut
        // to 32 bits would cover only one block.
        const std::size_t block = 4 << 20;
        const std::size_t blocks = 1025; // 4 GiB and one block
        // A memfd gives the one block of real pages. Every MAP_SHARED mapping of it shows the same
        // bytes.
        const int fd = memfd_create("crc32-block", 0);
        QVERIFY(fd >= 0);
        QCOMPARE(ftruncate(fd, off_t(block)), 0);
        // First a PROT_NONE, no-reserve reservation of the whole range, so the MAP_FIXED mappings
        // below fill contiguous address space that belongs to this test and overwrite nothing
        // else.
        void *map = mmap(nullptr, block * blocks, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) {
            close(fd);
            QSKIP("cannot reserve 4 GiB of address space");
        }
        auto *data = static_cast<unsigned char *>(map);
        bool mapped = true;
        // The loop stops at the first mapping that fails; `mapped` then stays false and the test
        // fails after the cleanup.
        for (std::size_t i = 0; i < blocks && mapped; ++i)
            mapped = mmap(data + i * block, block, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0)
                != MAP_FAILED;
        // The mappings keep the memfd's pages alive, so the descriptor can be closed now.
        close(fd);
        if (mapped) {
            // A byte every 4093 positions makes the block nonzero. Since all copies share the same
            // pages, each of the 1025 blocks holds the same bytes.
            for (std::size_t i = 0; i < block; i += 4093)
                data[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        const std::uint64_t size = std::uint64_t(block) * blocks;
        // Both CRCs are taken while the memory is mapped. The verify comes only after munmap, so
        // an early return cannot leak the reservation.
        const std::uint32_t actual = mapped ? apk::crc32(data, size) : 0;
        const uLong block_crc = mapped ? crc32_z(0, data, block) : 0;
        munmap(map, block * blocks);
        QVERIFY(mapped);

        // The expected value joins the block's CRC to itself 1024 times with crc32_combine64,
        // without zlib hashing the 4 GiB range itself.
        uLong expected = block_crc;
        for (std::size_t i = 1; i < blocks; ++i)
            expected = crc32_combine64(expected, block_crc, z_off64_t(block));
        QCOMPARE(actual, std::uint32_t(expected));
    }

    // Every entry of a valid archive reads back as the file it was made from.
    void open_valid_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QStringList>("names");
        // min_offset is a lower bound for each entry's local header offset. 4096 for the stub
        // archives shows that offsets end up past the stub, even in the raw archives whose stored
        // offsets were not adjusted.
        QTest::addColumn<qulonglong>("min_offset");
        const QStringList plain{"hello.txt", "text.txt", "dir/inner.txt"};
        const QStringList fz{"hello.txt", "text.txt", "random.bin", "empty"};
        QTest::newRow("python stored") << "stored.zip" << QStringList{"hello.txt", "empty", "dir/", "dir/inner.txt"}
                                       << 0ull;
        QTest::newRow("python deflated") << "deflated.zip"
                                         << QStringList{"text.txt", "random.bin", "zeros.bin", "empty"} << 0ull;
        QTest::newRow("python data descriptor") << "descriptor.zip" << QStringList{"text.txt", "hello.txt"} << 0ull;
        QTest::newRow("python full comment") << "comment_max.zip" << QStringList{"hello.txt"} << 0ull;
        QTest::newRow("comment cut short") << "cut_comment.zip" << QStringList{"hello.txt"} << 0ull;
        QTest::newRow("info-zip") << "plain.zip" << plain << 0ull;
        QTest::newRow("info-zip zip64") << "fz.zip" << fz << 0ull;
        QTest::newRow("stub, zip -A") << "sfx.zip" << plain << 4096ull;
        QTest::newRow("stub, offsets unadjusted") << "sfx_raw.zip" << plain << 4096ull;
        QTest::newRow("stub, zip64 adjusted") << "sfx_fz.zip" << (plain + QStringList{"random.bin", "empty"})
                                              << 4096ull;
        QTest::newRow("stub, zip64 unadjusted") << "sfx_fz_raw.zip" << fz << 4096ull;
        QTest::newRow("crafted zip64 fields") << "zip64_all.zip" << QStringList{"hello.txt", "dir/inner.txt"} << 0ull;
        QTest::newRow("zipalign padding") << "aligned.zip" << QStringList{"hello.txt", "empty", "dir/", "dir/inner.txt"}
                                          << 0ull;
        QTest::newRow("APK signing block") << "signing_block.zip"
                                           << QStringList{"text.txt", "random.bin", "zeros.bin", "empty"} << 0ull;
        QTest::newRow("directory in another order") << "reordered.zip"
                                                    << QStringList{"dir/inner.txt", "text.txt", "hello.txt"} << 0ull;
    }

    void open_valid()
    {
        QFETCH(QString, archive);
        QFETCH(QStringList, names);
        QFETCH(qulonglong, min_offset);
        apk::ZipReader reader;
        QVERIFY2(reader.open(fixture(archive)), reader.error.c_str());
        // The count must match exactly, and the entries are checked in directory order against the
        // expected list.
        QCOMPARE(reader.entries.size(), std::size_t(names.size()));
        for (std::size_t i = 0; i < reader.entries.size(); ++i) {
            const apk::ZipEntry &entry = reader.entries[i];
            QCOMPARE(QString::fromStdString(entry.name), names[qsizetype(i)]);
            QVERIFY(entry.offset >= min_offset);
            // find returns a pointer into entries, the same element the loop is looking at.
            QCOMPARE(reader.find(entry.name), &entry);
            const auto data = reader.read(entry.name);
            QVERIFY2(data, reader.error.c_str());
            // Folder entries, whose names end in '/', read back empty. Every other entry must
            // equal its source file under src/.
            const QByteArray expected = entry.name.ends_with('/') ? QByteArray() : source(names[qsizetype(i)]);
            QCOMPARE(data->size(), std::size_t(expected.size()));
            QVERIFY(qbytes(*data) == expected);
            QCOMPARE(entry.size, std::uint64_t(expected.size()));
        }
        // After only successful reads the error is still empty.
        QVERIFY(reader.error.empty());
    }

    // Python and Java write this: zip64 end record and locator, the 32-bit
    // count clamped to 0xFFFF, offset and size real.
    void more_than_65535_entries_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::newRow("python") << "many.zip";
        QTest::newRow("python, stub in front") << "many_prefix.zip";
    }

    void more_than_65535_entries()
    {
        QFETCH(QString, archive);
        apk::ZipReader reader;
        QVERIFY2(reader.open(fixture(archive)), reader.error.c_str());
        // 70000 is more than the 16-bit count can hold, so the count has to come from the zip64
        // record.
        QCOMPARE(reader.entries.size(), std::size_t(70000));
        char name[16];
        for (int i = 0; i < 70000; ++i) {
            // Names run from f/00000 to f/69999, and each entry's content is its own name.
            std::snprintf(name, sizeof name, "f/%05d", i);
            const apk::ZipEntry &entry = reader.entries[std::size_t(i)];
            QCOMPARE(entry.name, std::string(name));
            const auto data = reader.read(entry);
            QVERIFY2(data, reader.error.c_str());
            QCOMPARE(std::string(data->begin(), data->end()), entry.name);
        }
    }

    void zip64_values_come_from_the_extra_field()
    {
        apk::ZipReader reader;
        QVERIFY2(reader.open(fixture("zip64_all.zip")), reader.error.c_str());
        QCOMPARE(reader.entries.size(), std::size_t(2));
        // Stored, so the local header and data of the first entry come first.
        QCOMPARE(reader.entries[0].offset, std::uint64_t(0));
        QCOMPARE(reader.entries[0].compressed_size, std::uint64_t(13));
        QCOMPARE(reader.entries[0].size, std::uint64_t(13));
        // 30 bytes of fixed local header, plus 9 for "hello.txt", plus 13 of stored data, put the
        // second entry at offset 52. This also shows that the first local header has no extra
        // field.
        QCOMPARE(reader.entries[1].offset, std::uint64_t(30 + 9 + 13));
        // The mode is the Unix st_mode from the record: a regular file, rw-r--r--.
        QCOMPARE(reader.entries[1].mode, std::uint16_t(0100644));

        apk::ZipReader fz;
        QVERIFY2(fz.open(fixture("fz.zip")), fz.error.c_str());
        const apk::ZipEntry *random = fz.find("random.bin");
        QVERIFY(random);
        // random.bin is 256 KiB and deflated (method 8); its size comes from the zip64 extra
        // field.
        QCOMPARE(random->size, std::uint64_t(256 * 1024));
        QCOMPARE(random->method, std::uint16_t(8));
    }

    // An empty stored entry has CRC 0 and reads as zero bytes. An empty deflated entry still has
    // compressed bytes, since an empty deflate stream is not zero bytes long, and it must inflate
    // to nothing.
    void zero_length_entries()
    {
        apk::ZipReader stored;
        QVERIFY(stored.open(fixture("stored.zip")));
        const apk::ZipEntry *empty = stored.find("empty");
        QVERIFY(empty);
        QCOMPARE(empty->method, std::uint16_t(0));
        QCOMPARE(empty->crc, 0u);
        const auto bytes = stored.read(*empty);
        QVERIFY(bytes.has_value());
        QVERIFY(bytes->empty());

        apk::ZipReader deflated;
        QVERIFY(deflated.open(fixture("deflated.zip")));
        const apk::ZipEntry *deflated_empty = deflated.find("empty");
        QVERIFY(deflated_empty);
        QCOMPARE(deflated_empty->method, std::uint16_t(8));
        QVERIFY(deflated_empty->compressed_size > 0);
        const auto inflated = deflated.read(*deflated_empty);
        QVERIFY2(inflated.has_value(), deflated.error.c_str());
        QVERIFY(inflated->empty());
    }

    void unix_modes()
    {
        apk::ZipReader reader;
        QVERIFY(reader.open(fixture("unix.zip")));
        // Modes are full st_mode values: 0120777 is a symlink, 0104750 keeps setuid, and an entry
        // without Unix attributes reads 0.
        QCOMPARE(reader.entries.size(), std::size_t(4));
        QCOMPARE(reader.find("run.sh")->mode, std::uint16_t(0100755));
        QCOMPARE(reader.find("link")->mode, std::uint16_t(0120777));
        QCOMPARE(reader.find("suid")->mode, std::uint16_t(0104750));
        QCOMPARE(reader.find("dos.txt")->mode, std::uint16_t(0));
        // A link entry's data is its target text.
        QCOMPARE(qbytes(*reader.read("link")), QByteArray("run.sh"));
    }

    void names_are_matched_exactly()
    {
        apk::ZipReader reader;
        QVERIFY(reader.open(fixture("duplicates.zip")));
        QCOMPARE(reader.entries.size(), std::size_t(3));
        // Of the two "dup.txt" records, find returns the first, and read returns that record's
        // content too.
        QCOMPARE(reader.find("dup.txt"), &reader.entries[0]);
        QCOMPARE(qbytes(*reader.read("dup.txt")), QByteArray("first\n"));
        QCOMPARE(reader.find("Dup.txt"), &reader.entries[2]);
        // Matching is exact: case and full length both count, so "DUP.TXT" and "dup.tx" find
        // nothing.
        QVERIFY(!reader.find("DUP.TXT"));
        QVERIFY(!reader.find("dup.tx"));
        QVERIFY(!reader.read("DUP.TXT"));
        // Reading a name that is not there fails with a message that quotes the name.
        QCOMPARE(reader.error, std::string("no DUP.TXT in the archive"));

        apk::ZipReader folders;
        QVERIFY(folders.open(fixture("stored.zip")));
        // A folder is found only under its name with the trailing '/'.
        QVERIFY(!folders.find("dir"));
        QVERIFY(folders.find("dir/"));
    }

    // The end record nearest the end of the file wins, even inside a comment.
    void end_record_in_comment()
    {
        apk::ZipReader reader;
        QVERIFY2(reader.open(fixture("comment_decoy.zip")), reader.error.c_str());
        QVERIFY(reader.entries.empty());
    }

    void count_zero_ignores_records()
    {
        apk::ZipReader reader;
        QVERIFY2(reader.open(fixture("count_zero.zip")), reader.error.c_str());
        QVERIFY(reader.entries.empty());
    }

    void stored_size_is_not_compared()
    {
        apk::ZipReader reader;
        // The recorded size is kept at 3, while read returns all 13 stored bytes. For stored data
        // the recorded size is neither enforced nor corrected.
        QVERIFY(reader.open(fixture("stored_size_differs.zip")));
        const apk::ZipEntry *entry = reader.find("stored.txt");
        QVERIFY(entry);
        QCOMPARE(entry->size, std::uint64_t(3));
        const auto data = reader.read(*entry);
        QVERIFY2(data, reader.error.c_str());
        QCOMPARE(qbytes(*data), QByteArray("stored bytes\n"));
    }

    void open_refused_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("error"); // %1 is the path
        // The entries read before the damage stay in the reader after open fails. For example,
        // "bad_dir_sig.zip" keeps 1.
        QTest::addColumn<int>("entries");   // records read before the damage
        const QString not_zip = QStringLiteral("%1 is not a zip archive");
        const QString no_directory = QStringLiteral("cannot read the directory of %1");
        const QString damaged = QStringLiteral("damaged directory in %1");
        QTest::newRow("missing file") << "no-such.zip" << "cannot open %1" << 0;
        // A folder gives a different message from a missing file: "cannot read" rather than
        // "cannot open".
        QTest::newRow("folder") << "src" << "cannot read %1" << 0;
        QTest::newRow("empty file") << "cut_empty.zip" << not_zip << 0;
        QTest::newRow("21 bytes") << "cut_21.zip" << not_zip << 0;
        QTest::newRow("cut in half") << "cut_half.zip" << not_zip << 0;
        QTest::newRow("end record cut by a byte") << "cut_end.zip" << not_zip << 0;
        QTest::newRow("no end record") << "stub.bin" << not_zip << 0;
        QTest::newRow("directory past the end") << "dir_past_end.zip" << no_directory << 0;
        QTest::newRow("directory size huge") << "dir_huge.zip" << no_directory << 0;
        QTest::newRow("zip64 directory past the end") << "zip64_dir_past_end.zip" << no_directory << 0;
        QTest::newRow("zip64 record broken") << "zip64_bad_record.zip" << "bad zip64 directory in %1" << 0;
        QTest::newRow("record signature") << "bad_dir_sig.zip" << damaged << 1;
        QTest::newRow("name overruns directory") << "dir_overrun.zip" << damaged << 2;
        // Without a zip64 record a count of 0xFFFF is not taken as a zip64 marker. The directory
        // is read as damaged after 3 records.
        QTest::newRow("count 0xFFFF without zip64") << "count_ffff.zip" << damaged << 3;
        QTest::newRow("zip64 count huge") << "zip64_count_huge.zip" << damaged << 4;
        QTest::newRow("zip64 field too short") << "zip64_short_extra.zip" << damaged << 0;
        QTest::newRow("zip64 field overruns extra") << "zip64_field_overrun.zip" << damaged << 0;
    }

    void open_refused()
    {
        QFETCH(QString, archive);
        QFETCH(QString, error);
        QFETCH(int, entries);
        const std::string path = fixture(archive);
        apk::ZipReader reader;
        QVERIFY(!reader.open(path));
        // %1 in the expected text is replaced by the fixture's full path.
        QCOMPARE(QString::fromStdString(reader.error), error.arg(QString::fromStdString(path)));
        QCOMPARE(reader.entries.size(), std::size_t(entries));
    }

    // A failed read names the entry, leaves the reader usable and keeps its
    // text through later successes.
    void read_refused_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("good");
        // Each row pairs an entry that must fail with one from the same archive that must still
        // read.
        QTest::newRow("bad crc") << "bad_crc.zip" << "hello.txt" << "checksum mismatch in hello.txt" << "text.txt";
        QTest::newRow("local signature") << "bad_local.zip" << "hello.txt" << "damaged entry hello.txt" << "text.txt";
        QTest::newRow("local header past the end") << "offset_past_end.zip" << "stored.txt"
                                                   << "damaged entry stored.txt" << "hello.txt";
        QTest::newRow("data past the end") << "truncated_entry.zip" << "stored.txt" << "truncated entry stored.txt"
                                           << "hello.txt";
        // A deflated entry must inflate to exactly its recorded size: one byte more or one byte
        // less are both refused.
        QTest::newRow("inflates to one byte more") << "size_minus_one.zip" << "text.txt"
                                                   << "cannot inflate text.txt" << "hello.txt";
        QTest::newRow("inflates to one byte less") << "size_plus_one.zip" << "text.txt"
                                                   << "cannot inflate text.txt" << "hello.txt";
        // A recorded size that deflate could not reach from the compressed size is refused as
        // "cannot inflate".
        QTest::newRow("size beyond deflate's ratio") << "bomb.zip" << "hello.txt" << "cannot inflate hello.txt"
                                                     << "text.txt";
        QTest::newRow("bzip2") << "method12.zip" << "hello.txt" << "unsupported compression in hello.txt"
                               << "text.txt";
        QTest::newRow("lzma") << "method14.zip" << "hello.txt" << "unsupported compression in hello.txt"
                              << "stored.txt";
        QTest::newRow("data runs into the next header") << "into_next_header.zip" << "hello.txt"
                                                        << "overlapping entry hello.txt" << "text.txt";
        QTest::newRow("data runs into the directory") << "into_directory.zip" << "stored.txt"
                                                      << "overlapping entry stored.txt" << "hello.txt";
    }

    void read_refused()
    {
        QFETCH(QString, archive);
        QFETCH(QString, name);
        QFETCH(QString, error);
        QFETCH(QString, good);
        apk::ZipReader reader;
        QVERIFY2(reader.open(fixture(archive)), reader.error.c_str());
        // Reading by name fails with the message given for the row.
        QVERIFY(!reader.read(name.toStdString()));
        QCOMPARE(QString::fromStdString(reader.error), error);
        const auto data = reader.read(good.toStdString());
        QVERIFY(data);
        QVERIFY(!data->empty());
        // A later successful read does not clear the earlier message.
        QCOMPARE(QString::fromStdString(reader.error), error);
        // The entry itself, not its name, goes through the same checks.
        QVERIFY(!reader.read(*reader.find(name.toStdString())));
    }

    // Records may point at the same stored bytes: each byte serves one entry
    // at most, whatever order the entries are read in, and a copy of a
    // record reads no more than the record does.
    void records_sharing_bytes_data()
    {
        QTest::addColumn<QString>("archive");
        // Each readable item is NAME=SOURCE. An empty SOURCE means only the read's success is
        // checked, not its bytes.
        QTest::addColumn<QStringList>("readable"); // NAME=SOURCE, in directory order
        QTest::addColumn<QStringList>("refused");
        QTest::addColumn<bool>("reversed");
        // Each archive is added twice, once read in directory order and once in reverse, since the
        // outcome must not depend on the order.
        for (const bool reversed : {false, true}) {
            const char *order = reversed ? ", read last first" : "";
            // Of the records that share text.txt's header, the first in the
            // directory reads it, under its own name.
            QTest::addRow("one header, four records%s", order)
                << "shared_header.zip" << QStringList{"hello.txt=hello.txt", "copy-1.txt=text.txt", "stored.txt="}
                << QStringList{"text.txt", "copy-2.txt", "copy-3.txt"} << reversed;
            // Each stream quotes the headers after it: only the last, which
            // holds the text alone, ends before the next header.
            QTest::addRow("a chain of streams%s", order)
                << "chain.zip" << QStringList{"chain-3.txt=text.txt"}
                << QStringList{"chain-0.txt", "chain-1.txt", "chain-2.txt"} << reversed;
            QTest::addRow("a chain of streams behind a stub%s", order)
                << "chain_stub.zip" << QStringList{"chain-3.txt=text.txt"}
                << QStringList{"chain-0.txt", "chain-1.txt", "chain-2.txt"} << reversed;
            QTest::addRow("header inside the directory%s", order)
                << "header_in_directory.zip" << QStringList{"hello.txt=hello.txt", "text.txt=text.txt", "stored.txt="}
                << QStringList{"hidden.txt"} << reversed;
        }
    }

    void records_sharing_bytes()
    {
        QFETCH(QString, archive);
        QFETCH(QStringList, readable);
        QFETCH(QStringList, refused);
        QFETCH(bool, reversed);
        apk::ZipReader reader;
        QVERIFY2(reader.open(fixture(archive)), reader.error.c_str());
        // Every record is listed on open; sharing bytes is refused only when an entry is read.
        QCOMPARE(reader.entries.size(), std::size_t(readable.size() + refused.size()));

        QStringList order;
        for (const apk::ZipEntry &entry : reader.entries)
            order << QString::fromStdString(entry.name);
        if (reversed)
            std::reverse(order.begin(), order.end());
        QStringList read;
        for (const QString &name : order) {
            const apk::ZipEntry *entry = reader.find(name.toStdString());
            QVERIFY(entry);
            // The copy is taken before reading, so a record copied out of entries must get exactly
            // the answer that the record in the reader gets.
            const apk::ZipEntry copy = *entry;
            const auto data = reader.read(*entry);
            const auto again = reader.read(copy);
            if (!refused.contains(name)) {
                QVERIFY2(data, reader.error.c_str());
                QVERIFY2(again, reader.error.c_str());
                QVERIFY(*again == *data);
                read << name;
                continue;
            }
            QVERIFY2(!data, qPrintable(name));
            // The error for a shared byte names the refused entry.
            QCOMPARE(QString::fromStdString(reader.error), "overlapping entry " + name);
            QVERIFY2(!again, qPrintable(name));
        }

        QStringList expected_read;
        for (const QString &item : readable) {
            const QString name = item.section('=', 0, 0);
            const QString from = item.section('=', 1);
            expected_read << name;
            if (!from.isEmpty())
                QVERIFY(qbytes(*reader.read(name.toStdString())) == source(from));
        }
        // Entries are read in the reversed order, so the expected list is reversed too.
        if (reversed)
            std::reverse(expected_read.begin(), expected_read.end());
        QCOMPARE(read, expected_read);
    }
};

QTEST_GUILESS_MAIN(TestZipReader)
#include "test_zip_reader.moc"
