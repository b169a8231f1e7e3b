#include "apk/app_icons.h"

#include "apk/byte_order.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace apk {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint16_t chunk_string_pool = 0x0001;
constexpr std::uint16_t chunk_table = 0x0002;
constexpr std::uint16_t chunk_xml = 0x0003;
constexpr std::uint16_t chunk_xml_start_element = 0x0102;
constexpr std::uint16_t chunk_xml_resource_map = 0x0180;
constexpr std::uint16_t chunk_table_package = 0x0200;
constexpr std::uint16_t chunk_table_type = 0x0201;

constexpr std::uint32_t android_icon_attribute = 0x01010002;
constexpr std::uint8_t value_reference = 1;
constexpr std::uint8_t value_string = 3;
constexpr std::uint32_t no_entry = 0xFFFFFFFF;

// Every field is read through these: a field that does not lie wholly
// inside the data reads as 0. Positions are 64-bit, so sums of 32-bit
// offsets from the file cannot wrap.
bool fits(const Bytes &data, std::uint64_t pos, std::uint64_t width)
{
    return pos <= data.size() && width <= data.size() - pos;
}

std::uint8_t u8(const Bytes &data, std::uint64_t pos)
{
    return fits(data, pos, 1) ? data[pos] : 0;
}

std::uint16_t u16(const Bytes &data, std::uint64_t pos)
{
    return fits(data, pos, 2) ? load_le16(data.data() + pos) : 0;
}

std::uint32_t u32(const Bytes &data, std::uint64_t pos)
{
    return fits(data, pos, 4) ? load_le32(data.data() + pos) : 0;
}

// One string of a pool, found but not decoded. Its decoded length follows
// from the stored length and from where the data ends, and each byte decodes
// on its own, so looking at a string costs no more than the text it is
// compared with, however long the pool says the string is.
class PoolString {
public:
    PoolString() = default;
    PoolString(const Bytes *data, std::uint64_t pos, std::uint64_t length, bool utf8)
        : data_(data), pos_(pos), length_(length), utf8_(utf8)
    {
    }

    std::uint64_t size() const { return length_; }

    // Where the string lies: equal keys mean the same string.
    std::tuple<std::uint64_t, std::uint64_t, bool> key() const { return {pos_, length_, utf8_}; }

    bool operator==(std::string_view text) const
    {
        return length_ == text.size() && matches_at(0, text);
    }

    bool ends_with(std::string_view suffix) const
    {
        return length_ >= suffix.size() && matches_at(length_ - suffix.size(), suffix);
    }

    std::string str() const
    {
        std::string text(length_, '\0');
        for (std::uint64_t i = 0; i < length_; ++i)
            text[i] = at(i);
        return text;
    }

private:
    // UTF-16 units above 0x7F have no byte of their own and become '?'.
    char at(std::uint64_t i) const
    {
        if (utf8_)
            return static_cast<char>((*data_)[pos_ + i]);
        const std::uint16_t unit = load_le16(data_->data() + pos_ + 2 * i);
        return unit <= 0x7F ? static_cast<char>(unit) : '?';
    }

    bool matches_at(std::uint64_t start, std::string_view text) const
    {
        for (std::uint64_t i = 0; i < text.size(); ++i) {
            if (at(start + i) != text[i])
                return false;
        }
        return true;
    }

    const Bytes *data_ = nullptr;
    std::uint64_t pos_ = 0;
    std::uint64_t length_ = 0;
    bool utf8_ = false;
};

// A string-pool chunk whose strings are found when asked for. Decoding them
// all up front could cost far more than the data: every offset slot may
// point at the same long string.
class StringPool {
public:
    StringPool() = default;
    StringPool(const Bytes *data, std::uint64_t pos) : data_(data), pos_(pos)
    {
        const std::uint32_t count = u32(*data, pos + 8);
        utf8_ = (u32(*data, pos + 16) & 0x100) != 0;
        strings_start_ = u32(*data, pos + 20);
        // Slots past the end of the data hold no offset: one string per
        // slot that lies inside is all the data can describe.
        const std::uint64_t slots_at = pos + 28;
        const std::uint64_t slots_inside = slots_at <= data->size() ? (data->size() - slots_at) / 4 : 0;
        size_ = std::min<std::uint64_t>(count, slots_inside);
        const std::uint64_t data_start = pos + strings_start_;
        const std::uint64_t data_end = std::min<std::uint64_t>(pos + u32(*data, pos + 4), data->size());
        string_bytes_ = data_end > data_start ? data_end - data_start : 0;
    }

    std::uint64_t size() const { return size_; }

    // The bytes of the chunk from the string data's start to the chunk's end.
    std::uint64_t string_bytes() const { return string_bytes_; }

    // The string at an index below size().
    PoolString at(std::uint64_t index) const
    {
        const Bytes &data = *data_;
        const std::uint64_t start = pos_ + strings_start_ + u32(data, pos_ + 28 + 4 * index);
        return utf8_ ? utf8_string(data, start) : utf16_string(data, start);
    }

    bool equals(std::uint64_t index, std::string_view text) const
    {
        return index < size_ && at(index) == text;
    }

private:
    // A string that runs past the end of the data is cut there.
    static PoolString utf16_string(const Bytes &data, std::uint64_t pos)
    {
        if (!fits(data, pos, 2))
            return {};
        std::uint64_t length = u16(data, pos);
        pos += 2;
        if (length & 0x8000) {
            length = (length & 0x7FFF) << 16 | u16(data, pos);
            pos += 2;
        }
        const std::uint64_t units_inside = pos <= data.size() ? (data.size() - pos) / 2 : 0;
        return PoolString(&data, pos, std::min(length, units_inside), false);
    }

    static PoolString utf8_string(const Bytes &data, std::uint64_t pos)
    {
        // The length in UTF-16 units comes first and is of no use here.
        pos += (u8(data, pos) & 0x80) ? 2 : 1;
        std::uint64_t length = u8(data, pos);
        if (length & 0x80) {
            length = (length & 0x7F) << 8 | u8(data, pos + 1);
            pos += 2;
        } else {
            pos += 1;
        }
        if (!fits(data, pos, length))
            return {};
        return PoolString(&data, pos, length, true);
    }

    const Bytes *data_ = nullptr;
    std::uint64_t pos_ = 0;
    std::uint64_t strings_start_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t string_bytes_ = 0;
    bool utf8_ = false;
};

StringPool read_string_pool(const Bytes &data, std::uint64_t pos)
{
    return StringPool(&data, pos);
}

// The resource the application element's icon attribute refers to, 0 when none.
std::uint32_t icon_resource(const Bytes &manifest)
{
    if (manifest.size() < 2 || u16(manifest, 0) != chunk_xml)
        return 0;

    StringPool pool;
    std::vector<std::uint32_t> resource_ids;
    std::uint64_t pos = u16(manifest, 2);
    while (pos + 8 <= manifest.size()) {
        const std::uint16_t type = u16(manifest, pos);
        const std::uint32_t size = u32(manifest, pos + 4);
        if (size < 8)
            break;
        if (type == chunk_string_pool) {
            pool = read_string_pool(manifest, pos);
        } else if (type == chunk_xml_resource_map) {
            const std::uint64_t end = std::min<std::uint64_t>(pos + size, manifest.size());
            for (std::uint64_t p = pos + 8; p + 4 <= end; p += 4)
                resource_ids.push_back(u32(manifest, p));
        } else if (type == chunk_xml_start_element) {
            const std::uint64_t element = pos + u16(manifest, pos + 2);
            if (pool.equals(u32(manifest, element + 4), "application")) {
                const std::uint64_t attributes = element + u16(manifest, element + 8);
                const std::uint16_t stride = u16(manifest, element + 10);
                const std::uint16_t count = u16(manifest, element + 12);
                for (std::uint64_t i = 0; i < count; ++i) {
                    const std::uint64_t attribute = attributes + i * stride;
                    const std::uint32_t name = u32(manifest, attribute + 4);
                    const bool is_icon = (name < resource_ids.size() && resource_ids[name] == android_icon_attribute)
                                         || pool.equals(name, "icon");
                    if (is_icon && u8(manifest, attribute + 15) == value_reference)
                        return u32(manifest, attribute + 16);
                }
                return 0;
            }
        }
        pos += size;
    }
    return 0;
}

// Candidates keep their path in the pool: many configurations may name one
// long string, and a copy for each could take far more than the table.
struct Candidate {
    PoolString path;
    std::uint16_t density;
};

// A type chunk's value for one entry index, when it names a string of the pool.
std::optional<Candidate> type_candidate(const Bytes &table, std::uint64_t chunk, std::uint32_t entry_index,
                                        const StringPool &strings)
{
    if (u8(table, chunk + 9) & 1)
        return std::nullopt;  // sparse layout
    if (entry_index >= u32(table, chunk + 12))
        return std::nullopt;
    const std::uint32_t slot = u32(table, chunk + u16(table, chunk + 2) + 4ull * entry_index);
    if (slot == no_entry)
        return std::nullopt;
    const std::uint64_t entry = chunk + u32(table, chunk + 16) + slot;
    if (u16(table, entry + 2) & 1)
        return std::nullopt;  // a map, not a value
    const std::uint64_t value = entry + u16(table, entry);
    if (!fits(table, value, 8) || u8(table, value + 3) != value_string)
        return std::nullopt;
    const std::uint32_t index = u32(table, value + 4);
    if (index >= strings.size())
        return std::nullopt;
    return Candidate{strings.at(index), u16(table, chunk + 34)};
}

struct IconFiles {
    std::vector<Candidate> candidates;
    std::uint64_t string_bytes = 0;   // of all the global pools met
};

IconFiles icon_files(const Bytes &table, std::uint32_t resource)
{
    const std::uint32_t package_id = resource >> 24;
    const std::uint8_t type_id = (resource >> 16) & 0xFF;
    const std::uint32_t entry_index = resource & 0xFFFF;

    IconFiles files;
    if (table.size() < 2 || u16(table, 0) != chunk_table)
        return files;

    StringPool strings;
    std::uint64_t pos = u16(table, 2);
    while (pos + 8 <= table.size()) {
        const std::uint16_t type = u16(table, pos);
        const std::uint32_t size = u32(table, pos + 4);
        if (size < 8)
            break;
        if (type == chunk_string_pool) {
            strings = read_string_pool(table, pos);
            // Top-level chunks do not overlap, so neither do the pools' data.
            files.string_bytes += strings.string_bytes();
        } else if (type == chunk_table_package && u32(table, pos + 8) == package_id) {
            const std::uint64_t package_end = pos + size;
            std::uint64_t child = pos + u16(table, pos + 2);
            while (child + 8 <= package_end && child + 8 <= table.size()) {
                const std::uint32_t child_size = u32(table, child + 4);
                if (child_size < 8)
                    break;
                if (u16(table, child) == chunk_table_type && u8(table, child + 8) == type_id) {
                    if (auto candidate = type_candidate(table, child, entry_index, strings))
                        files.candidates.push_back(*candidate);
                }
                child += child_size;
            }
        }
        pos += size;
    }
    return files;
}

// The longest name a ZIP entry can have: its length field has 16 bits.
constexpr std::uint64_t longest_entry_name = 0xFFFF;

struct PngSize {
    bool found = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size in the header of the PNG entry `path`; not found when the entry
// is missing, unreadable or no PNG.
PngSize png_size_of(ZipReader &reader, const std::string &path)
{
    static constexpr unsigned char png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const auto png = reader.read(path);
    if (!png || png->size() < 24 || !std::equal(std::begin(png_signature), std::end(png_signature), png->begin()))
        return {};
    return {true, load_be32(png->data() + 16), load_be32(png->data() + 20)};
}

} // namespace

std::vector<AppIcon> app_icons(ZipReader &reader)
{
    std::vector<AppIcon> icons;
    const auto manifest = reader.read("AndroidManifest.xml");
    const auto table = reader.read("resources.arsc");
    if (!manifest || !table)
        return icons;

    const std::uint32_t resource = icon_resource(*manifest);
    if (resource == 0)
        return icons;

    // Configurations may name one string many times, and strings may repeat
    // one path: each string is decoded once and each entry read once, and
    // the icons of one entry share a single copy of its path.
    struct Png {
        std::shared_ptr<const std::string> path;
        PngSize size;
    };
    std::map<const ZipEntry *, Png> by_entry;
    std::map<std::tuple<std::uint64_t, std::uint64_t, bool>, const Png *> by_string;

    // Strings that do not share their bytes, as in every pool the Android
    // tools write, decode to no more bytes than their pools' string data
    // holds. Offsets may point anywhere, though, and a crafted pool can make
    // thousands of distinct long strings out of the same bytes. Once new
    // paths would decode to more than the pools hold, no further one is
    // decoded; those decoded before keep their icons.
    const IconFiles files = icon_files(*table, resource);
    std::uint64_t budget = files.string_bytes;
    for (const Candidate &candidate : files.candidates) {
        const auto [known, fresh] = by_string.try_emplace(candidate.path.key(), nullptr);
        // A path longer than an entry name can be names no entry, so it is
        // not even decoded.
        if (fresh && candidate.path.size() <= longest_entry_name && candidate.path.ends_with(".png")) {
            if (candidate.path.size() > budget) {
                budget = 0;
                continue;
            }
            budget -= candidate.path.size();
            const std::string path = candidate.path.str();
            if (const ZipEntry *entry = reader.find(path)) {
                const auto [png, unread] = by_entry.try_emplace(entry);
                if (unread)
                    png->second = {std::make_shared<const std::string>(path), png_size_of(reader, path)};
                known->second = &png->second;
            } else {
                // Fails, and leaves its text in the reader as any failed read does.
                reader.read(path);
            }
        }
        const Png *png = known->second;
        if (png && png->size.found)
            icons.push_back({png->path, candidate.density, png->size.width, png->size.height});
    }

    std::stable_sort(icons.begin(), icons.end(), [](const AppIcon &a, const AppIcon &b) {
        return std::uint64_t{a.width} * a.height > std::uint64_t{b.width} * b.height;
    });
    return icons;
}

} // namespace apk
