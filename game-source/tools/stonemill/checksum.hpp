// CRC-32 (the one of ZIP and PNG) of a run of bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stonemill {

std::uint32_t crc32(const unsigned char* data, std::size_t size);

} // namespace stonemill
