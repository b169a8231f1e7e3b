// Car handling of Driftway 2.
#pragma once

namespace tossvault::mods::handling {

// Sideways grip of a tyre, 0 to 1, at this slip angle in degrees.
float lateral_grip(float base, float slip_degrees);

// How far the rear steps out before the drift counter starts, in degrees.
float drift_threshold(float base_degrees);

} // namespace tossvault::mods::handling
