// stonemill: the recompiler of the game build. It reads a game's native
// library and writes the C++ sources that the game executable is built from.
//
//   stonemill --library <lib.so> --out <folder> [--blocks N]
#include "emit.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Exit code 2 marks a malformed command line; fail's 1 marks a failure while reading or writing.
int usage()
{
    std::fputs("usage: stonemill --library <lib.so> --out <folder> [--blocks N]\n", stderr);
    return 2;
}

int fail(const std::string& text)
{
    std::fprintf(stderr, "stonemill: %s\n", text.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string library_path;
    std::string out_dir;
    int blocks = 128;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so any argument that comes last is rejected before its name
        // is checked; a repeated option keeps its last value.
        if (i + 1 >= argc)
            return usage();
        if (arg == "--library") {
            library_path = argv[++i];
        } else if (arg == "--out") {
            out_dir = argv[++i];
        } else if (arg == "--blocks") {
            char* end = nullptr;
            // The whole value must be a decimal number from 1 to 4096: "12x" stops at 'x' and an
            // empty value gives 0, both rejected.
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 4096)
                return usage();
            blocks = static_cast<int>(n);
        } else {
            return usage();
        }
    }
    if (library_path.empty() || out_dir.empty())
        return usage();

    std::ifstream in(library_path, std::ios::binary);
    if (!in)
        return fail("cannot read " + library_path + ": " + std::strerror(errno));
    // Reads the whole library into memory in binary mode, so every byte is kept unchanged.
    const std::vector<unsigned char> library{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
    if (in.bad())
        return fail("cannot read " + library_path);

    std::error_code error;
    // Also succeeds when the folder already exists.
    std::filesystem::create_directories(out_dir, error);
    if (error)
        return fail("cannot create " + out_dir + ": " + error.message());

    // Only the file name goes into the sources, as the name the runtime finds under lib/:
    // "/tmp/x/libgame.so" gives "libgame.so".
    const std::string name = std::filesystem::path(library_path).filename().string();
    // Files are written in the order recompile gives them; the first write failure stops the run
    // and leaves the files already written in place.
    for (const stonemill::Source& source : stonemill::recompile(library, name, blocks)) {
        const std::string path = out_dir + "/" + source.name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << source.text;
        out.close();
        if (!out)
            return fail("cannot write " + path);
    }
    // Reports the library's byte count and the number of blocks asked for.
    std::printf("stonemill: %s: %zu bytes in %d functions\n", name.c_str(), library.size(),
                blocks);
    return 0;
}
