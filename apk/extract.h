// Turning the APK of a supported game into the game's data folder.
#pragma once

#include "apk/identify.h"
#include "apk/zip_reader.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace apk {

// Called after each asset file written with (bytes done, bytes in all).
using ExtractProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Whether an archive name may become a path below a destination folder: not
// empty, not rooted, no backslash or ":", and no part that is empty, "." or
// "..". Byte-exact: nothing is normalised.
bool is_safe_name(std::string_view name);

// Copies the "assets/" tree of the opened APK into `dest`, writes the largest
// launcher icon as "icon.png" and "icon.ico" and every icon as
// "icons/<density>.png", and writes the native library to "lib/" once its
// SHA-256 matches `spec`. The empty file ".complete" is removed first and
// written last, so a folder holding it was filled by one successful run.
// On failure `error` is set and whatever was written before stays.
bool extract(ZipReader &reader, const GameSpec &spec, const std::filesystem::path &dest,
             std::string &error, const ExtractProgress &progress = {});

} // namespace apk
