#pragma once

#include "apk/crc32.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apk {

// One central-directory record.
struct ZipEntry {
    std::string name;                  // bytes as stored, no charset conversion
    std::uint16_t method = 0;          // 0 stored, 8 deflated, others refused on read
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;          // local header position, data in front included
    std::uint16_t mode = 0;            // Unix mode bits when made on Unix, else 0
};

// One open ZIP archive, read only. Declare it, call open() once, then find()
// and read() as often as needed. Failures return false or an empty optional
// and leave their text in `error`, which a later success does not clear.
// `entries` must not change after open(): find() and read() use indexes of it.
//
// Each stored byte serves at most one entry: an entry whose local header,
// name, extra field and data run into another entry's local header or into
// the directory cannot be read, nor can any but the first in directory order
// of the records that share one local header. So reading every entry once
// inflates at most deflate's ratio times the archive's size, however many
// records point at the same bytes.
class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    bool open(const std::filesystem::path &path);

    // First entry, in directory order, whose name is byte for byte `name`.
    const ZipEntry *find(std::string_view name) const;

    std::optional<std::vector<unsigned char>> read(std::string_view name);
    // `entry` is one of `entries`; a copy reads as the first record of its
    // name, when it is that record.
    std::optional<std::vector<unsigned char>> read(const ZipEntry &entry);

    std::FILE *file = nullptr;
    std::vector<ZipEntry> entries;
    std::string error;

private:
    void index_entries(std::uint64_t directory_position);
    const ZipEntry *own_record(const ZipEntry &entry) const;

    // Indexes of `entries` ordered by name, equal names in directory order.
    std::vector<std::size_t> by_name_;
    // For each of `entries`, where its stored bytes must end: the next
    // local header or the directory, or its own offset when it may not be
    // read at all.
    std::vector<std::uint64_t> ends_;
};

} // namespace apk
