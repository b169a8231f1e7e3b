#include "tossvault/platform.hpp"

#include <switch.h>

namespace fs = std::filesystem;

namespace tossvault::platform {

void start()
{
    romfsInit();
}

// The homebrew's data is in its RomFS, mounted at "romfs:/"; the runtime
// looks for "game" beside the executable, so the executable is placed there.
fs::path executable_path(const char*)
{
    return fs::path("romfs:/") / "tossvault";
}

const char* name()
{
    return "Nintendo Switch";
}

} // namespace tossvault::platform
