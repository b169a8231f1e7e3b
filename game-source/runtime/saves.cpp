/*
 * Counts the game's starts in `folder`/save.txt, rewriting the file on each call. It reads the
 * previous count from the last "starts=" line, adds one, and writes a fresh file under a temporary
 * name that is then renamed over the old one. Any failure returns 0 with `error` set, which a
 * caller tells from a real count, as that is at least 1.
 */
#include "tossvault/saves.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tossvault {

long record_start(const fs::path& folder, const std::string& game_id, std::string& error)
{
    std::error_code fs_error;
    fs::create_directories(folder, fs_error);
    if (fs_error) {
        error = "cannot create " + folder.string() + ": " + fs_error.message();
        return 0;
    }
    const fs::path file = folder / "save.txt";
    long starts = 0;
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            // rfind at position 0 tests for the prefix; a later match replaces an earlier one,
            // other lines are ignored, a non-number reads as 0, and a missing file leaves 0.
            if (line.rfind("starts=", 0) == 0)
                starts = std::strtol(line.c_str() + 7, nullptr, 10);
        }
    }
    // A negative stored count restarts from 0: "starts=-3" gives 1, "starts=4" gives 5.
    if (starts < 0)
        starts = 0;
    ++starts;

    // Written beside and renamed over, so a crash never leaves half a save.
    const fs::path temporary = folder / "save.txt.new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "game=" << game_id << "\nstarts=" << starts << "\n";
        out.close();
        if (!out) {
            error = "cannot write " + temporary.string();
            return 0;
        }
    }
    fs::rename(temporary, file, fs_error);
    if (fs_error) {
        error = "cannot write " + file.string() + ": " + fs_error.message();
        return 0;
    }
    return starts;
}

} // namespace tossvault
