#pragma once

#include <cstddef>
#include <cstdint>

namespace tossvault {

// CRC-32 as ZIP and PNG use it.
std::uint32_t crc32(const unsigned char* data, std::size_t size);

} // namespace tossvault
