// The game's saves: one small text file in the saves folder.
#pragma once

#include <filesystem>
#include <string>

namespace tossvault {

// Records one more start of the game in `folder`/save.txt, creating the
// folder. Gives the number of starts recorded, or 0 with `error` set.
long record_start(const std::filesystem::path& folder, const std::string& game_id,
                  std::string& error);

} // namespace tossvault
