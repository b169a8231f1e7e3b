// Writing a plain 32-bit ZIP archive (no zip64), entry by entry, stored or
// deflated, with fixed time stamps so that equal input gives equal files.
#pragma once

#include "apk/zip_reader.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace apk {

// One archive being written: open() once, add() any number of times, then
// close() once. Failures return false and leave their text in `error`, which a
// later success does not clear. Destroying a writer that was not closed
// leaves an archive without a central directory.
class ZipWriter {
public:
    ZipWriter() = default;
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Creates or truncates the file.
    bool open(const std::filesystem::path &path);

    // Appends one entry: raw deflate at level 9 when `compress`, else stored.
    // For a stored entry, an `align` of 2 or more places its data at a
    // multiple of `align` from the start of the file (zero padding in the
    // local header's extra field).
    bool add(std::string_view name, const std::vector<unsigned char> &data, bool compress,
             std::uint32_t align = 0);
    bool add(std::string_view name, std::span<const unsigned char> data, bool compress,
             std::uint32_t align = 0);

    // Writes the central directory and the end record and closes the file.
    bool close();

    std::FILE *file = nullptr;
    std::vector<ZipEntry> entries; // in writing order; mode stays 0
    std::string error;
};

} // namespace apk
