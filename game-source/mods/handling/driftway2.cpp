// Driftway 2 only: this file's name makes the whole handling/ folder
// game-specific.
#include "handling.hpp"

#include "../common/tossvault_mod.hpp"

TOSSVAULT_MOD_OFF(classic_drift, "ClassicDrift",
                  "Counts drifts from a smaller slip angle, as the first Driftway did.");

namespace tossvault::mods::handling {

float drift_threshold(float base_degrees)
{
    return enabled("ClassicDrift") ? base_degrees * 0.5f : base_degrees;
}

} // namespace tossvault::mods::handling
