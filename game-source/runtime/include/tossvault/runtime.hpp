// The game runtime: starts a recompiled game with its data folder.
#pragma once

#include "tossvault/recompiled.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tossvault {

// Everything the runtime knows of the game it was built for.
struct GameInfo {
    const char* id;
    const char* title;
    const char* version;
    const char* library;  // file name under the data folder's lib/
    const Block* blocks;
    std::size_t block_count;
    const RecompiledFunction* functions;
    std::size_t function_count;
    std::vector<std::string> mods;  // the mods this build enables
};

// Runs the game with the process's arguments; gives the exit code.
//   --data <folder>   where the game keeps its saves
int run_game(const GameInfo& game, int argc, char** argv);

} // namespace tossvault
