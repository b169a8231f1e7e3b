/*
 * Gives the executable's path on macOS and Linux: macOS asks dyld, other systems read
 * /proc/self/exe, and both fall back to argv0 made absolute.
 */
#include "tossvault/platform.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <cstdint>
#include <vector>
#endif

namespace fs = std::filesystem;

namespace tossvault::platform {

void start()
{
}

fs::path executable_path(const char* argv0)
{
    std::error_code error;
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // A call with no buffer only reports the needed size in `size`.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1);
    if (_NSGetExecutablePath(buffer.data(), &size) == 0)
        return fs::weakly_canonical(buffer.data(), error);
#else
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error)
        return self;
#endif
    // Reached when the system lookup failed; a relative argv0 resolves against the current
    // directory.
    return fs::absolute(argv0, error);
}

const char* name()
{
#if defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "Linux";
#else
    return "this computer";
#endif
}

} // namespace tossvault::platform
