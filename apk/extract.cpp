#include "apk/extract.h"

#include "apk/app_icons.h"
#include "apk/ico.h"
#include "apk/sha256.h"
#include "apk/unpack.h"

#include <map>
#include <set>
#include <system_error>
#include <vector>

namespace apk {

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Writes each icon to "<density>.png" in `folder`, in list order, so that
// of icons sharing a density the last readable one is the file left behind.
// A table may name one file for thousands of configurations: rather than
// read and write it once per icon, each density's file is written once, from
// the icon that would be written last, and each entry is read once for all
// the densities it ends up in. An entry that cannot be read hands its
// densities back to the icons before it, as skipping it in order would.
bool write_density_icons(ZipReader &reader, const std::vector<AppIcon> &icons,
                         const std::filesystem::path &folder, std::string &error)
{
    // Each density's icons, in list order; the last is its current choice.
    std::map<unsigned, std::vector<const AppIcon *>> by_density;
    for (const AppIcon &icon : icons)
        by_density[icon.density != 0 ? icon.density : 160].push_back(&icon);

    // Icons of one entry share its path: the pointer stands for the entry.
    // Entries go by name, so that the files are written in the same order
    // on every run.
    const auto by_name = [](const std::string *a, const std::string *b) { return *a < *b; };
    std::map<const std::string *, std::vector<unsigned>, decltype(by_name)> wanted(by_name);
    std::set<const std::string *> unreadable;
    const auto choose = [&](unsigned density) {
        auto &candidates = by_density[density];
        while (!candidates.empty() && unreadable.count(candidates.back()->path.get()))
            candidates.pop_back();
        if (!candidates.empty())
            wanted[candidates.back()->path.get()].push_back(density);
    };
    for (const auto &[density, candidates] : by_density)
        choose(density);

    while (!wanted.empty()) {
        const auto next = wanted.begin();
        const std::string *path = next->first;
        const std::vector<unsigned> densities = std::move(next->second);
        wanted.erase(next);
        const auto bytes = reader.read(*path);
        if (!bytes)
            unreadable.insert(path);
        for (const unsigned density : densities) {
            if (!bytes) {
                choose(density);
                continue;
            }
            const std::filesystem::path target = folder / (std::to_string(density) + ".png");
            // A folder missing one of its icons must not be marked complete.
            if (!write_file(target, *bytes)) {
                error = "cannot write " + target.string();
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool is_safe_name(std::string_view name)
{
    if (name.empty() || name.front() == '/')
        return false;
    if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

bool extract(ZipReader &reader, const GameSpec &spec, const std::filesystem::path &dest,
             std::string &error, const ExtractProgress &progress)
{
    const std::string library_file = "lib" + spec.library + ".so";
    const std::filesystem::path library_target = dest / "lib" / library_file;
    const std::filesystem::path marker = dest / ".complete";
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);

    // The library name comes from a game description, not from the APK, but
    // it still becomes a path below dest.
    if (!is_safe_name("lib/" + library_file)) {
        error = "unsafe library name: " + spec.library;
        return false;
    }

    std::uint64_t total = 0;
    for (const ZipEntry &entry : reader.entries) {
        if (starts_with(entry.name, "assets/"))
            total += entry.size;
    }

    std::uint64_t done = 0;
    for (const ZipEntry &entry : reader.entries) {
        if (!starts_with(entry.name, "assets/") || entry.name.back() == '/')
            continue;
        if (!is_safe_name(entry.name)) {
            error = "unsafe file name in the APK: " + entry.name;
            return false;
        }
        const auto bytes = reader.read(entry);
        if (!bytes) {
            error = reader.error;
            return false;
        }
        const std::filesystem::path target = dest / entry.name;
        if (!write_file(target, *bytes)) {
            error = "cannot write " + target.string();
            return false;
        }
        done += entry.size;
        if (progress)
            progress(done, total);
    }

    const std::vector<AppIcon> icons = app_icons(reader);
    if (!icons.empty()) {
        const std::filesystem::path icon_png = dest / "icon.png";
        const auto largest = reader.read(*icons.front().path);
        if (!largest || !write_file(icon_png, *largest)
            || !write_file(dest / "icon.ico", png_to_ico(*largest))) {
            error = "cannot write " + icon_png.string();
            return false;
        }
        if (!write_density_icons(reader, icons, dest / "icons", error))
            return false;
    }

    const auto library = reader.read(library_path(spec));
    if (!library) {
        error = reader.error;
        return false;
    }
    if (sha256_hex(library->data(), library->size()) != spec.sha256) {
        error = "unsupported build of " + library_file;
        return false;
    }
    if (!write_file(library_target, *library) || !write_file(marker, {})) {
        error = "cannot write " + library_target.string();
        return false;
    }
    return true;
}

} // namespace apk
