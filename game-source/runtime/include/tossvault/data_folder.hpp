// The game's data folder: lib/ (the native library), assets/ and icon.png.
#pragma once

#include "tossvault/runtime.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tossvault {

// Where the data lies beside the executable: "game" next to it (an exported
// folder), "../Resources/game" (an application bundle) or "../games/<id>"
// (the build folder).
std::optional<std::filesystem::path> find_data_folder(const std::filesystem::path& executable,
                                                      const GameInfo& game);

struct DataReport {
    std::size_t asset_files = 0;
    std::uintmax_t asset_bytes = 0;
    bool has_extra = false;  // assets/extra holds the optional extra data
    std::uint32_t signature = 0;  // the recompiled code run over its blocks
};

// Reads the data folder and checks the library against the recompiled
// code. On failure returns nothing and sets `error`.
std::optional<DataReport> read_data_folder(const std::filesystem::path& folder,
                                           const GameInfo& game, std::string& error);

} // namespace tossvault
