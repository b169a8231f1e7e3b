// Unpacking a ZIP archive into a folder without letting any entry, or any
// symbolic link it creates, reach outside that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apk/zip_reader.h"

namespace apk {

// Called after each entry with (entries done, entries in all).
using UnpackProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Recreates the folders, files and symbolic links of an opened archive under
// `folder` (created when missing). Returns false at the first entry that
// fails, with `error` set; entries unpacked before it stay on disk.
bool unpack(ZipReader &reader, const std::filesystem::path &folder, std::string &error,
            const UnpackProgress &progress = {});

// Writes `bytes` to `path`, creating missing folders, unless the file already
// holds exactly those bytes (then it is left alone, modification time
// included). True when the file holds the bytes afterwards.
bool write_file(const std::filesystem::path &path, const std::vector<unsigned char> &bytes);

} // namespace apk
