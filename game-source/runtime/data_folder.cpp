/*
 * Locates a game's data folder beside the executable and checks it before the game runs.
 * find_data_folder tries three fixed places and takes the first that holds lib/<library>.
 * read_data_folder then loads that library whole, compares each listed block's CRC-32, runs the
 * recompiled functions in order for a signature, counts the assets and requires a PNG icon. Any
 * failed check returns nothing with `error` set, and the checks run in that order, so the first
 * failure is the one reported.
 */
#include "tossvault/data_folder.hpp"

#include "checksum.hpp"

#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace tossvault {

std::optional<fs::path> find_data_folder(const fs::path& executable, const GameInfo& game)
{
    const fs::path dir = executable.parent_path();
    // Order decides which wins when several exist. Example: an executable at /x/build/bin/tv with
    // id driftway2 tries /x/build/bin/game, then /x/build/Resources/game, then
    // /x/build/games/driftway2 once normalized.
    const fs::path candidates[] = {
        dir / "game",
        dir / ".." / "Resources" / "game",
        dir / ".." / "games" / game.id,
    };
    std::error_code error;
    for (const fs::path& candidate : candidates) {
        // An error from this check counts as not found and the next place is tried; `error` is
        // overwritten each time and never reported.
        if (fs::is_regular_file(candidate / "lib" / game.library, error))
            return candidate.lexically_normal();
    }
    return std::nullopt;
}

std::optional<DataReport> read_data_folder(const fs::path& folder, const GameInfo& game,
                                           std::string& error)
{
    const fs::path library = folder / "lib" / game.library;
    std::ifstream in(library, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
    // The bytes come through the stream buffer, so this catches a library that could not be
    // opened, whose failed open leaves the stream's fail flag set.
    if (!in.good() && !in.eof()) {
        error = "cannot read " + library.string();
        return std::nullopt;
    }

    // The recompiled code is only valid for the library it was made from.
    DataReport report;
    // Each block must lie wholly inside the file and match its CRC; with no blocks listed, any
    // readable library passes.
    for (std::size_t i = 0; i < game.block_count; ++i) {
        const Block& block = game.blocks[i];
        if (block.offset + block.size > bytes.size()
            || crc32(bytes.data() + block.offset, block.size) != block.crc) {
            error = library.string() + " is not the library this game was recompiled from";
            return std::nullopt;
        }
    }
    // Each function takes the state the previous one returned, starting from this fixed value;
    // with no functions the signature is that value itself.
    std::uint32_t state = 2166136261u;
    for (std::size_t i = 0; i < game.function_count; ++i)
        state = game.functions[i](state);
    report.signature = state;

    std::error_code walk_error;
    const fs::path assets = folder / "assets";
    // The error_code increment stops the walk on an error instead of throwing. A missing assets
    // folder ends the walk at once and, by the check below, is no failure: the counts stay 0.
    for (fs::recursive_directory_iterator it(assets, walk_error), end; !walk_error && it != end;
         it.increment(walk_error)) {
        std::error_code file_error;
        if (!it->is_regular_file(file_error))
            continue;
        ++report.asset_files;
        const std::uintmax_t size = it->file_size(file_error);
        // A regular file whose size cannot be read is still counted but adds no bytes.
        if (!file_error)
            report.asset_bytes += size;
    }
    if (walk_error && walk_error != std::errc::no_such_file_or_directory) {
        error = "cannot read " + assets.string() + ": " + walk_error.message();
        return std::nullopt;
    }
    std::error_code extra_error;
    // An error here reads as false, meaning no extra data.
    report.has_extra = fs::is_directory(assets / "extra", extra_error);

    std::ifstream icon(folder / "icon.png", std::ios::binary);
    char signature[8] = {};
    icon.read(signature, sizeof signature);
    // Only the first eight bytes are read and must equal the PNG signature; a missing or shorter
    // file fails the read.
    if (!icon || std::string(signature, 8) != "\x89PNG\r\n\x1a\n") {
        error = (folder / "icon.png").string() + " is missing or not a PNG image";
        return std::nullopt;
    }
    return report;
}

} // namespace tossvault
