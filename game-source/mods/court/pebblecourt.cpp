// Pebble Court only.
#include "../common/tossvault_mod.hpp"

TOSSVAULT_MOD_OFF(longer_rallies, "LongerRallies",
                  "Slows the ball down a little after each return, so rallies last longer.");

namespace tossvault::mods::court {

// Ball speed after `returns` returns in one rally.
float ball_speed(float base, int returns)
{
    if (!enabled("LongerRallies"))
        return base;
    float speed = base;
    for (int i = 0; i < returns && i < 10; ++i)
        speed *= 0.97f;
    return speed;
}

} // namespace tossvault::mods::court
