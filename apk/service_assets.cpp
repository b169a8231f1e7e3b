#include "apk/service_assets.h"

#include "apk/extract.h"
#include "apk/unpack.h"
#include "apk/zip_reader.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace apk {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// One file of the source, named relative to the source and read only once
// the prefix is known, so nothing outside it is ever read.
struct WorkItem {
    std::string name;
    std::function<std::optional<Bytes>()> load;
};

constexpr std::string_view sounds_folder = "16000hz-16bit-mono/";
constexpr std::string_view images_folder = "images/android/";

std::optional<Bytes> read_whole_file(const fs::path &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return std::nullopt;
    Bytes bytes;
    unsigned char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return std::nullopt;
    return bytes;
}

bool gather_folder(const fs::path &src, std::vector<WorkItem> &items, std::string &error)
{
    std::error_code ec;
    fs::path root = fs::absolute(src, ec).lexically_normal();
    if (!root.has_filename() && root.has_relative_path())
        root = root.parent_path();
    const fs::path base = root.parent_path();

    fs::recursive_directory_iterator walk(root, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        std::error_code type_ec;
        if (!walk->is_regular_file(type_ec))
            continue;
        const fs::path path = walk->path();
        items.push_back({path.lexically_relative(base).generic_string(),
                         [path] { return read_whole_file(path); }});
    }
    if (ec) {
        error = "cannot read " + src.string() + ": " + ec.message();
        return false;
    }
    return true;
}

std::optional<std::string> find_prefix(const std::vector<WorkItem> &items)
{
    for (const WorkItem &item : items) {
        const std::string_view name = item.name;
        for (std::size_t at = 0; at != std::string_view::npos;) {
            const std::string_view rest = name.substr(at);
            if (rest.starts_with(sounds_folder) || rest.starts_with(images_folder))
                return std::string(name.substr(0, at));
            const std::size_t slash = name.find('/', at);
            at = slash == std::string_view::npos ? slash : slash + 1;
        }
    }
    return std::nullopt;
}

// Absolute, with links and ".." resolved as far as the path exists, and
// without a trailing separator; empty when it cannot be resolved.
fs::path resolved(const fs::path &path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec || absolute.empty())
        return {};
    fs::path result = fs::weakly_canonical(absolute, ec);
    if (ec)
        return {};
    if (!result.has_filename() && result.has_relative_path())
        result = result.parent_path();
    return result;
}

// Whether `inner` is `outer` or lies below it, element by element.
bool holds(const fs::path &outer, const fs::path &inner)
{
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i)
            return false;
    }
    return true;
}

std::vector<fs::path> home_folders()
{
    std::vector<fs::path> homes;
    if (const char *home = std::getenv("HOME"); home && *home)
        homes.emplace_back(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found
        && found->pw_dir && *found->pw_dir)
        homes.emplace_back(found->pw_dir);
    return homes;
}

} // namespace

bool is_protected_destination(const fs::path &dest, const fs::path &src)
{
    // Deleting a link deletes the link alone, not what it points to; with a
    // trailing separator the path names the target, and is checked as such.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dest, ec)))
        return false;
    const fs::path target = resolved(dest);
    if (target.empty() || !target.has_relative_path())
        return true;
    for (const fs::path &home : home_folders()) {
        const fs::path folder = resolved(home);
        if (!folder.empty() && holds(target, folder))
            return true;
    }
    if (src.empty())
        return false;
    fs::path source = resolved(src);
    if (source.empty()) {
        std::error_code ec;
        source = fs::absolute(src, ec).lexically_normal();
    }
    return holds(target, source);
}

bool extract_assets_service(const fs::path &src, const fs::path &dest, std::string &error)
{
    // dest is emptied wholesale below, so a mistaken path must not cost the
    // user a home folder, a whole disk or the very source being extracted.
    if (is_protected_destination(dest, src)) {
        error = "refusing to delete " + dest.string();
        return false;
    }
    std::error_code ignored;
    fs::remove_all(dest, ignored);

    std::vector<WorkItem> items;
    ZipReader reader;
    if (fs::is_directory(src, ignored)) {
        if (!gather_folder(src, items, error))
            return false;
    } else {
        if (!reader.open(src)) {
            error = reader.error;
            return false;
        }
        for (const ZipEntry &entry : reader.entries) {
            if (!entry.name.empty() && entry.name.back() == '/')
                continue;
            items.push_back({entry.name, [&reader, &entry] { return reader.read(entry); }});
        }
    }

    const std::optional<std::string> prefix = find_prefix(items);
    if (!prefix) {
        error = "no 16000hz-16bit-mono/ or images/android/ in " + src.string();
        return false;
    }

    for (const WorkItem &item : items) {
        if (!item.name.starts_with(*prefix))
            continue;
        const std::string_view rel = std::string_view(item.name).substr(prefix->size());
        // Archives of the service folders lie beside them and are not part of
        // the data; ".7z" files inside the folders are.
        if (rel.find('/') == std::string_view::npos && rel.size() >= 4 && rel.ends_with(".7z"))
            continue;
        if (!is_safe_name(rel)) {
            error = "unsafe file name: " + item.name;
            return false;
        }
        const std::optional<Bytes> bytes = item.load();
        if (!bytes) {
            error = "cannot read " + item.name;
            if (!reader.error.empty())
                error += ": " + reader.error;
            return false;
        }
        const fs::path target = dest / rel;
        if (!write_file(target, *bytes)) {
            error = "cannot write " + target.string();
            return false;
        }
    }
    return true;
}

} // namespace apk
