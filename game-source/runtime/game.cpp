/*
 * Starts a recompiled game from its command line: it prepares the platform, splits off the saves
 * folder option, finds and checks the data folder, prints what it found, and records the start
 * when a saves folder was given. Every failure prints one line to standard error and gives exit
 * code 1; success gives 0 with standard output flushed.
 */
#include "tossvault/data_folder.hpp"
#include "tossvault/platform.hpp"
#include "tossvault/runtime.hpp"
#include "tossvault/saves.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tossvault {

namespace {

// Prints one "error:" line to standard error and gives the exit code 1 for run_game to return.
int failure(const std::string& text)
{
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
}

} // namespace

int run_game(const GameInfo& game, int argc, char** argv)
{
    // Runs before any data is read, since on some systems the data only becomes reachable here.
    platform::start();
    std::string saves;
    std::vector<std::string> options;
    // A later --data replaces an earlier one; every other argument is kept, in order, as a game
    // option.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--data") == 0) {
            // A --data with nothing after it is an error, not an empty folder.
            if (i + 1 >= argc)
                return failure("--data needs a folder");
            saves = argv[++i];
        } else if (std::strncmp(argv[i], "--data=", 7) == 0) {
            // Skips the seven characters of "--data=": "--data=saves" gives "saves", and "--data="
            // alone gives an empty folder, which skips recording.
            saves = argv[i] + 7;
        } else {
            options.push_back(argv[i]);  // game options are passed through untouched
        }
    }

    // With argc 0 there is no argv[0], so an empty fallback is passed.
    const std::filesystem::path executable = platform::executable_path(argc > 0 ? argv[0] : "");
    const auto folder = find_data_folder(executable, game);
    if (!folder)
        return failure(std::string("no data folder with lib/") + game.library + " beside "
                       + executable.string());
    std::string error;
    const auto data = read_data_folder(*folder, game, error);
    if (!data)
        return failure(error);

    std::printf("%s %s (%s), recompiled for %s\n", game.title, game.version, game.id,
                platform::name());
    std::printf("data: %s\n", folder->string().c_str());
    std::printf("code: %zu functions, signature %08x\n", game.function_count,
                static_cast<unsigned>(data->signature));
    std::printf("assets: %zu files, %ju bytes%s\n", data->asset_files, data->asset_bytes,
                data->has_extra ? ", with the extra data" : "");
    std::string mods;
    for (const std::string& mod : game.mods)
        mods += (mods.empty() ? "" : ", ") + mod;
    std::printf("mods: %s\n", mods.empty() ? "none" : mods.c_str());
    for (const std::string& option : options)
        std::printf("option: %s\n", option.c_str());

    if (!saves.empty()) {
        // A successful call counts this start and so returns at least 1; 0 only means failure.
        const long starts = record_start(saves, game.id, error);
        if (starts == 0)
            return failure(error);
        std::printf("saves: %s (start %ld)\n", saves.c_str(), starts);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace tossvault
