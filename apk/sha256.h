#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace apk {

// Incremental SHA-256 (FIPS 180-4). Feed with update() any number of times,
// then finish() or hex() once; the state is used up afterwards.
class Sha256 {
public:
    Sha256();

    // Compresses one 64-byte message block into h.
    void block(const unsigned char *block);
    void update(const void *data, std::uint64_t size);
    std::array<unsigned char, 32> finish();
    // finish(), as 64 lowercase hex digits.
    std::string hex();

    std::array<std::uint32_t, 8> h;
    std::array<unsigned char, 64> buffer{};
    std::uint64_t buffer_size = 0;
    std::uint64_t total_size = 0;
};

// Digest of a byte range as 64 lowercase hex digits.
std::string sha256_hex(const void *data, std::uint64_t size);

} // namespace apk
