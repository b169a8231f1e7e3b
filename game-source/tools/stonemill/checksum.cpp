/*
 * Computes the CRC-32 named in the header either through zlib, when built with
 * STONEMILL_SYSTEM_ZLIB, or through a 256-entry table built on first use. Both branches return 0
 * for an empty run.
 */
#include "checksum.hpp"

#ifdef STONEMILL_SYSTEM_ZLIB
#include <zlib.h>
#endif

namespace stonemill {

#ifdef STONEMILL_SYSTEM_ZLIB

std::uint32_t crc32(const unsigned char* data, std::size_t size)
{
    // A null buffer with length 0 gives zlib's starting value.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed large inputs in pieces.
    while (size > 0) {
        // Pieces are at most 2^30 bytes so each fits a 32-bit uInt; 3 GiB goes in as three pieces.
        const uInt piece = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        crc = ::crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(crc);
}

#else

namespace {

struct Table {
    std::uint32_t entries[256];
    Table()
    {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
    }
};

} // namespace

std::uint32_t crc32(const unsigned char* data, std::size_t size)
{
    // A function-local static: the table is built once, on the first call.
    static const Table table;
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table.entries[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

#endif

} // namespace stonemill
