/*
 * Computes the CRC-32 of a byte run with a 256-entry table, built from each byte value shifted
 * through eight bit steps.
 */
#include "checksum.hpp"

namespace tossvault {

std::uint32_t crc32(const unsigned char* data, std::size_t size)
{
    // A function-local static, so the table is built on the first call only.
    static const struct Table {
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
    } table;
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table.entries[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    // An empty run returns 0: the all-ones start is inverted straight back.
    return c ^ 0xFFFFFFFFu;
}

} // namespace tossvault
