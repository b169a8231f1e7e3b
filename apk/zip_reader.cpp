#include "apk/zip_reader.h"

#include "apk/byte_order.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <sys/types.h>

namespace apk {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t directory_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;

constexpr std::uint64_t end_size = 22;
constexpr std::uint64_t locator_size = 20;
constexpr std::uint64_t zip64_end_size = 56;
constexpr std::uint64_t directory_header_size = 46;
constexpr std::uint64_t local_header_size = 30;
// The largest end record (22 bytes and a 65,535-byte comment) and one byte more.
constexpr std::uint64_t search_window = 65558;
constexpr std::uint32_t unset32 = 0xFFFFFFFF;
// Deflate emits at most 258 bytes for a 2-bit length/distance pair, so no
// stream yields more than 1032 bytes per input byte; the margin covers the
// rounding of tiny streams.
constexpr std::uint64_t deflate_max_ratio = 1032;
constexpr std::uint64_t deflate_margin = 64;

// a + b when it does not overflow and stays within `limit`.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit)
{
    return a <= limit && b <= limit - a;
}

bool seek(std::FILE *file, std::uint64_t position)
{
    if (position > std::uint64_t(std::numeric_limits<off_t>::max()))
        return false;
    return fseeko(file, off_t(position), SEEK_SET) == 0;
}

bool read_exactly(std::FILE *file, void *data, std::uint64_t size)
{
    return size == 0 || std::fread(data, 1, size, file) == size;
}

std::optional<std::uint64_t> file_size(std::FILE *file)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return std::nullopt;
    const off_t end = ftello(file);
    if (end < 0)
        return std::nullopt;
    return std::uint64_t(end);
}

} // namespace

ZipReader::~ZipReader()
{
    if (file)
        std::fclose(file);
}

bool ZipReader::open(const std::filesystem::path &path)
{
    const std::string name = path.string();
    file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + name;
        return false;
    }

    const std::optional<std::uint64_t> size = file_size(file);
    if (!size) {
        error = "cannot read " + name;
        return false;
    }
    const std::uint64_t window_size = std::min(*size, search_window);
    const std::uint64_t window_start = *size - window_size;
    std::vector<unsigned char> window(window_size);
    if (!seek(file, window_start) || !read_exactly(file, window.data(), window_size)) {
        error = "cannot read " + name;
        return false;
    }
    if (*size < end_size) {
        error = name + " is not a zip archive";
        return false;
    }

    // The record nearest the end wins; the comment length is not trusted to
    // tell a real record from one inside a comment.
    std::uint64_t hit = window_size - end_size + 1;
    while (hit-- > 0) {
        if (load_le32(&window[hit]) == end_signature)
            break;
    }
    if (hit == std::numeric_limits<std::uint64_t>::max()) {
        error = name + " is not a zip archive";
        return false;
    }
    const unsigned char *end = &window[hit];
    const std::uint64_t end_position = window_start + hit;
    std::uint64_t count = load_le16(end + 10);
    std::uint64_t directory_size = load_le32(end + 12);
    const std::uint32_t directory_offset = load_le32(end + 16);

    // Data in front of an archive whose offsets count from its own start
    // shows as a gap between where the directory says it ends and where the
    // end record really is.
    std::uint64_t bias = 0;
    if (directory_offset != unset32 && end_position > std::uint64_t(directory_offset) + directory_size)
        bias = end_position - (std::uint64_t(directory_offset) + directory_size);
    std::uint64_t directory_position = std::uint64_t(directory_offset) + bias;

    // Writers also use the zip64 record for more than 65,535 entries while
    // the 32-bit offset and size stay real, so the locator alone decides.
    if (hit >= locator_size && load_le32(end - locator_size) == locator_signature) {
        const std::uint64_t locator_position = end_position - locator_size;
        const std::uint64_t stated = load_le64(end - locator_size + 8);
        unsigned char record[zip64_end_size];
        auto record_at = [&](std::uint64_t position) {
            return fits(position, zip64_end_size, locator_position) && seek(file, position)
                && read_exactly(file, record, zip64_end_size) && load_le32(record) == zip64_end_signature;
        };
        // The record normally sits right in front of the locator; looking
        // there too finds it when data in front shifted the stated position.
        std::uint64_t record_position = stated;
        bool found = record_at(stated);
        if (!found && locator_position >= zip64_end_size) {
            record_position = locator_position - zip64_end_size;
            found = record_at(record_position) && load_le64(record + 4) == zip64_end_size - 12;
        }
        if (!found) {
            error = "bad zip64 directory in " + name;
            return false;
        }
        count = load_le64(record + 32);
        directory_size = load_le64(record + 40);
        const std::uint64_t offset = load_le64(record + 48);
        bias = 0;
        if (record_position != stated && fits(offset, directory_size, record_position))
            bias = record_position - (offset + directory_size);
        if (!fits(offset, bias, std::numeric_limits<std::uint64_t>::max())) {
            error = "cannot read the directory of " + name;
            return false;
        }
        directory_position = offset + bias;
    }

    if (!fits(directory_position, directory_size, *size)) {
        error = "cannot read the directory of " + name;
        return false;
    }
    std::vector<unsigned char> directory(directory_size);
    if (!seek(file, directory_position) || !read_exactly(file, directory.data(), directory_size)) {
        error = "cannot read the directory of " + name;
        return false;
    }
    if (count == 0)
        return true;

    // What was read before a damaged record can still be looked up.
    auto damaged = [&] {
        error = "damaged directory in " + name;
        index_entries(directory_position);
        return false;
    };
    // The count is the file's word; the directory's size bounds what it can hold.
    entries.reserve(std::min<std::uint64_t>(count, directory_size / directory_header_size));
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!fits(position, directory_header_size, directory_size)
            || load_le32(&directory[position]) != directory_signature) {
            return damaged();
        }
        const unsigned char *header = &directory[position];
        ZipEntry entry;
        entry.method = load_le16(header + 10);
        entry.crc = load_le32(header + 16);
        const std::uint32_t compressed_size = load_le32(header + 20);
        const std::uint32_t size32 = load_le32(header + 24);
        const std::uint64_t name_length = load_le16(header + 28);
        const std::uint64_t extra_length = load_le16(header + 30);
        const std::uint64_t comment_length = load_le16(header + 32);
        const std::uint32_t offset = load_le32(header + 42);
        if (header[5] == 3)
            entry.mode = load_le16(header + 40);
        entry.compressed_size = compressed_size;
        entry.size = size32;
        entry.offset = offset;
        if (!fits(position + directory_header_size, name_length + extra_length, directory_size)) {
            return damaged();
        }
        entry.name.assign(reinterpret_cast<const char *>(header + directory_header_size), name_length);

        const unsigned char *extra = header + directory_header_size + name_length;
        std::uint64_t field = 0;
        while (extra_length >= 4 && field + 4 <= extra_length) {
            const std::uint16_t id = load_le16(extra + field);
            const std::uint64_t data_size = load_le16(extra + field + 2);
            if (id == 1) {
                // Values lie only inside the field, and the field only inside
                // the extra data.
                const std::uint64_t data_end = std::min(field + 4 + data_size, extra_length);
                std::uint64_t at = field + 4;
                auto take = [&](std::uint64_t &value) {
                    if (at + 8 > data_end)
                        return false;
                    value = load_le64(extra + at);
                    at += 8;
                    return true;
                };
                if ((size32 == unset32 && !take(entry.size))
                    || (compressed_size == unset32 && !take(entry.compressed_size))
                    || (offset == unset32 && !take(entry.offset))) {
                    return damaged();
                }
            }
            field += 4 + data_size;
        }

        // An offset that cannot take the bias points nowhere; reading it
        // then fails as a damaged entry.
        entry.offset = fits(entry.offset, bias, std::numeric_limits<std::uint64_t>::max())
            ? entry.offset + bias
            : std::numeric_limits<std::uint64_t>::max();
        entries.push_back(std::move(entry));
        position += directory_header_size + name_length + extra_length + comment_length;
    }
    index_entries(directory_position);
    return true;
}

// An APK's icons may name tens of thousands of files; a walk over every
// entry for each of them would cost the product of the two. A sorted index
// costs a few comparisons a name, whatever names the archive holds, where a
// hash table could be flooded with names made to collide.
//
// Nothing stops records from pointing at the same stored bytes: thousands of
// names for one deflated file, or local headers whose data runs on over the
// headers and data after them, so that each entry inflates the rest of the
// chain. Real writers lay entries end to end, so each entry's bytes are
// bounded here by the next local header, or the directory, once for all.
void ZipReader::index_entries(std::uint64_t directory_position)
{
    const std::size_t count = entries.size();
    by_name_.resize(count);
    std::iota(by_name_.begin(), by_name_.end(), std::size_t{0});
    // Stable, so that of equal names the first in the directory comes first.
    std::stable_sort(by_name_.begin(), by_name_.end(),
                     [this](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });

    std::vector<std::size_t> by_offset(count);
    std::iota(by_offset.begin(), by_offset.end(), std::size_t{0});
    // Stable again: of records sharing a local header, the first in the
    // directory is the one that may read it.
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [this](std::size_t a, std::size_t b) { return entries[a].offset < entries[b].offset; });
    ends_.assign(count, 0);
    // From the last header back: `next` is the nearest header after the one
    // at hand, so it moves only once all of a header's records are done.
    std::uint64_t next = directory_position;
    for (std::size_t k = count; k-- > 0;) {
        const std::uint64_t offset = entries[by_offset[k]].offset;
        const bool shared = k > 0 && entries[by_offset[k - 1]].offset == offset;
        // A header inside the directory, or past it, ends before it starts.
        ends_[by_offset[k]] = shared ? offset : next;
        if (!shared)
            next = std::min(next, offset);
    }
}

const ZipEntry *ZipReader::find(std::string_view name) const
{
    const auto found = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                        [this](std::size_t i, std::string_view n) { return entries[i].name < n; });
    return found != by_name_.end() && entries[*found].name == name ? &entries[*found] : nullptr;
}

std::optional<std::vector<unsigned char>> ZipReader::read(std::string_view name)
{
    const ZipEntry *entry = find(name);
    if (!entry) {
        error = "no " + std::string(name) + " in the archive";
        return std::nullopt;
    }
    return read(*entry);
}

const ZipEntry *ZipReader::own_record(const ZipEntry &entry) const
{
    // std::less orders pointers into different arrays too.
    const std::less<const ZipEntry *> before;
    if (!entries.empty() && !before(&entry, entries.data()) && before(&entry, entries.data() + entries.size()))
        return &entry;
    const ZipEntry *first = find(entry.name);
    if (first && first->offset == entry.offset && first->method == entry.method && first->crc == entry.crc
        && first->compressed_size == entry.compressed_size && first->size == entry.size) {
        return first;
    }
    return nullptr;
}

std::optional<std::vector<unsigned char>> ZipReader::read(const ZipEntry &record)
{
    const ZipEntry *own = own_record(record);
    if (!own) {
        error = "no " + record.name + " in the archive";
        return std::nullopt;
    }
    const ZipEntry &entry = *own;
    const std::uint64_t end = ends_[std::size_t(own - entries.data())];
    const std::optional<std::uint64_t> size = file ? file_size(file) : std::nullopt;
    unsigned char local[local_header_size];
    if (!size || !fits(entry.offset, local_header_size, *size) || !seek(file, entry.offset)
        || !read_exactly(file, local, local_header_size) || load_le32(local) != local_signature) {
        error = "damaged entry " + entry.name;
        return std::nullopt;
    }
    const std::uint64_t data_start = entry.offset + local_header_size + load_le16(local + 26) + load_le16(local + 28);
    if (!fits(data_start, entry.compressed_size, *size)) {
        error = "truncated entry " + entry.name;
        return std::nullopt;
    }
    if (!fits(data_start, entry.compressed_size, end)) {
        error = "overlapping entry " + entry.name;
        return std::nullopt;
    }
    if (!seek(file, data_start)) {
        error = "damaged entry " + entry.name;
        return std::nullopt;
    }
    std::vector<unsigned char> data(entry.compressed_size);
    if (!read_exactly(file, data.data(), data.size())) {
        error = "truncated entry " + entry.name;
        return std::nullopt;
    }

    if (entry.method == 8) {
        // Refuse what deflate cannot produce before making the buffer, so a
        // few crafted bytes cannot claim gigabytes.
        if (entry.compressed_size > unset32 || entry.size > unset32
            || entry.size > entry.compressed_size * deflate_max_ratio + deflate_margin) {
            error = "cannot inflate " + entry.name;
            return std::nullopt;
        }
        std::vector<unsigned char> out(entry.size);
        unsigned char no_room = 0;
        z_stream stream{};
        if (inflateInit2(&stream, -15) != Z_OK) {
            error = "zlib error";
            return std::nullopt;
        }
        stream.next_in = data.empty() ? &no_room : data.data();
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = out.empty() ? &no_room : out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&stream, Z_FINISH);
        const uLong produced = stream.total_out;
        inflateEnd(&stream);
        if (result != Z_STREAM_END || produced != entry.size) {
            error = "cannot inflate " + entry.name;
            return std::nullopt;
        }
        data = std::move(out);
    } else if (entry.method != 0) {
        error = "unsupported compression in " + entry.name;
        return std::nullopt;
    }

    if (crc32(data.data(), data.size()) != entry.crc) {
        error = "checksum mismatch in " + entry.name;
        return std::nullopt;
    }
    return data;
}

} // namespace apk
