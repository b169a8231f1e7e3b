// Which mods a build enables.
//
// TOSSVAULT_MOD_SELECTION is the builder's mod choice as the game's build
// receives it: "default" (each mod as declared), "none", or the names of the
// chosen mods joined by ";".
#include "tossvault_mod.hpp"

#include <cstring>
#include <string_view>
#include <vector>

#ifndef TOSSVAULT_MOD_SELECTION
#define TOSSVAULT_MOD_SELECTION "default"
#endif

namespace tossvault::mods {

namespace {

struct Entry {
    Declaration mod;
    bool on;
};

// Constructed on first use: declarations run during static initialisation
// of other translation units.
std::vector<Entry>& entries()
{
    static std::vector<Entry> list;
    return list;
}

bool selected(std::string_view name)
{
    const std::string_view selection = TOSSVAULT_MOD_SELECTION;
    std::string_view rest = selection;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        if (rest.substr(0, end) == name)
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

} // namespace

bool declare(const Declaration& mod)
{
    const std::string_view selection = TOSSVAULT_MOD_SELECTION;
    bool on = false;
    if (selection == "default")
        on = mod.on_by_default;
    else if (selection != "none")
        on = selected(mod.name);
    entries().push_back({mod, on});
    return on;
}

bool enabled(const char* name)
{
    for (const Entry& entry : entries()) {
        if (std::strcmp(entry.mod.name, name) == 0)
            return entry.on;
    }
    return false;
}

} // namespace tossvault::mods
