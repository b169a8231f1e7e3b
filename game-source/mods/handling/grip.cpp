/*
 * Raises a tyre's sideways grip by 15 percent, capped at 1, only while GripAssist is enabled and
 * the slip angle is at least 25 degrees.
 */
#include "handling.hpp"

#include "../common/tossvault_mod.hpp"

TOSSVAULT_MOD(grip_assist, "GripAssist",
              "Gives the tyres a little more grip when a touch screen's steering overshoots.");

namespace tossvault::mods::handling {

float lateral_grip(float base, float slip_degrees)
{
    if (!enabled("GripAssist") || slip_degrees < 25.0f)
        return base;
    const float boosted = base * 1.15f;
    return boosted > 1.0f ? 1.0f : boosted;
}

} // namespace tossvault::mods::handling
