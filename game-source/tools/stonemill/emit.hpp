// Turns a native library into C++ sources: one function per block of the
// library, and a header that lists the blocks for the runtime to check.
#pragma once

#include <string>
#include <vector>

namespace stonemill {

struct Source {
    std::string name;  // file name, e.g. "funcs_007.cpp"
    std::string text;
};

// funcs.hpp first, then funcs_000.cpp ... one per block. `library_name` is
// the file name the runtime finds the library under in its data folder.
std::vector<Source> recompile(const std::vector<unsigned char>& library,
                              const std::string& library_name, int blocks);

} // namespace stonemill
