#include "tossvault/platform.hpp"

namespace fs = std::filesystem;

namespace tossvault::platform {

void start()
{
}

// The game runs inside the Android package; its data is unpacked next to
// the native library by the package's loader.
fs::path executable_path(const char* argv0)
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(argv0) : self;
}

const char* name()
{
    return "Android";
}

} // namespace tossvault::platform
