#include "apk/unpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace apk {
namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int max_link_hops = 40;

// The process umask, read without changing it where the system allows, so
// that other threads never see a temporary value.
mode_t current_umask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            char *end = nullptr;
            const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
            if (end != line.c_str() + 6)
                return static_cast<mode_t>(mask) & 0777;
            break;
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Where `path` (absolute) leads on disk: links are followed as the system
// would follow them, parts that do not exist (or are no folders) are taken
// lexically. Empty when the links loop.
std::optional<fs::path> resolve(const fs::path &path)
{
    std::vector<fs::path> todo;  // parts still to walk, the next one last
    for (const auto &part : path.relative_path())
        todo.push_back(part);
    std::reverse(todo.begin(), todo.end());

    fs::path current = path.root_path();
    bool lexical = false;  // a part on the way does not exist as a folder
    int hops = 0;
    while (!todo.empty()) {
        const fs::path part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // Climbing out of a missing part can land on real folders again,
            // whose links the system follows once the missing part is made.
            current = current.parent_path();
            lexical = false;
            continue;
        }
        fs::path next = current / part;
        if (!lexical) {
            std::error_code ec;
            const auto status = fs::symlink_status(next, ec);
            if (fs::is_symlink(status)) {
                if (++hops > max_link_hops)
                    return std::nullopt;
                const fs::path text = fs::read_symlink(next, ec);
                if (ec)
                    return std::nullopt;
                if (text.has_root_directory())
                    current = text.root_path();
                const fs::path relative = text.relative_path();
                std::vector<fs::path> parts(relative.begin(), relative.end());
                todo.insert(todo.end(), parts.rbegin(), parts.rend());
                continue;
            }
            if (!fs::is_directory(status) && !todo.empty())
                lexical = true;
        }
        current = std::move(next);
    }
    return current;
}

// True when `path` is `base` or lies below it, compared part by part.
bool is_within(const fs::path &path, const fs::path &base)
{
    auto p = path.begin();
    for (const auto &part : base) {
        if (part.empty())
            continue;  // a trailing separator
        if (p == path.end() || *p != part)
            return false;
        ++p;
    }
    return true;
}

bool resolves_within(const fs::path &path, const fs::path &base)
{
    const auto resolved = resolve(path);
    return resolved && is_within(*resolved, base);
}

std::optional<fs::path> safe_relative(const std::string &name)
{
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    const fs::path normal = fs::path(name).lexically_normal();
    if (normal.empty() || normal.has_root_name() || normal.has_root_directory())
        return std::nullopt;
    if (*normal.begin() == "..")
        return std::nullopt;
    return normal;
}

// The link text may only lead to the destination or below it, judged both
// from the entry's own folder by name and from where the link really sits.
bool safe_link(const std::string &text, const fs::path &normal, const fs::path &resolved_parent,
               const fs::path &root)
{
    if (text.find('\0') != std::string::npos)
        return false;
    const fs::path link(text);
    if (link.has_root_directory() || link.has_root_name())
        return false;
    const fs::path lexical = (normal.parent_path() / link).lexically_normal();
    if (!lexical.empty() && *lexical.begin() == "..")
        return false;
    return resolves_within(resolved_parent / link, root);
}

} // namespace

bool write_file(const fs::path &path, const std::vector<unsigned char> &bytes)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size == bytes.size()) {
        if (std::FILE *in = std::fopen(path.c_str(), "rb")) {
            std::vector<unsigned char> old(bytes.size());
            const bool same = std::fread(old.data(), 1, old.size(), in) == old.size() && old == bytes;
            std::fclose(in);
            if (same)
                return true;
        }
    }

    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // A full disk often shows only when the buffer is flushed or the file closed.
    ok = std::fflush(out) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    return ok;
}

bool unpack(ZipReader &reader, const fs::path &folder, std::string &error, const UnpackProgress &progress)
{
    const std::uint64_t total = reader.entries.size();
    if (total == 0)
        return true;

    std::error_code absolute_error;
    const fs::path absolute_folder = fs::absolute(folder, absolute_error);
    const auto root = absolute_error ? std::nullopt : resolve(absolute_folder);
    const mode_t umask_bits = current_umask();

    // Links made so far, with their entry names. A later entry can change
    // where an earlier link leads (by putting a link where its text passes),
    // so all of them are checked once more at the end.
    std::vector<std::pair<fs::path, std::string>> links;
    auto remove_escaping_links = [&]() -> const std::string * {
        const std::string *first = nullptr;
        for (const auto &[path, name] : links) {
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(path, ec)))
                continue;
            if (!resolves_within(path, *root)) {
                fs::remove(path, ec);
                if (!first)
                    first = &name;
            }
        }
        return first;
    };
    auto fail = [&](std::string text) {
        remove_escaping_links();
        error = std::move(text);
        return false;
    };

    for (std::uint64_t i = 0; i < total; ++i) {
        const ZipEntry &entry = reader.entries[i];
        const auto normal = safe_relative(entry.name);
        if (!normal || !root)
            return fail("unsafe name in archive: " + entry.name);

        const fs::path target = folder / *normal;
        const fs::path absolute_target = absolute_folder / *normal;
        // A trailing separator leaves an empty last part; the entry itself is the part before it.
        const fs::path parent = absolute_target.has_filename() ? absolute_target.parent_path()
                                                               : absolute_target.parent_path().parent_path();
        const auto resolved_parent = resolve(parent);
        if (!resolved_parent || !is_within(*resolved_parent, *root))
            return fail("unsafe name in archive: " + entry.name);

        std::error_code ec;
        if (!entry.name.empty() && entry.name.back() == '/') {
            fs::create_directories(target, ec);
        } else {
            const auto bytes = reader.read(entry);
            if (!bytes)
                return fail(reader.error);
            fs::create_directories(parent, ec);
            fs::remove(target, ec);

            if ((entry.mode & 0xF000) == 0xA000) {
                const std::string text(bytes->begin(), bytes->end());
                if (!safe_link(text, *normal, *resolved_parent, *root))
                    return fail("unsafe link in archive: " + entry.name);
                fs::create_symlink(fs::path(text), target, ec);
                if (ec)
                    return fail("cannot create " + target.string() + ": " + ec.message());
                links.emplace_back(absolute_target, entry.name);
            } else {
                if (!write_file(target, *bytes))
                    return fail("cannot write " + target.string());
                if ((entry.mode & 0xF000) == 0x8000 && (entry.mode & 0111) != 0) {
                    const auto perms = static_cast<fs::perms>(entry.mode & 0777 & ~umask_bits);
                    fs::permissions(target, perms, fs::perm_options::replace, ec);
                }
            }
        }

        if (progress)
            progress(i + 1, total);
    }

    if (const std::string *name = remove_escaping_links()) {
        error = "unsafe link in archive: " + *name;
        return false;
    }
    return true;
}

} // namespace apk
