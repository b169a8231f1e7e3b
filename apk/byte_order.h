// Fixed-width integers in the byte orders of the formats read and written
// here: little-endian for ZIP, ICO and Android's binary chunks, big-endian
// for the PNG header. Going through bytes keeps the host's own order and
// alignment out of it.
#pragma once

#include <cstdint>
#include <vector>

namespace apk {

inline std::uint16_t load_le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t load_le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline std::uint64_t load_le64(const unsigned char *p)
{
    return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}

inline std::uint32_t load_be32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

inline void put_u16(std::vector<unsigned char> &out, std::uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

// The low half, then the high half.
inline void put_u32(std::vector<unsigned char> &out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

} // namespace apk
