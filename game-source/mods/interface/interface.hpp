// Interface mods shared by all games; header only.
#pragma once

#include "../common/tossvault_mod.hpp"

TOSSVAULT_MOD(skip_intro, "SkipIntro", "Skips the publisher logos at start-up.");

namespace tossvault::mods::interface {

inline bool play_intro()
{
    return !enabled("SkipIntro");
}

} // namespace tossvault::mods::interface
