#pragma once

#include <cstdint>

namespace apk {

// CRC-32 of ZIP and zlib (reflected 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF); the empty range gives 0. Any size: zlib's 32-bit length limit
// is handled inside.
std::uint32_t crc32(const unsigned char *data, std::uint64_t size);

} // namespace apk
