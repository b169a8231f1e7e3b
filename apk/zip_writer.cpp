#include "apk/zip_writer.h"

#include "apk/byte_order.h"

#include <zlib.h>

#include <climits>

namespace apk {

namespace {

constexpr std::uint64_t max_field = 0xFFFFFFFE; // one below the zip64 escape value
constexpr std::uint64_t max_count = 0xFFFF;     // 16-bit name lengths, extra lengths, entry counts
constexpr std::uint16_t utf8_names = 0x0800;
constexpr std::uint16_t dos_time = 0;
constexpr std::uint16_t dos_date = 0x0021; // 1 January 1980

void put_bytes(std::vector<unsigned char> &out, std::string_view bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint16_t version_needed(std::uint16_t method)
{
    return method != 0 ? 20 : 10;
}

// The run of fields that the local header and the directory record share,
// from "version needed" to the uncompressed size.
void put_shared_fields(std::vector<unsigned char> &out, const ZipEntry &entry)
{
    put_u16(out, version_needed(entry.method));
    put_u16(out, utf8_names);
    put_u16(out, entry.method);
    put_u16(out, dos_time);
    put_u16(out, dos_date);
    put_u32(out, entry.crc);
    put_u32(out, static_cast<std::uint32_t>(entry.compressed_size));
    put_u32(out, static_cast<std::uint32_t>(entry.size));
}

// One raw deflate call at level 9 into a buffer of zlib's worst-case size.
// zlib counts input and output in 32 bits, so the caller has already made
// sure that the input fits; the output room is capped the same way, and a
// stream that does not fit then simply does not finish.
bool deflate_all(std::span<const unsigned char> data, std::vector<unsigned char> &payload)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    payload.resize(bound < UINT_MAX ? bound : UINT_MAX);
    // zlib wants a non-null input pointer even for an empty stream.
    static const unsigned char nothing = 0;
    stream.next_in = const_cast<Bytef *>(data.empty() ? &nothing : data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = payload.data();
    stream.avail_out = static_cast<uInt>(payload.size());
    const int result = deflate(&stream, Z_FINISH);
    payload.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END;
}

} // namespace

ZipWriter::~ZipWriter()
{
    if (file)
        std::fclose(file);
}

bool ZipWriter::open(const std::filesystem::path &path)
{
    if (file) {
        error = "archive already open";
        return false;
    }
    file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool ZipWriter::add(std::string_view name, const std::vector<unsigned char> &data, bool compress,
                    std::uint32_t align)
{
    return add(name, std::span<const unsigned char>(data), compress, align);
}

bool ZipWriter::add(std::string_view name, std::span<const unsigned char> data, bool compress,
                    std::uint32_t align)
{
    if (!file) {
        error = "no archive open";
        return false;
    }
    // The format has 16-bit counts and lengths and 32-bit sizes; a value that
    // does not fit would be written truncated and corrupt the archive.
    if (entries.size() >= max_count) {
        error = "too many entries";
        return false;
    }
    if (name.size() > max_count) {
        error = "name too long";
        return false;
    }
    const long position = std::ftell(file);
    if (position < 0) {
        error = "cannot write " + std::string(name);
        return false;
    }
    // Checked before any work: data this large cannot be stored in this
    // format, and cannot be handed to zlib in one call either.
    if (data.size() > max_field || static_cast<std::uint64_t>(position) > max_field) {
        error = "archive too large";
        return false;
    }

    ZipEntry entry;
    entry.name = std::string(name);
    entry.crc = crc32(data.data(), data.size());
    entry.size = data.size();
    entry.offset = static_cast<std::uint64_t>(position);

    std::vector<unsigned char> deflated;
    std::span<const unsigned char> payload = data;
    if (compress) {
        entry.method = 8;
        if (!deflate_all(data, deflated)) {
            error = "cannot deflate " + entry.name;
            return false;
        }
        payload = deflated;
    }
    entry.compressed_size = payload.size();
    if (entry.compressed_size > max_field) {
        error = "archive too large";
        return false;
    }

    std::uint64_t padding = 0;
    if (!compress && align >= 2) {
        const std::uint64_t data_start = entry.offset + 30 + name.size();
        padding = (align - data_start % align) % align;
        if (padding > max_count) {
            error = "alignment too large for " + entry.name;
            return false;
        }
    }

    std::vector<unsigned char> header;
    header.reserve(30 + name.size() + padding);
    put_u32(header, 0x04034b50);
    put_shared_fields(header, entry);
    put_u16(header, static_cast<std::uint16_t>(name.size()));
    put_u16(header, static_cast<std::uint16_t>(padding));
    put_bytes(header, name);
    header.resize(header.size() + padding, 0);

    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()
        || (!payload.empty()
            && std::fwrite(payload.data(), 1, payload.size(), file) != payload.size())) {
        error = "cannot write " + entry.name;
        return false;
    }
    entries.push_back(std::move(entry));
    return true;
}

bool ZipWriter::close()
{
    if (!file)
        return false;

    bool ok = true;
    const long position = std::ftell(file);
    std::vector<unsigned char> directory;
    for (const ZipEntry &entry : entries) {
        put_u32(directory, 0x02014b50);
        put_u16(directory, 20); // made by: version 2.0, MS-DOS attributes
        put_shared_fields(directory, entry);
        put_u16(directory, static_cast<std::uint16_t>(entry.name.size()));
        put_u16(directory, 0); // extra field: the alignment padding stays local
        put_u16(directory, 0); // comment
        put_u16(directory, 0); // disk number start
        put_u16(directory, 0); // internal attributes
        put_u32(directory, 0); // external attributes
        put_u32(directory, static_cast<std::uint32_t>(entry.offset));
        put_bytes(directory, entry.name);
    }
    const std::uint64_t directory_size = directory.size();
    // Without zip64 the directory's start and size must fit their 32-bit
    // fields too; a truncated value would point readers at the wrong bytes.
    if (position < 0) {
        error = "cannot write the archive directory";
        ok = false;
    } else if (static_cast<std::uint64_t>(position) > max_field || directory_size > max_field) {
        error = "archive too large";
        ok = false;
    } else {
        put_u32(directory, 0x06054b50);
        put_u16(directory, 0); // number of this disk
        put_u16(directory, 0); // disk where the directory starts
        put_u16(directory, static_cast<std::uint16_t>(entries.size()));
        put_u16(directory, static_cast<std::uint16_t>(entries.size()));
        put_u32(directory, static_cast<std::uint32_t>(directory_size));
        put_u32(directory, static_cast<std::uint32_t>(position));
        put_u16(directory, 0); // comment length
        if (std::fwrite(directory.data(), 1, directory.size(), file) != directory.size()) {
            error = "cannot write the archive directory";
            ok = false;
        }
    }
    if (std::fclose(file) != 0 && ok) {
        error = "cannot write the archive directory";
        ok = false;
    }
    file = nullptr;
    return ok;
}

} // namespace apk
