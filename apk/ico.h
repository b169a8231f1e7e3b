// PNG pixel size from its header, and a PNG wrapped unchanged as the single
// image of an ICO file.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace apk {

// (width, height) from the IHDR fields when `bytes` holds at least 24 bytes
// and begins with the PNG signature; empty otherwise. Nothing is decoded.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<unsigned char> &bytes);

// A one-image ICO file whose image data is `png`, unchanged. Input that is not
// a PNG is wrapped all the same, with width and height 0 in the directory.
std::vector<unsigned char> png_to_ico(const std::vector<unsigned char> &png);

} // namespace apk
