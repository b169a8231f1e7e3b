#include "apk/ico.h"

#include <algorithm>
#include <array>

namespace apk {

namespace {

constexpr std::array<unsigned char, 8> png_signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t big_endian_u32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8
           | std::uint32_t(p[3]);
}

void put_u16(std::vector<unsigned char> &out, std::uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put_u32(std::vector<unsigned char> &out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

// The directory stores one byte per dimension; 0 stands for 256 and more.
unsigned char directory_size(std::uint32_t pixels)
{
    return pixels < 256 ? static_cast<unsigned char>(pixels) : 0;
}

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<unsigned char> &bytes)
{
    if (bytes.size() < 24 || !std::equal(png_signature.begin(), png_signature.end(), bytes.begin()))
        return std::nullopt;
    return std::pair{big_endian_u32(bytes.data() + 16), big_endian_u32(bytes.data() + 20)};
}

std::vector<unsigned char> png_to_ico(const std::vector<unsigned char> &png)
{
    const auto size = png_size(png).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    std::vector<unsigned char> ico;
    ico.reserve(22 + png.size());
    put_u16(ico, 0); // reserved
    put_u16(ico, 1); // image type: icon
    put_u16(ico, 1); // number of images
    ico.push_back(directory_size(size.first));
    ico.push_back(directory_size(size.second));
    ico.push_back(0); // colour count
    ico.push_back(0); // reserved
    put_u16(ico, 1);  // colour planes
    put_u16(ico, 32); // bits per pixel
    put_u32(ico, static_cast<std::uint32_t>(png.size()));
    put_u32(ico, 22); // the image follows the one directory entry
    ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

} // namespace apk
