#include "apk/crc32.h"

#include <zlib.h>

namespace apk {

std::uint32_t crc32(const unsigned char *data, std::uint64_t size)
{
    // zlib counts the length in a uInt, so feed large ranges piecewise.
    constexpr std::uint64_t piece = std::uint64_t(1) << 30;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const std::uint64_t n = size < piece ? size : piece;
        crc = ::crc32(crc, data, static_cast<uInt>(n));
        data += n;
        size -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

} // namespace apk
