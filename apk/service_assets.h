// Extraction of the service assets, game data delivered apart from the APK and
// recognised by its folders "16000hz-16bit-mono/" and "images/android/".
#pragma once

#include <filesystem>
#include <string>

namespace apk {

// Empties `dest`, then copies everything at and below the level of the
// service folders in `src` (a folder, or else a ZIP archive) into it, except
// the ".7z" files lying beside those folders. Refuses, before deleting
// anything, a `dest` that is protected (see below).
bool extract_assets_service(const std::filesystem::path &src, const std::filesystem::path &dest,
                            std::string &error);

// Whether `dest` must never be deleted on behalf of `src`: it resolves to a
// root folder, to the home folder or a folder holding it, or to `src` or a
// folder holding `src`. A path that cannot be resolved counts as protected;
// a symbolic link does not (deleting it leaves its target alone).
bool is_protected_destination(const std::filesystem::path &dest, const std::filesystem::path &src);

} // namespace apk
