// What the runtime needs from the system it runs on.
#pragma once

#include <filesystem>

namespace tossvault::platform {

// Sets up what the system needs before the game reads its data.
void start();

// The running game's executable; `argv0` is the fallback where the system
// cannot tell.
std::filesystem::path executable_path(const char* argv0);

// The system's name as the game shows it.
const char* name();

} // namespace tossvault::platform
