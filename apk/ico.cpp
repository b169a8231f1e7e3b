#include "apk/ico.h"

#include "apk/byte_order.h"

#include <algorithm>
#include <array>

namespace apk {

namespace {

constexpr std::array<unsigned char, 8> png_signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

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
    return std::pair{load_be32(bytes.data() + 16), load_be32(bytes.data() + 20)};
}

std::vector<unsigned char> png_to_ico(const std::vector<unsigned char> &png)
{
    const auto size = png_size(png).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    // Only the header and the directory entry are reserved: with the image's
    // size added, GCC's optimiser warns of a size that could wrap.
    std::vector<unsigned char> ico;
    ico.reserve(22);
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
