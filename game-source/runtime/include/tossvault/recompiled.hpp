// What the recompiler's generated code hands to the runtime.
#pragma once

#include <cstdint>

namespace tossvault {

// One block of the game's native library and its checksum (CRC-32), which
// the runtime checks against the library in the data folder.
struct Block {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint32_t crc;
};

// One recompiled function: takes and returns the machine state.
using RecompiledFunction = std::uint32_t (*)(std::uint32_t state);

} // namespace tossvault
